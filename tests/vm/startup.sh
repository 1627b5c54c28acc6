# Start-up of zorrun in the AArch64 VM: the shipped address, the merged constructor, both
# entry points, and the binfmt_misc launch of an x86-64 program.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
expect() {  # expect NAME PATTERN TEXT: TEXT has a line matching the basic regex PATTERN
  if printf '%s\n' "$3" | grep -q -e "$2"; then pass "$1"; else fail "$1 (no line matching '$2')"; printf '%s\n' "$3"; fi
}
B=$ZOR_BUILD

out=$($B/zorrun --version 2>&1); rc=$?
[ $rc = 1 ] && pass "--version exits with status 1" || fail "--version exit status $rc"
expect "--version banner" '^Dynamic binary translator$' "$out"
expect "--version revision" '^Revision 1773. Build: Release$' "$out"
# Rows shown only by the full help cannot be given on the command line.
out=$($B/zorrun --verbose -- /bin/true 2>&1); rc=$?
[ $rc = 1 ] && pass "a full-help option exits with status 1" || fail "full-help option exit status $rc"
expect "a full-help option is unknown" '^Unknown external option: --verbose$' "$out"
# The runtime's footprint after start-up: the peak resident set of a run that stops there.
rss=$(busybox time -f '%M' $B/zorrun -- /bin/true 2>&1 >/dev/null | tail -n 1)
case $rss in
  ''|*[!0-9]*) fail "zorrun resident set ($rss)" ;;
  *) pass "zorrun resident set after start-up: $rss KB ($((rss / 4)) pages)" ;;
esac

out=$($B/tests/crt_probe a b 2>&1)
expect "start-up probe at the shipped address" '^crt probe: ok$' "$out"
out=$(env -i $B/tests/crt_probe --expect-empty-env 2>&1)
expect "start-up probe with an empty environment" '^crt probe: ok$' "$out"

# binfmt_misc with flag O: the kernel opens the x86-64 program and passes its descriptor.
reg=/proc/sys/fs/binfmt_misc/register
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":zor-x86_64:M::$magic:$mask:$B/zorrun:O" > $reg || fail "binfmt_misc registration"
out=$($B/tests/guest/hello first 2>&1); rc=$?
[ $rc = 0 ] && pass "binfmt launch exits with status 0" || fail "binfmt launch exit status $rc"
expect "binfmt launch reaches zor_MainViaBinfmtMisc" '^zor_MainViaBinfmtMisc reached at 0x800800[0-9a-f]*: argc=3 fd=[0-9][0-9]*$' "$out"
expect "binfmt argv[1] is the program" "^argv\[1\]=$B/tests/guest/hello\$" "$out"
expect "binfmt argv[2]" '^argv\[2\]=first$' "$out"
echo -1 > /proc/sys/fs/binfmt_misc/zor-x86_64

echo ":zor-probe:M::$magic:$mask:$B/tests/crt_probe:O" > $reg || fail "binfmt_misc registration of the probe"
out=$($B/tests/guest/hello 2>&1)
expect "probe through binfmt_misc reads the program descriptor" '^crt probe: binfmt fd ok$' "$out"
expect "probe through binfmt_misc" '^crt probe: ok$' "$out"
echo -1 > /proc/sys/fs/binfmt_misc/zor-probe

echo "$fails failure(s)"
[ $fails = 0 ]
