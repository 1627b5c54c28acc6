# Guest programs under zorrun: each program the build recorded (tests/programs) runs, and its
# standard output, standard error and exit status must equal the native run's. A runtime
# stop that names something "not yet built" fails the program unless its source lists the
# message as tolerated. The two that take over a minute each run in vm.longprogs, and the
# interpreted pass in vm.interp, so that the three batches boot side by side.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
P=$B/tests/programs
tmp=/tmp/programs
mkdir -p $tmp
# libc_spawnmany's and libc_norandom's children run /proc/self/exe, which has to lie in the
# guest's view of files: vm.exec runs them from /tmp.
translated=""
for status in $P/*.status; do
  case $status in
    */libc_spawnmany.status|*/libc_norandom.status)
      n=${status##*/}; echo "SKIP: ${n%.status} (runs in vm.exec, from the guest's view)" ;;
    */libc_inline_leaf.status|*/libc_strsweep.status)
      n=${status##*/}; echo "SKIP: ${n%.status} (runs in vm.longprogs)" ;;
    # Its handler reads a loop's compare's flags at a fault in the loop's next pass, which
    # the block translator's dead-flags elimination drops at the branch back (README, Not
    # yet): vm.regions runs it with its regions compiled at start.
    */libc_loopflags_fault.status)
      n=${status##*/}; echo "SKIP: ${n%.status} (block-translated flags at the fault: vm.regions runs it)" ;;
    *) translated="$translated $status" ;;
  esac
done
run_programs $B/zorrun "" $translated
echo "$fails failure(s)"
[ $fails = 0 ]
