# The optimizer link in the AArch64 VM. Every guest program runs under the product
# `zorrun --use_opt build/cross/zoropt`, started through the binfmt_misc entry the VM's
# start-up registers as an installation does: output, standard error and exit status equal
# the native run's while zoropt compiles the regions it can, and no zoropt outlives its guest.
# Then, with that entry disabled, the stand-in tests/zt_optstandin (started through the
# --use_opt path, and through a binfmt_misc entry of its own) shows what zorrun_dev's
# verbose messages count, that a forked child and an execve'd program start their own
# optimizer, and that a missing, stopped or babbling optimizer never changes what the guest
# does. `.rgn` files written by zorrun_dev are read back through zoropt's region cut and by
# zoropt's batch mode, and compiled at start through the link.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
same() {  # same NAME WANT GOT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1"; printf 'want:\n%s\ngot:\n%s\n' "$2" "$3"; fi
}
B=$ZOR_BUILD
P=$B/tests/programs
S=$B/tests/zt_optstandin
D=$B/tests/zorrun_dev
tmp=/tmp/optlink
mkdir -p $tmp
# The test build's profile that does not depend on timing: every 10th translation the
# dispatcher finds or makes is profiled in place of the interval timer's samples, and the
# request's reply is read and installed before the guest goes on.
OnePass="--rgnacq_sample_lookups 10 --rgnacq_wait_reply"
export ZT_STANDIN_LOG=$tmp/standin.log

