# Every region of real programs through zoropt. Each static guest program of vm.programs runs
# under zorrun_dev, which writes every translation it made into a `.rgn` file at exit; a
# second run has zoropt compile all of those regions before the program starts, installing
# each one it compiles, and must still equal the native run. zoropt_dev then compiles the same
# files, and those of the image's dynamic programs, in batch mode with the consistency check
# after every stage: no region may fail it. The end is one table of the regions compiled and
# refused, by reason.
#
# A dynamic program maps its libraries only after it starts, so its regions cannot be
# compiled at start: its files go through batch mode only. Likewise the regions of a static
# program that lie outside its executable's segments (code written at run time). By default every fourth program
# and image case runs; the full run when the host asked for it (ZT_REGIONS_FULL=1 leaves the
# mark file in the build tree).
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
P=$B/tests/programs
D=$B/tests/zorrun_dev
Z=$B/tests/zoropt_dev
tmp=/tmp/regions
mkdir -p $tmp
every=4
[ -f $B/tests/regions.full ] && every=1
: >$tmp/outcomes
t0=$(date +%s)
aslr=$(cat /proc/sys/kernel/randomize_va_space)

# batch NAME FILE: zoropt_dev compiles every region of FILE with the check after each stage;
# one outcome line per region goes to the summary.
batch() {
  name=$1 file=$2
  regions=$($B/tests/zt_rgnreadback $file | cut -d' ' -f2)
  $Z -r $file --verbose --opt_check >$tmp/$name.batch 2>&1
  rc=$?
  grep -e '^Region [0-9]* compiled\.' -e '^Region [0-9]* not compiled: ' $tmp/$name.batch >$tmp/$name.outcomes
  n=$(wc -l <$tmp/$name.outcomes)
  c=$(grep -c ' compiled\.$' $tmp/$name.outcomes)
  bad=$(grep -c 'not compiled: consistency check failed' $tmp/$name.outcomes)
  cat $tmp/$name.outcomes >>$tmp/outcomes
  if [ $rc = 0 ] && [ "$n" = "$regions" ] && [ $bad = 0 ]; then
    pass "batch $name: $regions regions, $c compiled"
  else
    fail "batch $name: status $rc, $n outcomes for $regions regions, $bad inconsistent"
    grep -v -e ' compiled\.$' $tmp/$name.batch | head -c 3000
  fi
}

