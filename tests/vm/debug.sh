# Debugging runs under the test build zorrun_dev: instruction traces, with and without memory
# accesses, against the native run single-stepped by gdb and the program's symbols
# (tests/itrace, recorded by the build), pseudo-breakpoints given at start, and compiled-code
# test points over the guest programs (each must still equal its
# native run, and points must fire).
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
P=$B/tests/programs
T=$B/tests/itrace
D=$B/tests/zorrun_dev
tmp=/tmp/debug
mkdir -p $tmp

# Traces. The text lines after the header equal the native single-stepped addresses.
steps=$T/itrace_loop.steps
nsteps=$(wc -l <$steps)
rm -rf $tmp/t && mkdir -p $tmp/t
$D -t $tmp/t -- $T/itrace_loop >$tmp/itrace.out 2>$tmp/itrace.err
rc=$?
set -- $tmp/t/trace_*
if [ $rc != 0 ] || [ $# != 1 ] || [ ! -f "$1" ]; then
  fail "trace: exit $rc, files: $*"; cat $tmp/itrace.err
else
  text=$1
  if [ "$(head -n 1 $text)" = "$(printf 'VER 1\tip')" ]; then pass "trace: header"; else fail "trace: header $(head -n 1 $text)"; fi
  tail -n +2 $text >$tmp/itrace.lines
  if cmp -s $tmp/itrace.lines $steps; then
    pass "trace: $nsteps lines equal the native stepi addresses"
  else
    fail "trace: lines differ from the native stepi addresses ($(wc -l <$tmp/itrace.lines) against $nsteps)"
    diff $tmp/itrace.lines $steps | head -20
  fi
fi
grep -q traced $tmp/itrace.out && pass "trace: output" || fail "trace: output"

# The raw form decodes (tags 1 to 3: u32, u64 and delta addresses) to the same lines.
rm -rf $tmp/r && mkdir -p $tmp/r
$D -t $tmp/r --trace-raw -- $T/itrace_loop >/dev/null 2>$tmp/raw.err
set -- $tmp/r/trace_*
od -An -v -tu1 "$1" | awk '
  { for (i = 1; i <= NF; ++i) b[n++] = $i }
  function le(at, k,   v, j) { v = 0; for (j = k - 1; j >= 0; --j) v = v * 256 + b[at + j]; return v }
  END {
    if (b[0] != 0 || le(1, 4) != 1) { print "bad header"; exit }
    for (p = 5; p < n;) {
      t = b[p]
      if (t == 1) { a = le(p + 1, 4); p += 5 }
      else if (t == 2) { a = le(p + 1, 8); p += 9 }
      else if (t == 3) { a += b[p + 1]; p += 2 }
      else { print "bad tag " t; exit }
      printf "0x%016x\n", a
    }
  }' >$tmp/raw.lines
if cmp -s $tmp/raw.lines $steps; then pass "trace raw: decodes to the native stepi addresses"; else
  fail "trace raw: differs"; diff $tmp/raw.lines $steps | head -5; fi

# Memory traces: the same addresses, each line with the instruction's access after " :".
# The labelled instructions of the program (nm, recorded by the build) access their .data as
# their labels say; the call writes the stack slot that the return then reads; every other
# instruction accesses nothing.
syms=$T/itrace_loop.syms
sym() { awk -v n=$1 '$3 == n { print $1 }' $syms; }
# memcheck LINES: "ok" when every line of a memory trace of the program shows the access its
# instruction makes, else the lines that do not.
memcheck() {
  awk '
    NR == FNR { a[$3] = $1; next }
    FNR == 1 {
      split("ld_b r 1 byte_v;rmw_w rw 2 word_v;st_d w 4 dword_v;ld_q r 8 qword_v;st_q w 8 qword_v;rmw_d rw 4 dword_v;rmw_q rw 8 qword_v;rmw_b rw 1 byte_v", rows, ";")
      for (i in rows) {
        split(rows[i], f, " ")
        d = a[f[4]]; sub(/^0+/, "", d)
        want["0x" a[f[1]]] = " : " f[2] " " f[3] " 0x" d
      }
      call = "0x" a["call_odd"]; ret = "0x" a["ret_odd"]
    }
    {
      ip = $1; rest = substr($0, length(ip) + 1)
      if (ip in want) { ok = rest == want[ip]; ++seen[ip] }
      else if (ip == call) { ok = rest ~ /^ : w 8 0x[0-9a-f]+$/; slot = $5; ++calls }
      else if (ip == ret) { ok = rest == " : r 8 " slot; ++rets }
      else ok = rest == " :"
      if (!ok && bad++ < 5) print "line " FNR ": " $0
    }
    END {
      n = 0; for (ip in want) if (seen[ip] > 0) ++n
      if (n != 8 || calls == 0 || rets != calls) print "labelled instructions seen: " n " of 8, calls " calls ", returns " rets
      else if (bad == 0) print "ok"
    }' $syms $1
}
rm -rf $tmp/m && mkdir -p $tmp/m
$D -t $tmp/m --trace-mem -- $T/itrace_loop >$tmp/mem.out 2>$tmp/mem.err
rc=$?
set -- $tmp/m/trace_*
if [ $rc != 0 ] || [ $# != 1 ] || [ ! -f "$1" ]; then
  fail "trace mem: exit $rc, files: $*"; cat $tmp/mem.err
else
  if [ "$(head -n 1 $1)" = "$(printf 'VER 1\tip:mem')" ]; then pass "trace mem: header"; else fail "trace mem: header $(head -n 1 $1)"; fi
  tail -n +2 $1 >$tmp/mem.lines
  sed 's/ :.*//' $tmp/mem.lines >$tmp/mem.ips
  if cmp -s $tmp/mem.ips $steps; then pass "trace mem: addresses equal the native stepi addresses"; else
    fail "trace mem: addresses differ"; diff $tmp/mem.ips $steps | head -5; fi
  memcheck $tmp/mem.lines >$tmp/mem.check
  if [ "$(cat $tmp/mem.check)" = ok ]; then pass "trace mem: every access as the program makes it (r, w, rw of 1, 2, 4, 8)"; else
    fail "trace mem:"; cat $tmp/mem.check; fi
fi

# Its raw form decodes to the same accesses (the access records: tag 6 flags, tags 4/5 address).
rm -rf $tmp/mr && mkdir -p $tmp/mr
$D -t $tmp/mr --trace-raw --trace-mem -- $T/itrace_loop >/dev/null 2>$tmp/mraw.err
set -- $tmp/mr/trace_*
od -An -v -tu1 "$1" | awk '
  { for (i = 1; i <= NF; ++i) b[n++] = $i }
  function le(at, k,   v, j) { v = 0; for (j = k - 1; j >= 0; --j) v = v * 256 + b[at + j]; return v }
  function out() { if (line != "") print line }
  # Hexadecimal digits without printf or arithmetic on wide values, which busybox awk may
  # take at 32 bits: of an instruction address (this program'"'"'s are below 2^32), and of a
  # little-endian field byte by byte.
  function hex(v,   s) { s = ""; do { s = substr("0123456789abcdef", v % 16 + 1, 1) s; v = int(v / 16) } while (v > 0); return s }
  function hexle(at, k,   s, j) {
    s = ""
    for (j = k - 1; j >= 0; --j) s = s substr("0123456789abcdef", int(b[at + j] / 16) + 1, 1) substr("0123456789abcdef", b[at + j] % 16 + 1, 1)
    sub(/^0+/, "", s)
    return s == "" ? "0" : s
  }
  END {
    if (b[0] != 0 || le(1, 4) != 257) { print "bad header"; exit }
    for (p = 5; p < n;) {
      t = b[p]
      if (t == 1) { out(); a = le(p + 1, 4); p += 5 }
      else if (t == 2) { out(); a = le(p + 1, 8); p += 9 }
      else if (t == 3) { out(); a += b[p + 1]; p += 2 }
      if (t >= 1 && t <= 3) { line = hex(a); line = "0x" substr("0000000000000000", length(line) + 1) line " :"; continue }
      if (t == 4) { line = line " 0x" hexle(p + 1, 4); p += 5 }
      else if (t == 5) { line = line " 0x" hexle(p + 1, 8); p += 9 }
      else if (t == 6) {
        f = b[p + 1]; line = line " " (int(f / 8) % 2 ? "r" : "") (int(f / 4) % 2 ? "w" : "") " " substr("1248", f % 4 + 1, 1); p += 2
      } else { print "bad tag " t; exit }
    }
    out()
  }' >$tmp/mraw.lines
# Each run has a stack of its own: the raw lines pass the same checks as the text lines.
sed 's/ :.*//' $tmp/mraw.lines >$tmp/mraw.ips
memcheck $tmp/mraw.lines >$tmp/mraw.check
if cmp -s $tmp/mraw.ips $steps && [ "$(cat $tmp/mraw.check)" = ok ]; then pass "trace mem raw: decodes to the same accesses"; else
  fail "trace mem raw:"; cat $tmp/mraw.check; diff $tmp/mraw.ips $steps | head -5; fi

# The summary alone counts the same instructions and writes no file.
rm -rf $tmp/s && mkdir -p $tmp/s
(cd $tmp/s && $D --trace-summary -- $T/itrace_loop >$tmp/sum.out 2>$tmp/sum.err)
printf 'Tracing summary\nInstructions executed: %d\n' $nsteps >$tmp/sum.want
if cmp -s $tmp/sum.err $tmp/sum.want; then pass "trace summary: $nsteps instructions"; else
  fail "trace summary:"; cat $tmp/sum.err; fi
[ -z "$(ls $tmp/s)" ] && pass "trace summary: no file" || fail "trace summary: files $(ls $tmp/s)"
# With --trace-mem it counts the instructions that accessed memory too: the labelled ones
# and the call and return, as often as the native run executes them.
for l in ld_b rmw_w st_d ld_q st_q rmw_d rmw_q rmw_b call_odd ret_odd; do echo "0x$(sym $l)"; done >$tmp/accessing
accesses=$(grep -c -F -x -f $tmp/accessing $steps)
(cd $tmp/s && $D --trace-summary --trace-mem -- $T/itrace_loop >$tmp/msum.out 2>$tmp/msum.err)
printf 'Tracing summary\nInstructions executed: %d\nMemory instructions: %d\n' $nsteps $accesses >$tmp/msum.want
if cmp -s $tmp/msum.err $tmp/msum.want; then pass "trace summary mem: $accesses memory instructions"; else
  fail "trace summary mem:"; cat $tmp/msum.err; fi

# Pseudo-breakpoints given at start (the loop's first instruction and the called routine's)
# plant the break word before the instruction. A debugger (here a ptrace watcher) sees a
# SIGILL at the break word each time the guest reaches one, as often as the native run
# executes the two; passed on, the runtime steps over it. Without a debugger the runtime
# steps over it at once. Either way the run is the native one.
b1=$(sym ld_b) b2=$(sym odd)
breaks=$(grep -c -x -e "0x$b1" -e "0x$b2" $steps)
( $B/tests/zt_breakwatch $D --break=$b1 --break=$b2 -- $T/itrace_loop >$tmp/brk.out 2>$tmp/brk.err ) 2>/dev/null
rc=$?
got=$(sed -n 's/^breaks: //p' $tmp/brk.err)
if [ $rc = 0 ] && grep -q traced $tmp/brk.out && [ "$got" = "$breaks" ]; then pass "break: $got SIGILL stops at the break word"; else
  fail "break: status $rc, $got SIGILL stops at the break word, want $breaks"; cat $tmp/brk.err; fi
( $D --break=$b1 --break=$b2 -- $T/itrace_loop >$tmp/brk.out 2>$tmp/brk.err ) 2>/dev/null
rc=$?
if [ $rc = 0 ] && grep -q traced $tmp/brk.out && [ ! -s $tmp/brk.err ]; then pass "break: stepped over without a debugger"; else
  fail "break: status $rc"; cat $tmp/brk.err; fi

# cctest_programs LABEL OFFSET OPTION...: the recorded programs under zorrun_dev with the
# options. Every fourth program runs, half of them (the k-th, k % 8 = OFFSET) with each
# option set, unless the host asked for the full run (ZT_DEBUG_FULL=1: every program with
# both). The test build's exit report ("cctest: N points armed, M fired", one per process)
# leaves standard error before the comparison and is summed.
if [ -f $B/tests/debug.full ]; then
  echo "cctest: every program with both option sets (ZT_DEBUG_FULL=1)"
else
  echo "cctest: a sample, every eighth program with each option set (ZT_DEBUG_FULL=1 runs every program with both)"
fi
cctest_programs() {
  label=$1 offset=$2
  shift 2
  armed=0 fired=0 k=0
  for status in $P/*.status; do
    prog=${status%.status}
    name=${prog##*/}
    case $name in libc_spawnmany|libc_norandom) continue ;; esac
    # Programs whose code protection alarms, each dropping and retranslating under the
    # checks of every test point, take more than the 120 s a program gets here (libc_smc_alias
    # 110 to 141 s, libc_xmc_alarms more): vm.regions and vm.smp run them.
    case $name in libc_xmc_alarms|libc_smc_alias) continue ;; esac
    # Block-translated flags at its faults differ from the CPU's (vm.programs leaves it out).
    case $name in libc_loopflags_fault) continue ;; esac
    k=$((k + 1))
    # Always, whatever the sample: libc_nanloop's vector temporaries live across the points
    # where an asynchronous exit's completion calls the runtime (which must keep every vector
    # register); libc_retflags_cut's return points behind calls.
    case $name in libc_nanloop|libc_retflags_cut) ;; *)
      [ -f $B/tests/debug.full ] || [ $((k % 8)) = $offset ] || continue ;;
    esac
    run_watched 120 $name $D "$@" -- $prog
    rc=$?
    grep '^cctest: ' $tmp/$name.err >$tmp/$name.cctest
    grep -v '^cctest: ' $tmp/$name.err >$tmp/$name.err.kept
    mv $tmp/$name.err.kept $tmp/$name.err
    a=$(awk '{ s += $2 } END { print s + 0 }' $tmp/$name.cctest)
    f=$(awk '{ s += $5 } END { print s + 0 }' $tmp/$name.cctest)
    armed=$((armed + a)) fired=$((fired + f))
    same_as_native "$label" $name $status $rc
  done
  echo "$label: $armed points armed, $fired fired"
  if [ $fired -gt 0 ]; then pass "$label: test points fired"; else fail "$label: no test point fired"; fi
}
cctest_programs "cctest: " 1 --cctest --cctest-freq 1
cctest_programs "cctest final: " 5 --cctest --cctest-freq 1 --cctest-force-finalization

echo "$fails failure(s)"
[ $fails = 0 ]
