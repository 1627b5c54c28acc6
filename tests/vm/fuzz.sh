# Garbage to every system call (tests/guest/fuzz_syscalls.c) under zorrun: the runtime
# never stops, the program finishes, and no number ends by the alarm unless its garbage can
# block on Linux too (listed below with why).
B=$ZOR_BUILD
# 7 poll, 23 select, 270 pselect6, 271 ppoll: no descriptors and no timeout wait forever;
# 34 pause, 130 rt_sigsuspend: until a signal; 162 sync, 306 syncfs: until the file
# systems' writeback ends.
blocking="7 23 34 130 162 270 271 306"
$B/zorrun -- $B/tests/programs/fuzz_syscalls </dev/null >/tmp/fuzz.out 2>/tmp/fuzz.err; rc=$?
cat /tmp/fuzz.out
echo "--- standard error"
head -c 4000 /tmp/fuzz.err
fails=0
[ $rc = 0 ] || { echo "FAIL: exit status $rc"; fails=$((fails + 1)); }
grep -qx done /tmp/fuzz.out || { echo "FAIL: the program did not finish"; fails=$((fails + 1)); }
# A number the one-second alarm ended runs again alone under a long one: only one that still
# does not come back fails (a loaded machine slows the VM many times over).
for n in $(sed -n 's/^alarm: //p' /tmp/fuzz.out); do
  case " $blocking " in
    *" $n "*) continue ;;
  esac
  again=$($B/zorrun -- $B/tests/programs/fuzz_syscalls $n </dev/null 2>&1)
  echo "number $n alone: ${again:-returns}" | head -n 3
  case $again in
    *alarm*) echo "FAIL: number $n ends by the alarm"; fails=$((fails + 1)) ;;
  esac
done
echo "$fails failure(s)"
[ $fails = 0 ]
