# The system-call trace of zorrun_dev in the AArch64 VM: the exact lines of a fixed list of
# calls (tests/vm/strace_calls.expected, "[Pid P] " standing for the guest's pid prefix),
# and where the trace goes for each way of asking for it. The read that SIGALRM interrupts
# gives one line per attempt (EINTR, then the restarted read); rt_sigreturn's line is its
# only one, since the call goes straight back into guest code.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
Z=$B/tests/zorrun_dev
P=$B/tests/strace/strace_calls
W=$B/tests/strace/strace_calls.expected
cd /tmp

# The pid prefix is the guest's own pid (getpid's result), the same on every line.
normalise() {
  pid=$(sed -n 's/^\[Pid \([0-9]*\)\] getpid( ) = \1$/\1/p' "$1")
  [ -n "$pid" ] || { echo "no getpid line with its own pid"; return 1; }
  if grep -v "^\[Pid $pid\] " "$1" | grep -q .; then echo "a line without the prefix [Pid $pid]"; return 1; fi
  sed "s/^\[Pid $pid\] /[Pid P] /; s/getpid( ) = $pid\$/getpid( ) = PID/" "$1" > "$2"
}
check() {  # NAME GOT WANT
  if normalise "$2" "$2.norm" && cmp -s "$2.norm" "$3"; then pass "$1"; else
    fail "$1"; diff "$2.norm" "$3" | head -n 40; fi
}

rm -f t.file
$Z --strace-file /tmp/t.file -- $P > t.out 2> t.err; rc=$?
[ $rc = 0 ] && [ ! -s t.out ] && [ ! -s t.err ] && pass "traced program runs (status 0, no output)" \
  || { fail "traced program: status $rc"; cat t.out t.err | head -n 20; }
check "exact lines" t.file $W
awk 'length($0) > 4095 { bad = 1 } END { exit bad }' t.file && pass "no line longer than 4095" || fail "overlong line"

# --strace alone: a duplicate of descriptor 2, so the lines after the guest closes its 2
# still arrive.
$Z --strace -- $P > s.out 2> s.err; rc=$?
[ $rc = 0 ] && pass "--strace alone: status 0" || fail "--strace alone: status $rc"
check "--strace alone: the lines on standard error" s.err $W

# The environment's file wins over --strace-file, which is then not opened; without any
# tracing option the variable does nothing.
rm -f env.trace opt.trace plain.trace
CORVANE_STRACE=/tmp/env.trace $Z --strace-file /tmp/opt.trace -- $P > e.out 2> e.err
check "CORVANE_STRACE with --strace-file: the environment's file" env.trace $W
[ ! -e opt.trace ] && pass "CORVANE_STRACE: the option's file is not opened" || fail "opt.trace exists"
CORVANE_STRACE=/tmp/plain.trace $Z -- $P > n.out 2> n.err; rc=$?
[ $rc = 0 ] && [ ! -e plain.trace ] && [ ! -s n.err ] && pass "CORVANE_STRACE alone: no trace" \
  || { fail "CORVANE_STRACE alone: status $rc"; ls -l plain.trace; head -n 5 n.err; }

# Patterns: only the rows named; out-of-range and signal lines whatever the list says.
rm -f pat.trace
$Z --strace-file /tmp/pat.trace --strace-pattern=read,write -- $P > p.out 2> p.err
grep -E '^\[Pid P\] ((read|write|getpid)\( |unknown syscall|--- )' $W > pat.want
# getpid is not in the list: the prefix check needs its line, so it is compared apart.
grep -v ' getpid( ' pat.want > pat.want2
sed 's/^\[Pid [0-9]*\] /[Pid P] /' pat.trace > pat.norm
cmp -s pat.norm pat.want2 && pass "--strace-pattern=read,write" || { fail "--strace-pattern"; diff pat.norm pat.want2; }

# Set-up errors stop the runtime with its fatal report.
fatal() {  # NAME MESSAGE WHERE ARGS...
  name=$1 msg=$2 where=$3
  shift 3
  $Z "$@" -- $P > f.out 2> f.err; rc=$?
  if [ $rc = 1 ] && grep -qxF "$msg" f.err && grep -q "^\[Pid [0-9]*\] zor_Error at $where\$" f.err; then
    pass "$name"; else fail "$name: status $rc"; head -n 6 f.err; fi
}
fatal "unknown pattern name" "Can't add syscall tracer pattern. Too much patterns or invalid value." \
  lkv_init:120 --strace-pattern=read,bogus
fatal "unopenable trace file" \
  "Invalid strace-file option: cannot create file '/nonexistent/dir/t' : errno: ENOENT (No such file or directory)" \
  lkv_syscallsdbg:229 --strace-file /nonexistent/dir/t
