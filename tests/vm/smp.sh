# The thread-heavy guest programs on several virtual CPUs (the batch's VM boots with
# ZOR_VM_SMP=4; every other batch has one, where guest threads only interleave at the
# kernel's preemptions and a missing lock, a reused record or a thread created in a vfork
# child hardly ever shows). Each round runs the programs below under zorrun, the ones
# without the C library under zorrun_interp and a few with the optimizer link: every run
# must equal the native one.
# vm.atomics' hammering tests stay out: their eight threads wait for one another in spin
# locks of their own, and with four virtual CPUs on a two-core machine a preempted holder
# keeps the others spinning, for seconds in one run and minutes in the next.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
P=$B/tests/programs
tmp=/tmp/smp
mkdir -p $tmp
rounds=3
limit=120
cpus=$(grep -c '^processor' /proc/cpuinfo)
# Fewer CPUs than asked for would make the batch a copy of the others.
[ "$cpus" -ge 2 ] && pass "$cpus virtual CPUs" || fail "only $cpus virtual CPU: run with ZOR_VM_SMP=4"

# Threads, processes made from threads (fork, vfork, a vfork child's thread), parent and
# child running side by side, signals sent to and taken by threads, code rewritten while
# other threads run it, munmap racing thread creation, a file's writable shared view mapped
# while another thread translates the code of its private view. libc_inline_leaf stays out: on
# several CPUs its rewriting thread redirects nearly every return, each through the
# runtime's slow path, and the program takes about a hundred times its one-CPU time.
# libc_sigqueue_calls: a thread's real-time signals queued at another that keeps entering and
# leaving system calls, each to be taken once and in order, a blocking call ended by each.
# libc_xmc_writers: two threads' stores meet one code page's write protection at once.
# libc_xmc_alarms: the same over 96 pages, up to 1,920 code protection alarms while other
# threads run translated code, each driving them out: it must end well within the limit.
# libc_kernel_write_race: the kernel writes a page for one thread's system calls while another
# thread runs code there.
programs="run_threads run_fork libc_threads libc_threads_exit libc_threads_fork
  libc_vfork_thread libc_xmc_threads libc_munmap_race libc_munmap_holes libc_kernel_writes_code
  libc_idcalls libc_retstack libc_sigsend libc_timers libc_fork_pipe libc_xmc_toggle libc_xmc_forms
  libc_shared_view_race libc_xmc_writers libc_xmc_alarms libc_sigqueue_calls
  libc_kernel_write_race"
# Known faults this batch found, not yet mended: run and reported as KNOWN lines, not
# counted. (libc_idcalls, once listed for a hang now and then, was slow, not stuck: its
# 200 us timer storm lasted a whole round of 20,000 calls, and with every virtual CPU busy
# each signal cost the runtime milliseconds, so that a run came near the 30 s a known
# program gets; its handler now stops the timer at the signals it wants. libc_xmc_toggle,
# which took up to minutes while every call that found the other form ran outside
# translated code, runs its forms translated.)
known=""
# Once per batch: three threads taking turns at rewriting the code another thread calls in a
# loop, then rewriting it freely (libc_xmc_runner: one page; _pages: more pages than a
# thread's recent writes remember; dyn_xmc_runner: one page, linked against the image's
# shared C library, run from /tmp where the image's loader finds its libraries).
runners="libc_xmc_runner libc_xmc_runner_pages dyn_xmc_runner"
# Every guest instruction through the interpreter, its locked operations included.
interpreted="run_threads run_fork"
# Every completion point a test point (`--cctest-freq 1`) while other threads rewrite the
# code: a thread once kept faulting on a point's trap word after the instruction went back.
# Its report line on standard error is not compared.
cctested="libc_xmc_threads libc_xmc_forms libc_xmc_toggle"
# Once per batch: the window between the drop of the translations under a system call's
# output and the kernel's write, a millisecond long (`--kernel-write-delay`): the other thread
# translates the page's code within it nearly every time.
widened="libc_kernel_write_race libc_kernel_writes_code"
# The optimizer's regions installed while other threads run the blocks they replace; with
# the profiler's ticks, translated code left at any word (libc_xmc_toggle: at a failed
# check's branch to a content variant).
optimized="run_threads libc_threads libc_threads_fork libc_munmap_race libc_xmc_forms libc_xmc_toggle"

# run LABEL ZORRUN NAME [out | DIR]: one run of program NAME against its native run (with
# "out", its standard output only; with a directory, of the program's copy there).
run() {
  label=$1 zorrun=$2 name=$3 what=${4:-} prog=$P/$3
  case $what in /*) prog=$what/$name what="" ;; esac
  [ -f $P/$name.status ] || { fail "$label$name: not built"; return; }
  # A run that hangs (a deadlock is a race too) is stopped and named instead of holding the
  # batch until its own limit; each takes a few seconds. A known hang is stopped sooner: it
  # would hold the batch for the whole limit.
  t=$limit
  case " $known " in *" $name "*) t=30 ;; esac
  run_watched $t $name $zorrun -- $prog
  rc=$?
  case " $known " in
    *" $name "*)
      # In the pipeline's subshell its failures are not counted, only shown.
      same_as_native "$label" $name $P/$name.status $rc | sed 's/^FAIL: /KNOWN: /'
      ;;
    *) same_as_native "$label" $name $P/$name.status $rc $what ;;
  esac
}

entry=/proc/sys/fs/binfmt_misc/zoropt-x86_64
if [ -f $entry ]; then echo 1 >$entry; else fail "no binfmt_misc entry for $B/zoropt"; fi
for name in $runners; do
  case $name in
    dyn_*) cp $P/$name $tmp/ && run "" "$B/zorrun --path-prefix $ZOR_IMAGE --vpaths-list $B/image-vpaths.list" $name $tmp ;;
    *) run "" $B/zorrun $name ;;
  esac
done
for name in $widened; do run "widened: " "$B/tests/zorrun_dev --kernel-write-delay 1000" $name; done
r=1
while [ $r -le $rounds ]; do
  for name in $programs; do run "round $r: " $B/zorrun $name; done
  for name in $interpreted; do run "round $r: interpreted: " $B/tests/zorrun_interp $name; done
  for name in $optimized; do run "round $r: zoropt: " "$B/zorrun --use_opt $B/zoropt" $name; done
  for name in $cctested; do run "round $r: cctest: " "$B/tests/zorrun_dev --cctest --cctest-freq 1" $name out; done
  r=$((r + 1))
done
echo "$fails failure(s)"
[ $fails = 0 ]
