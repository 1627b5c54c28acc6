# Stored regions that survive damage. A first run of the static hash program (the one of
# vm.reuse) stores its regions; then, for each case, its storage file is put back and damaged
# by tests/zt_cbdamage, and two more runs follow: the damaged run, whose output must equal the
# native one, and the run after it, which must find a rebuilt file (installing from it when
# the damaged run's optimizer stored into it) and equal the native run too.
# - refused: truncations, both header copies, image offsets moved by one byte, the macrocall
#   count raised by 32, an entry moved, main-code bytes flipped; as the damage lies on disk
#   the checksum refuses it, and the structural cases again with the region's checksum made
#   to match, where the exact image checks refuse them. Storage is turned off with one
#   verbose line, the file removed.
# - quarantined: with the checksum matching, every instruction that has a completion point
#   made undefined: the fault in stored code is taken again by code translated afresh, which
#   does not fault, so the file is dropped and the run still equals the native one; and a
#   program whose hot loop faults on purpose keeps its file, its faults coming back in the
#   fresh code.
# - stopped: the first entry's instruction made undefined (no completion point to go back
#   through), or every macrocall made one whose routine is a fatal error: the run stops, but
#   the file is dropped and the run after equals native.
fails=0
t0=$(date +%s)
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
R=$B/tests/reuse
b=/tmp/storedamage root=/tmp/storedamage-root
store=$root/.corvane/codebase
mkdir -p $b $store
cp $B/zoropt $B/tests/zorrun_dev $B/tests/zt_cbdamage $b/
cp $R/hash $root/
for d in $(cat $B/image-vpaths.list); do mkdir -p $root$d; done
# zorrun starts zoropt through the binfmt_misc entry for its magic text: the memory file
# system's copy starts without waiting for the 9p share.
entry=/proc/sys/fs/binfmt_misc/zoropt-x86_64
if [ -e $entry ]; then
  echo -1 >$entry
  printf ':zoropt-x86_64:M::CORVANE_OPTIMIZER_AUX_x86_64::%s:' $b/zoropt >/proc/sys/fs/binfmt_misc/register
fi
aslr=/proc/sys/kernel/randomize_va_space
aslr_was=$(cat $aslr)
echo 0 >$aslr
args=$(cat $R/args)

# An optimizer still compiling after its guest ended would store into the next run's file.
settle() {
  n=0
  while [ $n -lt 120 ] && cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' '\n' | grep -q '^--opt[_]fd$'; do
    sleep 1
    n=$((n + 1))
  done
}
# run LABEL: one run with stored regions; its status and whether its output is the native
# one are left in $rc and $same, the verbose log in $b/LABEL.err.
# A run that hangs is ended after two minutes (the program takes about a second).
# Options in $extra go to that run alone.
run() {
  ( timeout 120 $b/zorrun_dev --path-prefix $root --vpaths-list $B/image-vpaths.list --cb --use_opt $b/zoropt \
    --verbose $extra -- /hash $args </dev/null >$b/$1.out 2>$b/$1.err ) 2>/dev/null
  rc=$?
  settle
  same=0
  cmp -s $b/$1.out $R/expected && same=1
}
installed() { sed -n 's/^Stored regions of .*: \([0-9]*\) installed, [0-9]* not added\.$/\1/p' $b/$1.err | head -n 1; }
turned_off() { sed -n 's/^Code-block storage turned off: \(.*\)\.$/\1/p' $b/$1.err | head -n 1; }
dropped() { grep -c '^Stored regions dropped after ' $b/$1.err; }
file() { ls $store 2>/dev/null | head -n 1; }

