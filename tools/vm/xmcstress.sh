# Stress batch for code that threads rewrite while others call it, under the optimizer link
# (ZOR_VM_SMP=4 tools/vm/run-batch --results DIR tools/vm/xmcstress.sh): runs each program
# of PROGRAMS RUNS times under each command of MODES and compares it with its native run.
# Each run's line goes to DIR/progress; a failing run leaves its output and standard error
# in DIR/fail.N. The VM does not see the caller's environment: set the knobs below in a
# copy of this file (sed -i 's/^RUNS=.*/RUNS=20/' COPY) and run the copy. Any other word in
# MODES is taken as the command itself (/build/zorrun: the runtime without the optimizer).
RUNS=${RUNS:-10}
PROGRAMS=${PROGRAMS:-"libc_xmc_forms libc_xmc_threads libc_xmc_pages libc_xmc_writers"}
# opt: the runtime as vm.smp runs it; sampleK: every K-th lookup profiled (the test build),
# so that regions are sent and installed all the time; delayK: the same with each reply held
# back DELAY microseconds by the test build of zoropt (ZOROPT_REPLY_DELAY_US), so that a
# region compiled before a rewrite arrives after it; stormP: translated code left at random
# points about every P microseconds (--async-storm), seeded by the round.
MODES=${MODES:-"opt sample5 delay5 storm300"}
DELAY=${DELAY:-3000}
B=$ZOR_BUILD
P=$B/tests/programs
D=$B/tests/zorrun_dev
tmp=/tmp/xmc
mkdir -p $tmp
echo 1 >/proc/sys/fs/binfmt_misc/zoropt-x86_64 2>/dev/null
n=0 fails=0
r=1
while [ $r -le $RUNS ]; do
  for mode in $MODES; do
    for name in $PROGRAMS; do
      n=$((n + 1))
      case $mode in
        opt) cmd="$B/zorrun --use_opt $B/zoropt" env="" ;;
        sample*) cmd="$D --use_opt $B/tests/zoropt_dev --rgnacq_sample_lookups ${mode#sample}" env="" ;;
        delay*) cmd="$D --use_opt $B/tests/zoropt_dev --rgnacq_sample_lookups ${mode#delay}" env="ZOROPT_REPLY_DELAY_US=$DELAY" ;;
        storm*) cmd="$D --use_opt $B/tests/zoropt_dev --async-storm ${mode#storm} --async-storm-seed $r" env="" ;;
        *) cmd="$mode" env="" ;;
      esac
      run_watched 120 $name env $env $cmd -- $P/$name
      rc=$?
      want=$(cat $P/$name.status)
      line="run $n round $r $mode $name: rc $rc, $(head -c 200 $tmp/$name.out | tr '\n' ' ')"
      if [ "exit $rc" != "$want" ] || ! cmp -s $tmp/$name.out $P/$name.out; then
        fails=$((fails + 1))
        echo "FAIL $line" | tee -a /results/progress
        mkdir -p /results/fail.$n
        cp $tmp/$name.out $tmp/$name.err /results/fail.$n/ 2>/dev/null
      else
        echo "ok $line" >>/results/progress
      fi
      vm_scrub
    done
  done
  r=$((r + 1))
done
echo "$n runs, $fails failed" | tee -a /results/progress