# The static programs; zoropt starts through the VM's binfmt_misc entry, as installed.
k=0
for status in $P/*.status; do
  prog=${status%.status}
  name=${prog##*/}
  case $name in
    # They run /proc/self/exe, which has to lie in the guest's view of files (vm.exec).
    libc_spawnmany|libc_norandom) continue ;;
    # An execve'd program's runtime gets the same options: it would overwrite the file with
    # its own regions, and compile at start the regions of the program that started it.
    libc_exec|libc_exec_chain|libc_spawn|libc_vfork_thread) echo "SKIP: $name (execve)"; continue ;;
    # It rewrites the code of 96 pages, whose regions the run compiling at start must leave
    # out: more than an option's list holds. libc_xmc_writers is the same program on fewer.
    libc_xmc_alarms) echo "SKIP: $name (96 rewritten code pages)"; continue ;;
    # The same for its 32 pages' regions (about 130); vm.smp runs it.
    libc_xmc_runner_pages) echo "SKIP: $name (32 rewritten code pages)"; continue ;;
    # Dynamically linked: its libraries' regions name no file the read-back knows, as the
    # image's dynamic programs' (batch mode only, below); vm.smp runs it.
    dyn_*) echo "SKIP: $name (dynamically linked)"; continue ;;
  esac
  k=$((k + 1))
  # libc_pair_fault always: its paired accesses fault in their second half inside regions.
  # libc_rep_fault always: its rep movs and stos fault inside compiled regions' calls of the
  # rep routines, whose registers its handler must see as the CPU reports them. libc_fpflags
  # always: its conversions' precision and invalid flags come from what the region code
  # raises on the host, which the block translator's code does not show. libc_rcp_flags
  # always: its rcp and rsqrt regions must put the exception flags back as they found them.
  # libc_smc_alias always: its code runs from pages that another view rewrites, in regions too.
  # libc_retflags_fault always: its handler reads the flags a compiled return left pending.
  # libc_retdeep always: its compiled return points read pending flags while the recursion
  # wraps the return-address stack. libc_retstack always: its callees' compiled returns leave
  # their flags to continuations, which a block translation that ends behind its call (the
  # return point lying in a region installed before it was made) must call.
  # libc_switch_rodata always: its exit dump holds a switch table it rewrote in its read-only
  # data, which the run compiling at start finds as the executable has it.
  # libc_loopflags_fault always: its handler reads a compiled loop's compare's flags at a
  # fault in the loop's next pass; its exit dump's run is block-translated, whose flags there
  # are not the CPU's (vm.programs leaves it out): only its status counts.
  # libc_loopflags_signal always: its timer's signals stop the compiled loop at its head,
  # and the handler's return goes on in a block translation of the loop made then, whose
  # branch back, while still unlinked, reaches the dispatcher with a signal pending.
  case $name in libc_rep_fault|libc_pair_fault|libc_fpflags|libc_rcp_flags|libc_smc_alias|libc_retflags_fault|libc_retdeep|libc_retstack|libc_switch_rodata|libc_loopflags_fault|libc_loopflags_signal) ;; *) [ $((k % every)) = 1 ] || [ $every = 1 ] || continue ;; esac
  rm -f $tmp/$name.rgn
  # The run that compiles at start places its mappings without randomisation, so the dump
  # is made without it too: a region in the vDSO (or any other mapping the runtime places)
  # would otherwise name a page the second run does not have, and be left out.
  echo 0 >/proc/sys/kernel/randomize_va_space
  ( $D --rgnacq_dump_rgn_at_exit $tmp/$name.rgn -- $prog </dev/null >$tmp/$name.out 2>$tmp/$name.err ) 2>/dev/null
  rc=$?
  echo $aslr >/proc/sys/kernel/randomize_va_space
  if [ $name = libc_loopflags_fault ]; then
    [ $rc = 0 ] && pass "exit dump: $name (status only)" || fail "exit dump: $name: status $rc"
  else
    same_as_native "exit dump: " $name $status $rc
  fi
  if [ ! -s $tmp/$name.rgn ]; then
    fail "exit dump: $name: no region written"
    continue
  fi
  # Code the program writes or maps at run time (and the vDSO's) is not there before it
  # starts: the compiled-at-start run leaves those regions out; batch mode takes them all.
  if ! outside=$($B/tests/zt_rgnreadback --outside $prog $tmp/$name.rgn); then
    fail "compiled at start: $name: the exit dump does not read back ($outside)"
    continue
  fi
  xlist=${outside:+--opt_rgn_xlist=$outside}
  ( $D --use_opt $B/zoropt --compile_rgn_at_start $tmp/$name.rgn $xlist -- $prog </dev/null >$tmp/$name.out 2>$tmp/$name.err ) 2>/dev/null
  same_as_native "compiled at start${outside:+ (regions $outside left out)}: " $name $status $?
  batch $name $tmp/$name.rgn
done

# The region that carries libc_switch_rodata's rewritten table no longer matches the program
# at start: it alone is left out, and says where; the others install.
name=libc_switch_rodata
if [ -s $tmp/$name.rgn ]; then
  ( $D --verbose --use_opt $B/zoropt --compile_rgn_at_start $tmp/$name.rgn -- $P/$name </dev/null >$tmp/$name.out 2>$tmp/$name.err ) 2>/dev/null
  rc=$?
  left=$(grep -c "^Region [0-9]* of '$tmp/$name.rgn' left out: the program's guest bytes at 0x[0-9a-f]* differ from its own.$" $tmp/$name.err)
  added=$(grep -c '^Region Added to TCache.$' $tmp/$name.err)
  if [ $rc = 0 ] && cmp -s $tmp/$name.out $P/$name.out && [ $left = 1 ] && [ $added -gt 0 ]; then
    pass "compiled at start: $name: the region with the rewritten table left out, $added installed"
  else
    fail "compiled at start: $name: status $rc, $left left out, $added installed"
    grep -v -e '^Region ' $tmp/$name.err | head -c 2000
  fi
