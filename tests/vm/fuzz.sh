# Garbage to every system call (tests/guest/fuzz_syscalls.c) under zorrun: the runtime
# never stops, the program finishes, no number ends by the alarm unless its garbage can
# block on Linux too, and each call's result class (success or the errno value) and the way
# each number's child ends equal the native run recorded by the build
# (tests/tools/record-fuzz). Both runs are root of a user namespace of their own, in pid,
# network and mount namespaces of their own with a private 16 MB tmpfs as working
# directory; the lines compared stay in the results folder.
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
# Numbers the runtime refuses with ENOSYS by design (lkv/lkv_syscall_table.cpp's
# kUnimplemented and quiet ENOSYS rows, and every number past its table, 335 and above, where
# the build machine's newer kernel may answer otherwise: 335 uretprobe raises SIGILL there,
# 336 uprobe, 451 cachestat ...): not compared, but each of their calls must still fail
# with ENOSYS under zorrun, so that a number that gets a handler leaves this list.
refused="134 136 139 154 155 156 172 173 174 175 176 177 178 179 180 181 182 183 184 185 205
  211 212 214 215 219 236 246 256 298 312 313 316 317 320 323 324 329 330 331 333 334"
n=335
while [ $n -le 462 ]; do refused="$refused $n"; n=$((n + 1)); done
# Numbers whose calls are compared as success or failure only, the errno value left aside:
# - 188 setxattr, 189 lsetxattr, 190 fsetxattr, 193 fgetxattr, 199 fremovexattr: the VM's
#   kernel (6.1) resolves the path or descriptor first, the build machine's newer one checks
#   the name and flags first;
# - 304 open_by_handle_at: 6.1 demands CAP_DAC_READ_SEARCH of the initial namespace first,
#   newer kernels let a namespace's root try;
# - 274 get_robust_list of another live task: EINVAL, its guest list being out of reach,
#   where Linux writes it or says EFAULT;
# - 9 mmap: a fixed mapping at the last address with garbage flags, EPERM on the build
#   machine's kernel, ENOMEM from the runtime's range check (one call in 64).
# Everywhere else the runtime makes the kernel's checks in the kernel's order; where a
# guest pointer it must not pass on fails its guard, the host is asked the same call with a
# pointer no process can use, so that its answer shows what the kernel refuses first.
# The native run is this build machine's kernel, the VM's is 6.1: a difference that appears
# with another build machine's kernel is sorted out the same way, kernel or runtime.
order="188 189 190 193 199 304 274 9"
# Result classes merged per number ("N:A,B" counts A and B as one class, "." is success):
# 29 shmget of a segment of gigabytes succeeds or fails with ENOMEM by the machine's memory
# (the VM has 2 GB) and its overcommit accounting.
coarse="29:12,."
# Numbers not compared at all: 141 setpriority with PRIO_PGRP or PRIO_USER acts on every
# process of the group or user, and reports the last one's refusal: the sandbox's other
# processes (the shell, the runtime's own helpers) and the real ids outside the namespace
# decide it.
skip="141"
# Known faults of the runtime where success and failure differ, not yet mended; reported as
# KNOWN lines and not counted (none at present).
known=""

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
awk -v skip=" $blocking $skip " -v refused=" $(echo $refused) " -v order=" $(echo $order) " \
    -v known=" $known " -v coarse="$coarse" '
  function has(list, n) { return index(list, " " n " ") > 0 }
  function cls(n, t) {
    if ((n, t) in merged) return merged[n, t]
    if (has(order, n) && t != "." && t != "-") return "failure"
    return t
  }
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
    if (has(refused, n)) {
      for (i = 3; i <= NF; i++)
        if ($i != "38" && $i != "-") {
          print "FAIL: number " n " is no longer refused with ENOSYS (call " i - 3 ": " $i "): take it off the list"
          bad++
          break
        }
      next
    }
    if (has(skip, n)) next
    if (!(n in want)) { print "FAIL: number " n ": no native line"; bad++; next }
    split(want[n], w, " ")
    if (w[2] == "alarm") { print "FAIL: number " n ": the native run ends by the alarm"; bad++; next }
    label = has(known, n) ? "KNOWN" : "FAIL"
    if (w[2] != $2) { print label ": number " n ": " $2 ", native " w[2]; if (label == "FAIL") bad++ }
    shown = 0
    for (i = 3; i <= NF; i++) {
      if (cls(n, $i) == cls(n, w[i])) continue
      if (label == "FAIL") bad++
      if (++shown <= 4) print label ": number " n " call " i - 3 ": " $i ", native " w[i]
    }
    if (shown > 4) print "  (number " n ": " shown " calls differ)"
  }
  END {
    for (n in want) if (!(n in seen)) { print "FAIL: number " n ": no line under zorrun"; bad++ }
    exit (bad > 0)
  }' $N /tmp/fuzz.out || fails=$((fails + 1))
echo "$fails failure(s)"
[ $fails = 0 ]
