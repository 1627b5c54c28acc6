#!/usr/bin/env bash
# dbg_gdb_test.sh FIXTURE QEMU GDB: the debugger's entries driven from gdb-multiarch as a
# developer drives them. The fixture (dbg_debugger_test's GdbFixture) stops in zt_GdbStop on
# a thread block with a made-up guest state, a held lock and a filled return stack; gdb
# installs a dump hook, calls the hooks, printers and entries, and the program's output and
# gdb's values must be what the fixture holds.
set -u
fixture=$1 qemu=$2 gdb=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
port=$((20000 + $$ % 30000))
ZT_GDB_FIXTURE=1 "$qemu" -g $port "$fixture" --gtest_filter=DbgDebugger.GdbFixture >"$dir/out" 2>"$dir/err" &
qpid=$!
cat >"$dir/cmds" <<CMDS
set pagination off
set confirm off
handle SIGURG nostop noprint pass
target remote :$port
break zt_GdbStop
continue
call dbg_CallDumpHookAll()
set var gDbgDumpHook = (dbg_DumpHook) &zt_GdbHook
call dbg_CallDumpHookAll()
call dbg_CallDumpHookRegs()
call dbg_CallDumpHookX87()
call dbg_CallDumpHookNone()
call dbg_PrintPushedLocks()
call dbg_PrintReturnStack()
print dbg_SetTraceDumpMode(1)
print dbg_SetTraceDumpMode(0)
call dbg_PrintFinalizationCode((const unsigned char*) &gZtGdbCopy, 8, 8)
print dbg_AddBreakpoint(0x401000)
print dbg_AddBreakpoint(0x401000)
print dbg_AddBreakpoint(0x401010)
print (int) gZtUrgCount
set var gDbgDumpHook = 0
call dbg_CallDumpHookAll()
continue
CMDS
sleep 1
timeout 120 "$gdb" -nx -batch -x "$dir/cmds" "$fixture" >"$dir/gdb" 2>&1
wait $qpid
fails=0
check() {  # check WHAT FILE COUNT TEXT: TEXT (a fixed line) occurs COUNT times in FILE
  n=$(grep -c -x -F -e "$4" "$dir/$2")
  if [ "$n" = "$3" ]; then echo "PASS: $1"; else echo "FAIL: $1: '$4' $n times in $2, not $3"; fails=$((fails + 1)); fi
}
# The first and last calls find no hook and print nothing: the registers come from the
# hooked dump of everything and the one of the registers, the flags from the first only.
check "register lines" err 2 "QG0(rax): 0x1122334455667788 1234605616436508552"
check "rsp" err 2 "QG4(rsp): 0x7ffd0000 2147287040"
check "undefined flags" err 1 "FLAGS UNDEFINED"
check "no flag lines" err 0 "FLAG0(xCF): 0"
check "x87 1.5" out 2 "ST2: 0x3ff8000000000000"
check "x87 +0.0" out 0 "ST0: 0x00000000"
check "x87 -0.0" out 0 "ST1: 0x8000000000000000"
check "held lock" err 1 "CCTest lock - dbg_gdb_fixture:42"
check "return stack 0" err 1 "0) 0x405678 (linked to 0xabc000)"
check "return stack 1" err 1 "1) 0x401234 (dispatcher)"
check "finalization" err 1 "dbg: finalization_code"
check "trace dump mode on" gdb 1 "\$1 = 1"
check "trace dump mode off" gdb 1 "\$2 = 2"
check "first breakpoint: kill" gdb 1 "\$3 = 0"
check "duplicate breakpoint" gdb 1 "\$4 = 0"
check "second breakpoint" gdb 1 "\$5 = 4198416"
check "one SIGURG" gdb 1 "\$6 = 1"
if [ $fails != 0 ]; then
  echo "--- gdb"; cat "$dir/gdb"; echo "--- standard error"; head -c 3000 "$dir/err"; echo "--- standard output"; cat "$dir/out"
fi
[ $fails = 0 ]