fatal "--strace-fd of a closed descriptor" \
  "Invalid strace-file option: cannot create file '9' : errno: EBADF (Bad file number)" \
  lkv_syscallsdbg:229 --strace-fd 9

# --strace-fd of an open descriptor: the lines arrive there.
rm -f fd.trace
$Z --strace-fd 7 -- $P 7> /tmp/fd.trace > d.out 2> d.err
check "--strace-fd 7" fd.trace $W

# The descriptor given is duplicated: the guest closes its 2 before its last calls, whose
# lines still arrive.
$Z --strace-fd 2 -- $P 2> /tmp/fd2.trace > d2.out
check "--strace-fd 2, closed by the guest" fd2.trace $W

# Real programs traced to a file keep their native output, and every line of the trace
# parses by the line grammar, none mixed with another (threads and forked children write
# to the same file).
grammar='^\[Pid [0-9]+\] ([a-z0-9_]+\( (.*\) = (-1 [A-Z0-9]+ \(.*\)|-1 Unknown error|-?[0-9]+|0x[0-9a-f]+|NULL)|/\*printed\*/ \) = .*|.*\))|unknown syscall -?[0-9]+ \[0x[0-9a-f]+\]|--- (SIG[A-Z0-9]+|\?\?\?) \{si_signo=.*\} ---)$'
traced() {  # NAME EXPECTED-PREFIX ZORRUN-ARGS... -- PROGRAM ARGS...
  name=$1 want=$2
  shift 2
  rm -f /tmp/$name.trace
  (cd / && env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $Z --strace-file /tmp/$name.trace "$@") \
    </dev/null >/tmp/$name.out 2>/tmp/$name.err
  rc=$?
  if [ $rc -gt 128 ]; then got="signal $((rc - 128))"; else got="exit $rc"; fi
  if [ "$got" = "$(cat $want.status)" ] && cmp -s /tmp/$name.out $want.out && cmp -s /tmp/$name.err $want.err; then
    pass "$name: native output under the trace"; else fail "$name: $got"; head -c 1000 /tmp/$name.err; fi
  lines=$(wc -l < /tmp/$name.trace)
  bad=$(grep -c -v -E "$grammar" /tmp/$name.trace)
  mixed=$(grep -c '\[Pid .*\[Pid ' /tmp/$name.trace)
  pids=$(sed 's/^\[Pid \([0-9]*\)\].*/\1/' /tmp/$name.trace | sort -u | wc -l)
  if [ "$lines" -gt 10 ] && [ "$bad" = 0 ] && [ "$mixed" = 0 ]; then
    pass "$name: $lines lines from $pids threads or processes parse"; else
    fail "$name: $lines lines, $bad do not parse, $mixed mixed"; grep -v -E "$grammar" /tmp/$name.trace | head -n 5; fi
}
# The traces that tests/tools/strace-compare holds against the host strace's, outside the VM.
rm -f $B/tests/strace/*.zorrun.trace.new
$Z --strace-file $B/tests/strace/strace_calls.zorrun.trace.new -- $P > /dev/null 2>&1
S=$B/tests/strace/strace_signals
$Z --strace-file $S.zorrun.trace.new -- $S > sig.out 2> sig.err; rc=$?
[ $rc = 0 ] && pass "strace_signals: status 0" || { fail "strace_signals: status $rc"; head -n 5 sig.err; }
T=$B/tests/strace/strace_structs
$Z --strace-file $T.zorrun.trace.new -- $T > st.out 2> st.err; rc=$?
[ $rc = 0 ] && pass "strace_structs: status 0" || { fail "strace_structs: status $rc"; head -n 5 st.err; }
for f in strace_calls strace_signals strace_structs; do mv -f $B/tests/strace/$f.zorrun.trace.new $B/tests/strace/$f.zorrun.trace; done

# A hot loop of a call that returns at once, which translated code otherwise makes without
# leaving: traced, every call has its line (glibc's getppid and the loop's 1000).
$Z --strace-file /tmp/quick.trace -- $B/tests/programs/libc_idcalls loop > q.out 2> q.err; rc=$?
n=$(grep -c '] getppid( ) = ' /tmp/quick.trace)
[ $rc = 0 ] && [ "$n" = 1001 ] && pass "quick calls traced: a line for each of 1001" \
  || { fail "quick calls traced: status $rc, $n getppid lines"; head -n 5 q.err; }

I="--path-prefix $ZOR_IMAGE --vpaths-list $B/image-vpaths.list"
traced libc_threads $B/tests/programs/libc_threads -- $B/tests/programs/libc_threads
traced ls_long $B/tests/imageprogs/ls_long $I -- /bin/ls -l /usr/share/common-licenses
traced sh_subst $B/tests/imageprogs/sh_subst $I -- /bin/sh -c 'echo hi; x=$(echo a); echo "$x"; exit 3'

echo "$fails failure(s)"
[ $fails = 0 ]
