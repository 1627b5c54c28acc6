# Guest programs under zorrun: each program the build recorded (tests/programs) runs, and its
# standard output, standard error and exit status must equal the native run's. A runtime stop that names something "not yet built"
# fails the program unless its source lists the message as tolerated. The programs without
# the C library run a second time under zorrun_interp, where every guest instruction goes
# through the QIR interpreter instead of translated code.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
P=$B/tests/programs
tmp=/tmp/programs
mkdir -p $tmp
# run_programs ZORRUN LABEL STATUS-FILE...
run_programs() {
  zorrun=$1 label=$2
  shift 2
  for status in "$@"; do
    prog=${status%.status}
    name=${prog##*/}
    # In a subshell: busybox sh reports a command that a signal ended ("Terminated") on the
    # command's own standard error, which would then differ from the native run's.
    ( $zorrun -- $prog </dev/null >$tmp/$name.out 2>$tmp/$name.err ) 2>/dev/null
    rc=$?
    if [ $rc -gt 128 ]; then got="signal $((rc - 128))"; else got="exit $rc"; fi
    # Tolerated runtime messages leave the comparison; any other "not yet built" fails it.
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
    cmp -s $tmp/$name.err $prog.err || { fail "$label$name: standard error differs"; ok=0; }
    if [ $ok = 1 ]; then
      pass "$label$name ($want)"
    else
      echo "--- $label$name: standard output"; head -c 2000 $tmp/$name.out
      echo "--- $label$name: standard error"; head -c 4000 $tmp/$name.err.all
    fi
  done
}

# libc_spawnmany's children run /proc/self/exe, which has to lie in the guest's view of
# files: vm.exec runs it from /tmp.
translated=""
for status in $P/*.status; do
  case $status in
    */libc_spawnmany.status) echo "SKIP: libc_spawnmany (runs in vm.exec, from the guest's view)" ;;
    *) translated="$translated $status" ;;
  esac
done
run_programs $B/zorrun "" $translated
# run_checksum walks a 1 MB buffer over and over: millions of traces, which the interpreter
# acquires and decodes anew each time; it runs in the translated pass only.
interpreted=""
for status in $P/run_*.status; do
  case $status in
    */run_checksum.status) echo "SKIP: interpreted: run_checksum (millions of traces, each decoded anew)" ;;
    *) interpreted="$interpreted $status" ;;
  esac
done
run_programs $B/tests/zorrun_interp "interpreted: " $interpreted
echo "$fails failure(s)"
[ $fails = 0 ]
