# What every VM batch means by "equal to the native run"; tools/vm/run-batch puts it in front
# of each batch script. The caller defines pass and fail.
#
# POSIX shared memory (shm_open) lives in /dev/shm, as on the machines the native runs come
# from; the VM's /dev has none of its own.
[ -d /dev/shm ] || { mkdir -p /dev/shm && mount -t tmpfs shm /dev/shm; } || echo "native.sh: no /dev/shm" >&2

# same_as_native LABEL NAME STATUS-FILE RC [out]: the run whose output and standard error are
# in $tmp/NAME.{out,err}, ended with status RC, equals the native run recorded beside the
# program (STATUS-FILE, .out, .err). The runtime messages the program's .tolerate lists leave
# the comparison first; any other message that names a runtime part "not yet built" fails
# it. With "out", standard error is not compared (it holds verbose messages).
same_as_native() {
  label=$1 name=$2 status=$3 rc=$4 only=${5:-}
  vm_scrub
  prog=${status%.status}
  if [ $rc -gt 128 ]; then got="signal $((rc - 128))"; else got="exit $rc"; fi
  cp $tmp/$name.err $tmp/$name.err.all
  while IFS= read -r text; do
    [ -n "$text" ] || continue
    grep -v -F -e "$text" $tmp/$name.err >$tmp/$name.err.kept
    mv $tmp/$name.err.kept $tmp/$name.err
  done <$prog.tolerate
  ok=1
  if grep -q -i -e "not yet built" -e "not built yet" $tmp/$name.err; then
    fail "$label$name: a runtime part is missing"; ok=0
  fi
  want=$(cat $status)
  [ "$got" = "$want" ] || { fail "$label$name: $got, native $want"; ok=0; }
  cmp -s $tmp/$name.out $prog.out || { fail "$label$name: standard output differs"; ok=0; }
  [ "$only" = out ] || cmp -s $tmp/$name.err $prog.err || { fail "$label$name: standard error differs"; ok=0; }
  if [ $ok = 1 ]; then
    pass "$label$name ($want)"
  else
    echo "--- $label$name: standard output (against the native run's)"
    diff $prog.out $tmp/$name.out | head -c 3000
    echo "--- $label$name: standard error"; head -c 4000 $tmp/$name.err.all
  fi
}

# run_watched SECS NAME COMMAND...: runs COMMAND with no input, its output and standard error
# in $tmp/NAME.out and .err, and returns its status. A run that has not ended after SECS
# seconds is stopped (status 143) and says so in its standard error, instead of holding the
# batch until the VM's own limit. The watch is a process of the batch, not of the program:
# busybox timeout would make itself the program's child, which a program that waits for any
# child of its own would see. busybox sh reports a job that a signal ended ("Terminated") on
# its own standard error, the batch's, not the program's.
run_watched() {
  secs=$1 wname=$2
  shift 2
  rm -f $tmp/$wname.stopped
  ( exec "$@" </dev/null >$tmp/$wname.out 2>$tmp/$wname.err ) &
  wpid=$!
  ( sleep $secs; touch $tmp/$wname.stopped; kill -TERM $wpid ) 2>/dev/null &
  watch=$!
  wait $wpid 2>/dev/null
  wrc=$?
  kill $watch 2>/dev/null
  [ ! -f $tmp/$wname.stopped ] || echo "$wname: stopped after $secs seconds" >>$tmp/$wname.err
  return $wrc
}

# run_programs ZORRUN LABEL STATUS-FILE...: each program recorded beside its STATUS-FILE runs
# under ZORRUN and must equal its native run; one that has not ended after $limit seconds
# (default 300) fails by name.
run_programs() {
  zorrun=$1 label=$2
  shift 2
  for status in "$@"; do
    prog=${status%.status}
    name=${prog##*/}
    run_watched ${limit:-300} $name $zorrun -- $prog
    same_as_native "$label" $name $status $?
  done
}

# vm_scrub: take the pages the last run freed and write each byte once, so that the next run
# does not get them with the emulator's stale tracking of the code that ran there, which
# makes its stores up to thirty times slower in wall time (tests/vm/scrub.c). Every
# comparison with a native run calls it.
vm_scrub() {
  [ ! -x $ZOR_BUILD/tests/vm_scrub ] || $ZOR_BUILD/tests/vm_scrub 64
}