# run_native_like LABEL ZORRUN-COMMAND STATUS-FILE [out]: the program's run equals its native
# one (with "out", its standard error is left out: it holds verbose messages).
run_native_like() {
  label=$1 zorrun=$2 status=$3 only=${4:-}
  prog=${status%.status}
  name=${prog##*/}
  # Watched as vm.programs runs them: a program that ends by a signal as natively
  # (libc_sigdeath by SIGTERM) is not reported by the batch's shell as a stray "Terminated".
  run_watched ${limit:-300} $name $zorrun -- $prog
  same_as_native "$label" $name $status $? $only
}

# Optimizer processes still alive: command lines in /proc naming the stand-in or zoropt.
alive() {
  n=0
  for c in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' <$c 2>/dev/null | grep -q -e zt_optstandin -e '/zoropt ' && n=$((n + 1))
  done
  echo $n
}

# Every program with zoropt: the regions it compiles run inside the guest.
entry=/proc/sys/fs/binfmt_misc/zoropt-x86_64
if [ -f $entry ] && [ -x $B/zoropt ]; then
  echo 1 >$entry
  # Every program runs without the optimizer in vm.programs; here every fourth one by
  # default, all of them when the host asked for the full run (ZT_OPTLINK_FULL=1 leaves the
  # mark file in the build tree).
  if [ -f $B/tests/optlink.full ]; then echo "zoropt: every program and image case (ZT_OPTLINK_FULL=1)"; else
    echo "zoropt: a sample, every fourth program and half the image cases (ZT_OPTLINK_FULL=1 runs all)"; fi
  k=0
  for status in $P/*.status; do
    k=$((k + 1))
    [ -f $B/tests/optlink.full ] || [ $((k % 4)) = 1 ] || continue
    case $status in
      */libc_spawnmany.status|*/libc_norandom.status) ;;  # run in vm.exec, from the guest's view of /proc/self/exe
      # Its first rounds run block-translated, whose flags at the fault vm.programs leaves out.
      */libc_loopflags_fault.status) ;;
      */libc_loopflags_signal.status) ;;  # always, below
      *) run_native_like "zoropt: " "$B/zorrun --use_opt $B/zoropt" $status ;;
    esac
  done
  # Always: a switch whose read-only table a region may trust, rewritten between runs and
  # entered with another table's base (its region trusts the table it was made with).
  run_native_like "zoropt: " "$B/zorrun --use_opt $B/zoropt" $P/libc_switch_rewrite.status
  # Always: timer signals that stop a compiled loop at its head, whose handler's return goes
  # on in a block translation of the loop, unlinked at first, with the next signal pending.
  run_native_like "zoropt: " "$B/zorrun --use_opt $B/zoropt" $P/libc_loopflags_signal.status
  # The image's dynamic programs (vm.imageprogs' cases and recorded runs) as well: every
  # other case and python_json by default (a run of python3 with zoropt is the batch's
  # longest), all of them with ZT_OPTLINK_FULL=1.
  R=$B/tests/imageprogs
  Zi="$B/zorrun --use_opt $B/zoropt --path-prefix $ZOR_IMAGE --vpaths-list $B/image-vpaths.list --"
  k=0
  while IFS='|' read -r name need cmd; do
    case $name in ''|'#'*) continue ;; esac
    [ -z "$need" ] || [ "$need" = execve ] || continue
    k=$((k + 1))
    if [ ! -f $B/tests/optlink.full ] && [ $((k % 2)) = 0 ] && [ $name != python_json ]; then
      echo "SKIP: zoropt image: $name (sampled out; ZT_OPTLINK_FULL=1 runs it)"
      continue
    fi
    (cd / && eval "env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $Zi $cmd") </dev/null >$tmp/$name.out 2>$tmp/$name.err
    rc=$?
    if [ $rc -gt 128 ]; then got="signal $((rc - 128))"; else got="exit $rc"; fi
    if [ "$got" = "$(cat $R/$name.status)" ] && cmp -s $tmp/$name.out $R/$name.out && cmp -s $tmp/$name.err $R/$name.err; then
      pass "zoropt image: $name ($got)"
    else
      fail "zoropt image: $name: $got"; head -c 2000 $tmp/$name.err
    fi
  done <$R/cases
  # With that profile a run's regions depend on neither a timer sample nor how soon zoropt
  # answers: every region sent comes back, each reply is accounted for, and some install.
  # libc_switch_table's regions hold the cases its jump tables lead to, one table rewritten
  # between runs.
  for name in run_checksum libc_qsort libc_switch_table; do
    run_native_like "zoropt verbose: " "$D --verbose --use_opt $B/zoropt $OnePass" $P/$name.status out
    s=$(grep -c '^Region sent: root ' $tmp/$name.err)
    r=$(grep -c 'Region Received' $tmp/$name.err)
    f=$(grep -c 'Region refused by the optimizer.' $tmp/$name.err)
    a=$(grep -c 'Region Added to TCache.' $tmp/$name.err)
    n=$(grep -c -e 'Region Not Added to TCache.' -e 'Region not installed: ' $tmp/$name.err)
    echo "zoropt verbose: $name: $s sent, $r received, $a installed, $n not installed, $f refused"
    [ $s -gt 0 ] && [ $r = $s ] && [ $r = $((a + n + f)) ] && [ $a -gt 0 ] &&
      pass "zoropt verbose: $name: every region answered, some installed" ||
      fail "zoropt verbose: $name: every region answered, some installed"
  done
  # A loop across a page boundary, rewritten in its second page while it runs as a region
  # (libc_smc_region): its result equals the native run's above; here, a region whose range
  # runs from the last bytes of one page into the next was installed, and the stores into
  # that next page were caught by its protection.
  run_native_like "zoropt verbose: " "$D --verbose --use_opt $B/zoropt $OnePass" $P/libc_smc_region.status out
  if grep -q 'Region guest range: 0x[0-9a-f]*ff[0-9a-f]-0x[0-9a-f]*00[0-9a-f]$' $tmp/libc_smc_region.err &&
     grep -q 'Guest code protection alarm' $tmp/libc_smc_region.err; then
    pass "zoropt verbose: libc_smc_region: a region across the page boundary installed, the stores into its last page caught"
  else
    fail "zoropt verbose: libc_smc_region: a region across the page boundary installed, the stores into its last page caught"
    grep -e 'Region guest range' -e 'alarm' $tmp/libc_smc_region.err | head -20
  fi
  # Regions of a shared object and of the dynamic loader are picked, compiled and run like
  # the executable's: sqlite3's recursive query runs in libsqlite3, its start-up in ld.so;
  # regions of both (each reply read before the next request) must come back installed, and
  # the sum must be right.
  q='WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<30000) SELECT sum(x) FROM c;'
  (cd / && env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $D --verbose --use_opt $B/zoropt --rgnacq_sample_lookups 40 \
    --rgnacq_wait_reply --path-prefix $ZOR_IMAGE --vpaths-list $B/image-vpaths.list -- /usr/bin/sqlite3 -batch :memory: "$q") \
    </dev/null >$tmp/sqlite.out 2>$tmp/sqlite.err
  same "zoropt shared object: sqlite3's sum" 450015000 "$(cat $tmp/sqlite.out)"
  for file in libsqlite3 ld-linux-x86-64; do
    n=$(awk -v f="$file" '/^Region sent: / { want = index($0, ", file ") && index($0, f) > 0; next }
      want && /^Region Added to TCache\./ { n++; want = 0 }
      want && (/^Region Not Added/ || /^Region not installed: / || /^Region refused by the optimizer\./) { want = 0 }
      END { print n + 0 }' $tmp/sqlite.err)
    echo "zoropt shared object: $n of $file's regions installed"
    [ "$n" -gt 0 ] && pass "zoropt shared object: $file's regions installed" ||
      { fail "zoropt shared object: $file's regions installed"; grep '^Region' $tmp/sqlite.err | head -20; }
  done
  sleep 1
  same "no zoropt process is left" 0 "$(alive)"
  # The stand-in's sections need the magic unclaimed.
  echo 0 >$entry
else
  fail "no binfmt_misc entry for $B/zoropt"
fi

# A handful of programs with the stand-in, which logs every start, request and end.
: >$ZT_STANDIN_LOG
for name in run_checksum run_threads libc_qsort libc_threads_fork libc_sigsend; do
  run_native_like "stand-in: " "$B/zorrun --use_opt $S" $P/$name.status
done
starts=$(grep -c '^start' $ZT_STANDIN_LOG)
requests=$(grep -c '^request' $ZT_STANDIN_LOG)
ends=$(grep -c '^end' $ZT_STANDIN_LOG)
echo "optimizer processes $starts, requests $requests"
# zorrun has only the interval timer's profile, so whether a given short run sends a region
# depends on where its ticks land; the five runs together send some (the product's timer
# path, which the lookups' profile of zorrun_dev leaves out).
[ "$requests" -gt 0 ] && pass "regions were sent" || fail "no region was sent"
same "every optimizer saw the end of its stream" $starts $ends
sleep 1
same "no optimizer process is left" 0 "$(alive)"

# zorrun_dev --verbose counts the regions: each one sent came back refused. Under the
# lookups' profile every request has its reply before the guest ends.
: >$ZT_STANDIN_LOG
received=0 refused=0
for name in run_checksum libc_qsort; do
  [ -f $P/$name.status ] || continue
  run_native_like "verbose: " "$D --verbose --use_opt $S $OnePass" $P/$name.status out
  r=$(grep -c 'Region Received' $tmp/$name.err)
  f=$(grep -c 'Region refused by the optimizer.' $tmp/$name.err)
  received=$((received + r)) refused=$((refused + f))
done
echo "regions received $received, refused $refused"
[ $received -gt 0 ] && pass "verbose: regions received" || fail "verbose: no region received"
same "verbose: every region refused" $received $refused
requests=$(grep -c '^request' $ZT_STANDIN_LOG)
same "verbose: one reply per request" $requests $received

# The optimizer starts with the first region there is to send: a run that sends none (the
# lookups' profile with a period no run reaches) starts none, and the link's failures have
# nothing to show there.
: >$ZT_STANDIN_LOG
run_native_like "nothing to send: " "$D --use_opt $S --rgnacq_sample_lookups 1000000000" $P/run_checksum.status
same "nothing to send: no optimizer started" 0 "$(grep -c '^start' $ZT_STANDIN_LOG)"
# A forked child and an execve'd program start their own optimizer when they send (under the
# lookups' profile, one that translates enough does; run_fork's child runs its parent's
# translations and sends none), and every optimizer started gets a request.
for case in "libc_fork_pipe 2" "run_fork 1" "libc_exec 2"; do
  set -- $case
  [ -f $P/$1.status ] || continue
  : >$ZT_STANDIN_LOG
  run_native_like "own optimizer: " "$D --use_opt $S $OnePass" $P/$1.status
  n=$(grep -c '^start' $ZT_STANDIN_LOG)
  [ $n -ge $2 ] && pass "$1: $n optimizer processes" || fail "$1: $n optimizer processes, want $2 or more"
  same "$1: every optimizer got a request" $n "$(awk '$1 == "request" { print $2 }' $ZT_STANDIN_LOG | sort -u | wc -l)"
done
# A forked child that runs long enough sends regions to its own optimizer: the requests come
# from two optimizers, one per process. The child's profile is its own interval timer's, so
# how far it must run before it sends depends on the machine's speed: it runs on until the
# stand-in's log shows requests from two optimizers, or a limit far beyond any machine's need
# (about eight times the most any run needed) passes.
cat >$tmp/forkloop.py <<'PY'
import os
def spin(n):
    s = 0
    for i in range(n):
        s = (s * 31 + i) % 1000003
    return s
def requesters():
    try:
        with open(os.environ["ZT_STANDIN_LOG"]) as f:
            return len({l.split()[1] for l in f if l.startswith("request ")})
    except OSError:
        return 0
a = spin(100000)
pid = os.fork()
b = spin(100000)
if pid == 0:
    n = 0
    while requesters() < 2 and n < 300:
        spin(5000)
        n += 1
    os._exit(0)
os.waitpid(pid, 0)
print(a, b)
PY
: >$ZT_STANDIN_LOG
(cd / && env -i LC_ALL=C PATH=/usr/bin:/bin ZT_STANDIN_LOG=$ZT_STANDIN_LOG $B/zorrun --use_opt $S --path-prefix $ZOR_IMAGE \
  --vpaths-list $B/image-vpaths.list -- /usr/bin/python3 $tmp/forkloop.py) </dev/null >$tmp/forkloop.out 2>&1
same "python3 fork: output" "933429 933429" "$(cat $tmp/forkloop.out)"
same "python3 fork: optimizers" 2 "$(grep -c '^start' $ZT_STANDIN_LOG)"
same "python3 fork: optimizers that got requests" 2 "$(awk '$1 == "request" { print $2 }' $ZT_STANDIN_LOG | sort -u | wc -l)"
sleep 1
same "no optimizer process is left after fork and exec" 0 "$(alive)"

# Without an optimizer (no binfmt_misc entry, a path that names nothing), and with one that
# stops or sends a block larger than any buffer, the guests run on as natively.
for name in run_checksum libc_fork_pipe; do
  [ -f $P/$name.status ] || continue
  run_native_like "no optimizer: " "$B/zorrun --use_opt /nonexistent/zoropt" $P/$name.status
  for mode in close oversize; do
    export ZT_STANDIN_MODE=$mode
    run_native_like "optimizer $mode: " "$B/zorrun --use_opt $S" $P/$name.status
    unset ZT_STANDIN_MODE
  done
done
# zorrun notices the closed link when it reads the reply to a request: with the reply awaited
# after each request, the first one finds the stand-in gone.
ZT_STANDIN_MODE=close $D --verbose --use_opt $S $OnePass -- $P/run_checksum >/dev/null 2>$tmp/close.err
grep -q 'Region optimizer link closed' $tmp/close.err && pass "a stopped optimizer closes the link" ||
  { fail "a stopped optimizer closes the link"; head -c 2000 $tmp/close.err; }
sleep 1
same "no optimizer process is left after failures" 0 "$(alive)"

# A reply is taken when it arrives, not at the profiler's next tick: under the lookups'
# profile, without waiting for the replies, some reply goes in before the tick after its
# request (the log counts the ticks in between).
run_native_like "reply on arrival: " "$D --verbose --use_opt $S --rgnacq_sample_lookups 10" $P/libc_qsort.status out
n=$(grep -c '^Region reply taken .*, 0 profiler ticks after its request' $tmp/libc_qsort.err)
echo "reply on arrival: $n of $(grep -c '^Region reply taken' $tmp/libc_qsort.err) replies taken before a tick"
[ "$n" -ge 1 ] && pass "reply on arrival: a reply taken before the next tick" ||
  { fail "reply on arrival: a reply taken before the next tick"; grep '^Region' $tmp/libc_qsort.err | head -20; }
# The replies' arrival signal interrupts blocking calls of the guest (the stand-in's gate has
# each reply arrive while the guest sleeps in read() or nanosleep()): the guest sees no
# EINTR and no signal, whatever it blocks, catches or ignores, as natively.
export ZT_STANDIN_GATE=$tmp/gate
rm -f $tmp/gate $tmp/gate.claim
run_native_like "reply during a blocking call: " "$D --verbose --use_opt $S --rgnacq_sample_lookups 10" \
  $P/libc_blocked_reply.status out
unset ZT_STANDIN_GATE
# Each process counts at its exit (a forked child its parent's calls before the fork too).
n=$(sed -n 's/^Region replies. arrival: \([0-9]*\) host calls interrupted.*/\1/p' $tmp/libc_blocked_reply.err | sort -n | tail -1)
echo "reply during a blocking call: ${n:-no} host calls interrupted"
[ "${n:-0}" -ge 1 ] && pass "reply during a blocking call: the guest's calls were interrupted and restarted" ||
  { fail "reply during a blocking call: the guest's calls were interrupted and restarted"; grep '^Region' $tmp/libc_blocked_reply.err | head; }
sleep 1
same "no optimizer process is left after the gated replies" 0 "$(alive)"
# A caught signal ends a sleep in EINTR with the time left although the runtime's own ticks
# (the storm's, every millisecond) interrupt the sleep too, and one is pending together with
# the guest's signal: the sleep is not made again, with SA_RESTART or without, as natively.
run_native_like "sleep under guest and runtime signals: " "$D --use_opt $S --async-storm 1000" \
  $P/libc_sleep_signals.status

# The binfmt_misc start: the memory file holding the magic runs the registered optimizer.
reg=/proc/sys/fs/binfmt_misc/register
if echo ":zor-opt:M::CORVANE_OPTIMIZER_AUX_x86_64::$S:" >$reg 2>/dev/null; then
  : >$ZT_STANDIN_LOG
  run_native_like "binfmt optimizer: " "$D --use_opt unregistered-name $OnePass" $P/run_checksum.status
  n=$(grep -c '^start' $ZT_STANDIN_LOG)
  [ $n -ge 1 ] && pass "binfmt_misc starts the optimizer" || fail "binfmt_misc starts the optimizer"
  echo -1 >/proc/sys/fs/binfmt_misc/zor-opt
else
  echo "SKIP: binfmt_misc registration"
fi

# `.rgn` files: the exit dump and the profile dump read back through zoropt's region cut,
# then compiled at start through the link (every region refused and skipped).
rm -f $tmp/exit.rgn $tmp/prof.rgn
run_native_like "exit dump: " "$D --rgnacq_dump_rgn_at_exit $tmp/exit.rgn" $P/run_checksum.status
out=$($B/tests/zt_rgnreadback $tmp/exit.rgn); rc=$?
echo "exit dump: $out"
same "exit dump read back by the cut" 0 $rc
# The profile dump writes the regions the profile found (here the lookups' profile).
run_native_like "profile dump: " "$D --rgnacq_dump_rgn $tmp/prof.rgn --rgnacq_sample_lookups 10" $P/run_checksum.status
if [ -s $tmp/prof.rgn ]; then
  out=$($B/tests/zt_rgnreadback $tmp/prof.rgn); rc=$?
  echo "profile dump: $out"
  same "profile dump read back by the cut" 0 $rc
else
  fail "profile dump: no region written"
fi
n=$(echo "$($B/tests/zt_rgnreadback $tmp/exit.rgn)" | cut -d' ' -f2)
# zoropt's batch mode numbers the same regions.
if [ -x $B/tests/zoropt_dev ]; then
  $B/tests/zoropt_dev --verbose -r $tmp/exit.rgn >$tmp/batch.out 2>&1; rc=$?
  same "zoropt batch mode reads the exit dump" 0 $rc
  got=$(grep -c -e 'Region [0-9]* not compiled' -e 'Region [0-9]* compiled\.' $tmp/batch.out)
  same "zoropt batch mode: every region numbered" $n $got
  [ $got = $n ] || head -c 2000 $tmp/batch.out
  got=$($B/tests/zoropt_dev --verbose -r $tmp/exit.rgn --opt_rgn_list=2,3 2>&1 | grep -o -e 'Region [0-9]* not' -e 'Region [0-9]* compiled' | cut -d' ' -f2 | tr '\n' ' ')
  same "zoropt batch mode: --opt_rgn_list" "2 3 " "$got"
  got=$($B/tests/zoropt_dev --verbose -r $tmp/exit.rgn --opt_rgn_xlist=1 2>&1 | grep -c -e 'Region [0-9]* not' -e 'Region [0-9]* compiled')
  same "zoropt batch mode: --opt_rgn_xlist" $((n - 1)) $got
  got=$($B/tests/zoropt_dev -r $tmp/exit.rgn --true=stats 2>&1 | grep -c '(STAT)')
  same "zoropt batch mode: the statistics" 16 $got
fi
numbers() { grep '^request' $ZT_STANDIN_LOG | cut -d' ' -f3 | tr '\n' ' '; }
all=$(i=1; while [ $i -le $n ]; do printf '%d ' $i; i=$((i + 1)); done)
: >$ZT_STANDIN_LOG
run_native_like "compiled at start: " "$D --use_opt $S --compile_rgn_at_start $tmp/exit.rgn" $P/run_checksum.status
same "compiled at start: every region in file order" "$all" "$(numbers)"
: >$ZT_STANDIN_LOG
run_native_like "compiled at start, list: " "$D --use_opt $S --compile_rgn_at_start $tmp/exit.rgn --opt_rgn_list=2,3" $P/run_checksum.status
same "compiled at start: --opt_rgn_list" "2 3 " "$(numbers)"
: >$ZT_STANDIN_LOG
run_native_like "compiled at start, xlist: " "$D --use_opt $S --compile_rgn_at_start $tmp/exit.rgn --opt_rgn_xlist=1" $P/run_checksum.status
same "compiled at start: --opt_rgn_xlist" "${all#1 }" "$(numbers)"
ZT_STANDIN_MODE=oversize $D --use_opt $S --compile_rgn_at_start $tmp/exit.rgn -- $P/run_checksum >/dev/null 2>$tmp/start.err
rc=$?
[ $rc -ne 0 ] && grep -q 'was not added to tcache' $tmp/start.err && pass "compiled at start: a broken reply stops" ||
  fail "compiled at start: a broken reply stops ($rc)"
sleep 1
same "no optimizer process is left at the end" 0 "$(alive)"

echo "$fails failure(s)"
[ $fails = 0 ]