# The first run stores. It waits for each reply before the guest goes on: on a loaded machine
# the guest could otherwise end before any came, and the file would hold no region.
rm -rf "$store"/*
extra=--rgnacq_wait_reply
run store
extra=""
replies=$(grep -c '^Region Received' $b/store.err)
name=$(file)
if [ $same = 1 ] && [ -n "$name" ] && [ "$replies" -gt 0 ]; then
  pass "store: output equals the native run's and a storage file was written"
else
  fail "store: status $rc, output same $same, $replies replies, storage file '${name}'"
  echo "$fails failure(s)"
  echo $aslr_was >$aslr
  exit 1
fi
cp $store/$name $b/good
# A file without a region would fail every case below alike: one failure, with what the
# storing run said of its regions and of storage, tells why.
if ! $b/zt_cbdamage $b/good info; then
  fail "store: the storage file holds no region after $replies replies"
  ls -l $store
  grep -i -e '^Region [0-9]* \(not \)*compiled' -e 'received' -e 'stor' $b/store.err | head -n 40
  echo "$fails failure(s)"
  echo $aslr_was >$aslr
  exit 1
fi

# after LABEL: the run after a damaged one equals the native run, with storage on; when the
# damaged run's optimizer stored into a rebuilt file, regions are installed from it.
after() {
  label=$1
  rebuilt=$(file)
  run $label.after
  n=$(installed $label.after)
  off=$(turned_off $label.after)
  if [ $same = 1 ] && [ -z "$off" ] && { [ -z "$rebuilt" ] || [ "${n:-0}" -gt 0 ]; }; then
    pass "$label: the run after equals native (${n:-0} installed from the rebuilt file)"
  else
    fail "$label: the run after: status $rc, output same $same, ${n:-0} installed, storage off '${off}', file '${rebuilt}'"
    grep -v -e '^Region' -e '^Stored region guest' $b/$label.after.err | head -c 1500
  fi
}
# damage LABEL CASE [rehash]: the good file back, then damaged.
damage() {
  rm -rf "$store"/*
  cp $b/good $store/$name
  chmod 600 $store/$name
  $b/zt_cbdamage $store/$name $2 $3 || fail "$1: zt_cbdamage $2 $3 failed"
  cp $store/$name $b/damaged
}

# refused LABEL CASE [rehash]: nothing installed, storage off with a reason, output native.
refused() {
  label=$1
  damage "$@"
  run $label
  n=$(installed $label)
  off=$(turned_off $label)
  if [ $same = 1 ] && [ -z "$n" ] && [ -n "$off" ]; then
    pass "$label: refused ($off), output equals the native run's"
  else
    fail "$label: status $rc, output same $same, ${n:-0} installed, storage off '${off}'"
    grep -v -e '^Region' -e '^Stored region guest' $b/$label.err | head -c 1500
  fi
  after $label
}

refused cut-entries cut-entries
refused cut-region cut-region
refused header-both header-both
for c in mainoffset compoffset ccoffset geoffset mcall33 entry+1 entry-end; do
  refused $c $c
  refused $c.rehashed $c rehash
done
refused entry+4 entry+4
main=$($b/zt_cbdamage $b/good info | sed -n 's/^region 0 .* main \([0-9]*\) .*/\1/p')
i=0
while [ $i -lt "${main:-0}" ]; do
  refused flip:$i flip:$i
  i=$((i + main / 6 + 1))
done

# Quarantined: a fault in stored code is taken again without it. A translation dropped at
# the fault can still be entered, though (the faults then come back in stored code): after
# eight the file goes at once, if it has not gone yet, and the fault takes its course, the
# guest's SIGILL ending the run. Which of the two happens depends on the regions the first
# run stored.
damage udf-compsites udf-compsites rehash
run udf-compsites
n=$(installed udf-compsites)
# Each fault is named by a guest address, never 0 (where a compiled region's exit or
# macrocall gives none, by the region's entry): a second fault elsewhere is told from the
# first by it.
if grep -q '^Fault in stored code at 0x0:' $b/udf-compsites.err; then
  fail "udf-compsites: a fault in stored code reported at guest address 0"
elif [ $same = 1 ] && [ "${n:-0}" -gt 0 ] && [ "$(dropped udf-compsites)" = 1 ] &&
  grep -q '^Fault in stored code at ' $b/udf-compsites.err; then
  pass "udf-compsites: $n installed, the fault taken again without them, the file dropped, output equals the native run's"
elif [ $rc = 132 ] && [ "$(dropped udf-compsites)" = 1 ]; then
  pass "udf-compsites: $n installed, faults came back in stored code: the file dropped and the run stopped by SIGILL"
else
  fail "udf-compsites: status $rc, output same $same, ${n:-0} installed, $(dropped udf-compsites) drop line(s)"
  grep -v -e '^Region' -e '^Stored region guest' $b/udf-compsites.err | head -c 1500
fi
after udf-compsites

