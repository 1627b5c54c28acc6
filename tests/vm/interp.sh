# The guest programs again under zorrun_interp, where every guest instruction goes through
# the QIR interpreter instead of translated code: those without the C library, and the
# floating-point programs named below, and the faulting rep string instructions.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
P=$B/tests/programs
tmp=/tmp/programs
mkdir -p $tmp
# run_checksum walks a 1 MB buffer over and over: millions of traces, which the interpreter
# acquires and decodes anew each time; it runs in the translated pass only. The programs of
# floating-point flags, x87 images, aliases and invalid operations, of stores across a page
# boundary, of stores into the running block or through another view of its pages
# (libc_smc_alias), of the flags at a fault after a return and libc_rep_fault's registers at
# a rep movs or stos that faults run interpreted too: their cases must come out the same on
# every route.
interpreted=""
for status in $P/run_*.status $P/libc_fpflags.status $P/libc_fpflags_first.status $P/libc_rcp_flags.status \
    $P/libc_store_boundary.status $P/libc_smc_block.status $P/libc_smc_alias.status $P/libc_retflags.status \
    $P/libc_fxam.status \
    $P/libc_x87_*.status $P/libc_rep_fault.status; do
  case $status in
    */run_checksum.status) echo "SKIP: interpreted: run_checksum (millions of traces, each decoded anew)" ;;
    *) interpreted="$interpreted $status" ;;
  esac
done
run_programs $B/tests/zorrun_interp "interpreted: " $interpreted
echo "$fails failure(s)"
[ $fails = 0 ]
