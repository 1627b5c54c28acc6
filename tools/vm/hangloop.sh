# Loop for a hang that shows once in hundreds of runs (ZOR_VM_SMP=4 tools/vm/run-batch
# --results DIR COPY): runs each program of PROGRAMS RUNS times under CMD and compares it
# with its native run. A run still going after LIMIT seconds is a hang: every thread's
# /proc stat, wchan, system call (its number, arguments, stack pointer and PC), kernel stack
# and signal masks go to DIR/hang.N/tasks, twice a second apart (a thread that spins shows
# other counts the second time; one asleep, the same), with the process's maps, so that a
# PC in the runtime can be named (addr2line on the build's zorrun, less the start of its
# mapping), before the run is killed. A failing run leaves its output in DIR/fail.N; every
# 25 runs a line goes to DIR/progress. BUSY=N keeps N busy loops of the shell running
# meanwhile: every virtual CPU then runs something, as in a full batch on a loaded machine.
# The VM does not see the caller's environment: set the knobs in a copy of this file.
RUNS=${RUNS:-500}
PROGRAMS=${PROGRAMS:-"libc_idcalls"}
LIMIT=${LIMIT:-30}
BUSY=${BUSY:-0}
B=$ZOR_BUILD
CMD=${CMD:-"$B/zorrun"}
P=$B/tests/programs
tmp=/tmp/hangloop
mkdir -p $tmp
i=0
while [ $i -lt $BUSY ]; do (while :; do :; done) & i=$((i + 1)); done
n=0 hangs=0 fails=0
t0=$(date +%s)
running() { [ -d /proc/$1 ] && ! grep -q '^State:.Z' /proc/$1/status 2>/dev/null; }
dump() {  # PID FILE LABEL
  for t in /proc/$1/task/*; do
    {
      echo "== task ${t##*/}$3"
      cat $t/stat; echo
      echo "wchan: $(cat $t/wchan)"
      echo "syscall: $(cat $t/syscall)"
      cat $t/stack
      grep -e '^State' -e '^Sig' -e '^ShdPnd' $t/status
    } >>$2 2>&1
  done
}
while [ $n -lt $RUNS ]; do
  for name in $PROGRAMS; do
    n=$((n + 1))
    ( exec $CMD -- $P/$name </dev/null >$tmp/out 2>$tmp/err ) &
    pid=$!
    s=0
    while [ $s -lt $((LIMIT * 10)) ] && running $pid; do sleep 0.1; s=$((s + 1)); done
    if running $pid; then
      hangs=$((hangs + 1))
      d=/results/hang.$n
      mkdir -p $d
      echo "HANG run $n $name" | tee -a /results/progress
      cat /proc/$pid/maps >$d/maps 2>/dev/null
      dump $pid $d/tasks ""
      sleep 1
      dump $pid $d/tasks " (a second later)"
      kill -9 $pid
      wait $pid
      cp $tmp/out $tmp/err $d/
    else
      wait $pid
      rc=$?
      if [ "exit $rc" != "$(cat $P/$name.status)" ] || ! cmp -s $tmp/out $P/$name.out; then
        fails=$((fails + 1))
        echo "FAIL run $n $name: status $rc" | tee -a /results/progress
        mkdir -p /results/fail.$n
        cp $tmp/out $tmp/err /results/fail.$n/
      fi
    fi
    vm_scrub
    [ $((n % 25)) != 0 ] || echo "$n runs, $hangs hangs, $fails failed, $(($(date +%s) - t0)) s" >>/results/progress
  done
done
echo "$n runs, $hangs hangs, $fails failed, $(($(date +%s) - t0)) s" | tee -a /results/progress