# Stopped: no completion point at the fault, the run ends, the file goes with it. Where the
# entry the first run stored is also a completion point (which regions it stores depends on
# its timing), the fault is taken again without the stored code as in udf-compsites: the
# output equals the native run's and the file goes at the end.
damage udf-entry udf-entry rehash
run udf-entry
# A file there now is one the run's optimizer stored afresh, not the damaged one.
left=$(file)
gone=0
[ "$(dropped udf-entry)" = 1 ] && { [ -z "$left" ] || ! cmp -s $store/$left $b/damaged; } && gone=1
if [ $gone = 1 ] && [ $rc != 0 ]; then
  pass "udf-entry: the run stopped (status $rc) and dropped the file"
elif [ $gone = 1 ] && [ $rc = 0 ] && [ $same = 1 ] && grep -q '^Fault in stored code at ' $b/udf-entry.err; then
  pass "udf-entry: the fault at an entry with a completion point taken again without it, the file dropped, output equals the native run's"
else
  fail "udf-entry: status $rc, $(dropped udf-entry) drop line(s), file '$left'"
  grep -v -e '^Region' -e '^Stored region guest' $b/udf-entry.err | head -c 1500
fi
after udf-entry

# Stopped by the runtime itself: every stored macrocall made the marker whose routine is a
# fatal error; the fatal path drops the file. Which regions a first run stores depends on its
# timing, and not all of them hold a macrocall the program reaches: then the run ends as the
# native one does and the case says it was not reached.
damage mcall-mcount mcall-mcount rehash
run mcall-mcount
if [ $rc != 0 ] && grep -q '^Stored regions dropped after a fatal error of the runtime: ' $b/mcall-mcount.err; then
  pass "mcall-mcount: the runtime stopped (status $rc) and its fatal path dropped the file"
elif [ $rc = 0 ] && [ $same = 1 ] && [ "$(dropped mcall-mcount)" = 0 ]; then
  pass "mcall-mcount: not reached (no stored macrocall ran), output equals the native run's"
else
  fail "mcall-mcount: status $rc, output same $same, $(dropped mcall-mcount) drop line(s)"
  grep -v -e '^Region' -e '^Stored region guest' $b/mcall-mcount.err | head -c 1500
fi
after mcall-mcount

# A program's own faults in stored code keep the file: tests/guest/libc_faultloop reads
# through a null pointer in its hot loop. A first run stores the loop; in the second the
# stored loop's fault is taken again by code translated afresh, faults there too, and so is
# the program's: the file stays and the output equals the native one.
cp $R/faultloop $root/
fargs=$(cat $R/faultloop.args)
frun() {
  ( timeout 300 $b/zorrun_dev --path-prefix $root --vpaths-list $B/image-vpaths.list --cb --use_opt $b/zoropt \
    --verbose -- /faultloop $fargs </dev/null >$b/$1.out 2>$b/$1.err ) 2>/dev/null
  rc=$?
  settle
  same=0
  cmp -s $b/$1.out $R/faultloop.expected && same=1
}
rm -rf "$store"/*
frun faultloop.store
fname=$(file)
frun faultloop.reuse
n=$(installed faultloop.reuse)
suspected=$(grep -c '^Fault in stored code at ' $b/faultloop.reuse.err)
kept=$(grep -c "the program's own, stored regions kept\.$" $b/faultloop.reuse.err)
echo "faultloop: stored in '$fname', ${n:-0} installed, $suspected fault(s) in stored code, $kept kept"
# The loop may lie in more than one stored region: each fault in one is taken again, the last
# in fresh code, which faults too and clears the suspicion.
if [ $same = 1 ] && [ "$(dropped faultloop.reuse)" = 0 ] && [ -n "$(file)" ] &&
  { [ "$suspected" = 0 ] || [ "$kept" -gt 0 ]; }; then
  pass "faultloop: the program's faults in stored code keep the file, output equals the native run's"
else
  fail "faultloop: status $rc, output same $same, $(dropped faultloop.reuse) drop line(s), file '$(file)'"
  grep -v -e '^Region' -e '^Stored region guest' $b/faultloop.reuse.err | head -c 1500
fi
[ "${n:-0}" -gt 0 ] && [ "$suspected" -gt 0 ] ||
  echo "faultloop: no fault in stored code this time (${n:-0} installed): the case was not reached"

echo $aslr_was >$aslr
echo "$fails failure(s), $(($(date +%s) - t0)) s"
[ $fails = 0 ]
