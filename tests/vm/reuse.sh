# Stored regions reused by a later run. The VM's image is read-only, so a memory file system
# is the image root: it holds the guest programs and `.corvane/codebase`, where zoropt
# keeps the regions it compiles for each executable. A first run of a static program stores
# them; a second run installs them when the loader maps the program's code and asks for
# none of the code the first run had compiled (zorrun_dev --verbose names every installed
# range and every root it sends). A static PIE stored at one load base and run again at
# another installs none of its regions (none names code mapped at its addresses), and a
# third run at the first base installs them again. Every run's output equals the native one.
fails=0
t0=$(date +%s)
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
R=$B/tests/reuse
b=/tmp/reuse root=/tmp/reuse-root
store=$root/.corvane/codebase
mkdir -p $b $store
cp $B/zoropt $B/tests/zorrun_dev $b/
for p in hash hash_pie interp; do cp $R/$p $root/; done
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
args=$(cat $R/args)

# An optimizer still compiling after its guest ended would store into the next run's file.
settle() {
  n=0
  while [ $n -lt 120 ] && cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' '\n' | grep -q '^--opt[_]fd$'; do
    sleep 1
    n=$((n + 1))
  done
}

# run LABEL PROGRAM: one run under zorrun_dev with stored regions; its output must be the
# native one. The verbose log is left in $b/LABEL.err. Every 50th translation the dispatcher
# finds or makes is profiled, and each request's reply is read before the guest goes on:
# which regions a run sends, stores and installs depends neither on a timer sample nor on
# how soon zoropt answers on a busy machine.
run() {
  label=$1 p=$2
  $b/zorrun_dev --path-prefix $root --vpaths-list $B/image-vpaths.list --cb --use_opt $b/zoropt --verbose \
    --rgnacq_sample_lookups 50 --rgnacq_wait_reply -- /$p $args </dev/null >$b/$label.out 2>$b/$label.err
  rc=$?
  settle
  if [ $rc = 0 ] && cmp -s $b/$label.out ${expected:-$R/expected}; then
    pass "$label: output equals the native run's"
  else
    fail "$label: status $rc, output differs from the native run's"
    head -c 300 $b/$label.out
    grep -v -e '^Region' -e '^Stored region' $b/$label.err | head -c 2000
  fi
}
# first LABEL PROGRAM: the run that stores, from an empty store. Every request it sends has
# its reply before the guest ends.
first() {
  rm -rf "$store"/*
  run $1 $2
  [ "$(grep -c '^Region Received' $b/$1.err)" = "$(sent $1)" ] ||
    fail "$1: $(sent $1) sent, $(grep -c '^Region Received' $b/$1.err) received"
}
# installed LABEL / refused LABEL: the counts of the load's verbose line.
installed() { sed -n 's/^Stored regions of .*: \([0-9]*\) installed, [0-9]* not added\.$/\1/p' $b/$1.err | head -n 1; }
refused() { sed -n 's/^Stored regions of .*: [0-9]* installed, \([0-9]*\) not added\.$/\1/p' $b/$1.err | head -n 1; }
sent() { grep -c '^Region sent: root ' $b/$1.err; }

# A static program: the first run stores, the second installs them and asks for none of their
# roots.
echo 0 >$aslr
first static.store hash
stored=$(grep -c '^Region Received' $b/static.store.err)
files=$(ls $store | wc -l)
echo "static first run: $(sent static.store) sent, $stored received, $files storage file(s)"
[ "$files" = 1 ] && [ "$stored" -gt 0 ] && [ "$(sent static.store)" = "$stored" ] &&
  pass "static: the first run sent regions, had every reply and has a storage file" ||
  fail "static: the first run sent regions, had every reply and has a storage file"
run static.reuse hash
n=$(installed static.reuse)
echo "static second run: ${n:-no} installed, $(refused static.reuse) not added, $(sent static.reuse) sent"
grep '^Region sent: root ' $b/static.reuse.err
[ -n "$n" ] && [ "$n" -gt 0 ] && pass "static: the second run installs the stored regions" ||
  fail "static: the second run installs the stored regions"
# No request asks again for code the first run had compiled: the root of each region it
# installed (every reply is read before the next request, so a root's reply lines follow
# it) is an entry of a stored region now, which the dispatcher finds before any block
# translation of its own could be profiled there. Code a stored region covers but cannot be
# entered at (a jump into the middle of its loop) gets a translation of its own, and may be
# asked for again.
added_roots() {
  awk '/^Region sent: root / { r = $4; sub(",", "", r) }
    /^Region Added to TCache\./ { if (r != "") print r; r = "" }' $b/$1.err
}
first_roots=$(added_roots static.store)
echo "static first run's installed roots: $(echo $first_roots)"
bad=0
for root_pc in $(sed -n 's/^Region sent: root \(0x[0-9a-f]*\),.*/\1/p' $b/static.reuse.err); do
  for r in $first_roots; do [ $r = $root_pc ] && { bad=$((bad + 1)); echo "asked again: $r"; }; done
done
if [ -n "$first_roots" ] && [ $bad = 0 ]; then
  pass "static: no request for a root the first run had compiled"
else
  fail "static: $bad request(s) for a root the first run had compiled"
  grep '^Stored region guest range: ' $b/static.reuse.err
fi

# A static PIE: stored at the unrandomised base, run at a random one, then at the first again.
echo 0 >$aslr
first pie.store hash_pie
stored=$(grep -c '^Region Received' $b/pie.store.err)
echo "pie first run: $(sent pie.store) sent, $stored received"
echo 2 >$aslr
run pie.moved hash_pie
echo "pie at another base: $(installed pie.moved) installed, $(refused pie.moved) not added"
[ "$(installed pie.moved)" = 0 ] && [ "$(refused pie.moved)" -gt 0 ] &&
  pass "pie: at another base no stored region is installed" ||
  fail "pie: at another base no stored region is installed"
echo 0 >$aslr
run pie.back hash_pie
n=$(installed pie.back)
echo "pie at the first base again: ${n:-no} installed, $(refused pie.back) not added"
[ -n "$n" ] && [ "$n" -gt 0 ] && pass "pie: at the first base its regions are installed" ||
  fail "pie: at the first base its regions are installed"

# A static program whose regions hold its switch's jump table, in the read-only data mapped
# after the code: the second run installs every region the first stored, each with the
# ranges it had, the table's among them.
args=$(cat $R/interp.args) expected=$R/interp.expected
first interp.store interp
run interp.reuse interp
n=$(installed interp.reuse)
echo "interp second run: ${n:-no} installed, $(refused interp.reuse) not added"
sed -n 's/^Region guest range: //p' $b/interp.store.err | sort >$b/interp.stored
sed -n 's/^Stored region guest range: //p' $b/interp.reuse.err | sort >$b/interp.installed
if [ -n "$n" ] && [ "$n" -gt 0 ] && [ "$(refused interp.reuse)" = 0 ] && [ -s $b/interp.stored ] &&
  cmp -s $b/interp.stored $b/interp.installed; then
  pass "interp: the second run installs every stored region with its ranges"
else
  fail "interp: the second run installs every stored region with its ranges"
  diff $b/interp.stored $b/interp.installed | head -20
fi
echo $aslr_was >$aslr

echo "$fails failure(s), $(($(date +%s) - t0)) s"
[ $fails = 0 ]