fi

R=$B/tests/imageprogs
Di="$D --path-prefix $ZOR_IMAGE --vpaths-list $B/image-vpaths.list"

# A dynamic program's exit dump made with address-space randomisation on names its
# executable, libraries and vDSO where the run compiling at start, which places every
# mapping without it, has none of them (or not yet: the libraries come after the start).
# Those regions are left out, each with the address it names, and the run equals the native
# one (it ended in SIGSEGV when the comparison read the guest bytes of such a region).
name=sh_subst
cmd=$(grep "^$name|" $R/cases | cut -d'|' -f3-)
file=$tmp/aslr_$name.rgn
rm -f $file
echo 2 >/proc/sys/kernel/randomize_va_space
(cd / && eval "env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $Di --rgnacq_dump_rgn_at_exit $file -- $cmd") \
  </dev/null >$tmp/aslr_$name.out 2>$tmp/aslr_$name.err
echo $aslr >/proc/sys/kernel/randomize_va_space
if [ -s $file ]; then
  (cd / && eval "env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $Di --verbose --use_opt $B/zoropt --compile_rgn_at_start $file -- $cmd") \
    </dev/null >$tmp/aslr_$name.out 2>$tmp/aslr_$name.err
  rc=$?
  if [ $rc -gt 128 ]; then got="signal $((rc - 128))"; else got="exit $rc"; fi
  regions=$($B/tests/zt_rgnreadback $file | cut -d' ' -f2)
  left=$(grep -c "^Region [0-9]* of '$file' left out: no guest code is mapped at 0x[0-9a-f]* in this run\.$" $tmp/aslr_$name.err)
  if [ "$got" = "$(cat $R/$name.status)" ] && cmp -s $tmp/aslr_$name.out $R/$name.out && [ $left -gt 0 ]; then
    pass "compiled at start: image $name, dumped with randomisation on: $left of $regions regions left out ($got)"
  else
    fail "compiled at start: image $name, dumped with randomisation on: $got, $left of $regions regions left out"
    grep -v -e '^Region ' $tmp/aslr_$name.err | head -c 2000
  fi
else
  fail "exit dump: image $name with randomisation on: no region written"
fi

# The image's dynamic programs (vm.imageprogs' cases): their exit dumps, batch mode only.
k=0
while IFS='|' read -r name need cmd; do
  case $name in ''|'#'*) continue ;; esac
  [ -z "$need" ] || continue
  k=$((k + 1))
  [ $((k % every)) = 1 ] || [ $every = 1 ] || continue
  rm -f $tmp/image_$name.rgn
  (cd / && eval "env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $Di --rgnacq_dump_rgn_at_exit $tmp/image_$name.rgn -- $cmd") \
    </dev/null >$tmp/image_$name.out 2>$tmp/image_$name.err
  rc=$?
  if [ $rc -gt 128 ]; then got="signal $((rc - 128))"; else got="exit $rc"; fi
  if [ "$got" = "$(cat $R/$name.status)" ] && cmp -s $tmp/image_$name.out $R/$name.out && [ -s $tmp/image_$name.rgn ]; then
    pass "exit dump: image $name ($got)"
    batch image_$name $tmp/image_$name.rgn
  else
    fail "exit dump: image $name: $got"; head -c 2000 $tmp/image_$name.err
  fi
done <$R/cases

# The summary: regions compiled, and those refused by reason, most frequent first.
total=$(wc -l <$tmp/outcomes)
compiled=$(grep -c ' compiled\.$' $tmp/outcomes)
echo "regions: $total, compiled $compiled, refused $((total - compiled))"
sed -n 's/^Region [0-9]* not compiled: //p' $tmp/outcomes | sort | uniq -c | sort -rn | sed 's/^ */  refused /'
echo "batch time: $(( $(date +%s) - t0 )) s"
echo "$fails failure(s)"
[ $fails = 0 ]
