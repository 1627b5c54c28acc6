# Debugging runs under the test build zorrun_dev: instruction traces against the native run
# single-stepped by gdb (tests/itrace, recorded by the build), a pseudo-breakpoint given at
# start, and compiled-code test points over the guest programs (each must still equal its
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

# The summary alone counts the same instructions and writes no file.
rm -rf $tmp/s && mkdir -p $tmp/s
(cd $tmp/s && $D --trace-summary -- $T/itrace_loop >$tmp/sum.out 2>$tmp/sum.err)
printf 'Tracing summary\nInstructions executed: %d\n' $nsteps >$tmp/sum.want
if cmp -s $tmp/sum.err $tmp/sum.want; then pass "trace summary: $nsteps instructions"; else
  fail "trace summary:"; cat $tmp/sum.err; fi
[ -z "$(ls $tmp/s)" ] && pass "trace summary: no file" || fail "trace summary: files $(ls $tmp/s)"

# A pseudo-breakpoint given at start plants the break word before the instruction; with no
# debugger to stop at its SIGILL the runtime steps over it, and the run is the native one.
( $D --break=401005 --break=401034 -- $T/itrace_loop >$tmp/brk.out 2>$tmp/brk.err ) 2>/dev/null
rc=$?
if [ $rc = 0 ] && grep -q traced $tmp/brk.out && [ ! -s $tmp/brk.err ]; then pass "break: stepped over without a debugger"; else
  fail "break: status $rc"; cat $tmp/brk.err; fi

# cctest_programs LABEL OPTION...: the recorded programs under zorrun_dev with the options,
# every fourth one unless the host asked for the full run (ZT_DEBUG_FULL=1).
# The test build's exit report ("cctest: N points armed, M fired", one per process) leaves
# standard error before the comparison and is summed.
cctest_programs() {
  label=$1
  shift
  armed=0 fired=0 k=0
  for status in $P/*.status; do
    prog=${status%.status}
    name=${prog##*/}
    case $name in libc_spawnmany) continue ;; esac
    k=$((k + 1))
    [ -f $B/tests/debug.full ] || [ $((k % 4)) = 1 ] || continue
    ( timeout 120 $D "$@" -- $prog </dev/null >$tmp/$name.out 2>$tmp/$name.err ) 2>/dev/null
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
cctest_programs "cctest: " --cctest --cctest-freq 1
cctest_programs "cctest final: " --cctest --cctest-freq 1 --cctest-force-finalization

echo "$fails failure(s)"
[ $fails = 0 ]
