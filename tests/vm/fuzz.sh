# Garbage to every system call (tests/guest/fuzz_syscalls.c) under zorrun: the runtime
# never stops, the program finishes, no number ends by the alarm unless its garbage can
# block on Linux too, and each call's result class (success or the errno value) and the way
# each number's child ends equal the native run recorded by the build
# (tests/tools/record-fuzz). Both runs are root of a user namespace of their own, in pid,
# network and mount namespaces of their own with a private tmpfs as working directory.
B=$ZOR_BUILD
P=$B/tests/programs/fuzz_syscalls
N=$P.native
fails=0
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }

# Numbers whose garbage can block on Linux: not compared, and the alarm may end them.
# 7 poll, 23 select, 270 pselect6, 271 ppoll: no descriptors and no timeout wait forever;
# 34 pause, 130 rt_sigsuspend: until a signal; 162 sync, 306 syncfs: until the file
# systems' writeback ends.
blocking="7 23 34 130 162 270 271 306"
# Numbers whose results are not compared, each for its reason.
# 335 and above: numbers past the runtime's table are refused with ENOSYS, as the VM's
# kernel (6.1) refuses most of them too, while the build machine's may provide them (335
# uretprobe raises SIGILL there, 336 uprobe, 451 cachestat ...).
skip=""
n=335
while [ $n -le 462 ]; do skip="$skip $n"; n=$((n + 1)); done
# Result classes merged per number ("N:A,B" counts A and B as one class, "." is success).
coarse=""

mkdir -p /tmp/fuzzwd
sandbox() {
  unshare -Urnmpf --mount-proc sh -c 'mount -t tmpfs -o size=16m fuzz "$1" && cd "$1" && shift && exec "$@"' \
    sh /tmp/fuzzwd "$@"
}
sandbox $B/zorrun -- $P </dev/null >/tmp/fuzz.out 2>/tmp/fuzz.err; rc=$?
awk '$2 != "exit" { print substr($0, 1, 200) }' /tmp/fuzz.out
echo "--- standard error"
head -c 4000 /tmp/fuzz.err
[ $rc = 0 ] || fail "exit status $rc"
grep -qx done /tmp/fuzz.out || fail "the program did not finish"
# A number the one-second alarm ended runs again alone under a long one: only one that still
# does not come back fails (a loaded machine slows the VM many times over), and its lone
# line is the one compared.
for n in $(awk '$2 == "alarm" { print $1 }' /tmp/fuzz.out); do
  case " $blocking " in
    *" $n "*) continue ;;
  esac
  sandbox $B/zorrun -- $P $n </dev/null >/tmp/fuzz.alone 2>&1
  again=$(grep "^$n " /tmp/fuzz.alone)
  echo "number $n alone: $(echo "$again" | cut -c1-200)"
  case $again in
    "$n alarm"*) fail "number $n ends by the alarm" ;;
    "$n "*) grep -v "^$n " /tmp/fuzz.out >/tmp/fuzz.rest; { cat /tmp/fuzz.rest; echo "$again"; } >/tmp/fuzz.out ;;
    *) fail "number $n alone: no result line"; head -n 5 /tmp/fuzz.alone ;;
  esac
done

# The lines compared stay in the results folder (run-batch --results DIR keeps it).
cp /tmp/fuzz.out $ZOR_RESULTS/fuzz.out 2>/dev/null
if [ ! -f $N ] || grep -q '^unavailable' $N; then
  echo "SKIP: no native run to compare with: $(head -n 1 $N 2>/dev/null)"
  echo "$fails failure(s)"
  [ $fails = 0 ] || exit 1
  exit 77
fi
awk -v skip=" $blocking $skip " -v coarse="$coarse" '
  function cls(n, t) { return ((n, t) in merged) ? merged[n, t] : t }
  BEGIN {
    k = split(coarse, spec, " ")
    for (i = 1; i <= k; i++) {
      split(spec[i], nv, ":")
      m = split(nv[2], values, ",")
      for (j = 1; j <= m; j++) merged[nv[1], values[j]] = nv[2]
    }
  }
  FNR == NR { if ($1 ~ /^[0-9]+$/) want[$1] = $0; next }
  $1 ~ /^[0-9]+$/ {
    n = $1
    seen[n] = 1
    if (index(skip, " " n " ")) next
    if (!(n in want)) { print "FAIL: number " n ": no native line"; bad++; next }
    split(want[n], w, " ")
    if (w[2] == "alarm") { print "FAIL: number " n ": the native run ends by the alarm"; bad++; next }
    if (w[2] != $2) { print "FAIL: number " n ": " $2 ", native " w[2]; bad++ }
    shown = 0
    for (i = 3; i <= NF; i++) {
      if (cls(n, $i) == cls(n, w[i])) continue
      bad++
      if (++shown <= 4) print "FAIL: number " n " call " i - 3 ": " $i ", native " w[i]
    }
    if (shown > 4) print "  (number " n ": " shown " calls differ)"
  }
  END {
    for (n in want) if (!(n in seen)) { print "FAIL: number " n ": no line under zorrun"; bad++ }
    exit (bad > 0)
  }' $N /tmp/fuzz.out || fails=$((fails + 1))
echo "$fails failure(s)"
[ $fails = 0 ]
