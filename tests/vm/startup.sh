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
# A guest program held in its first read: the runtime's own mappings and state after
# start-up, seen from outside.
fifo=/tmp/startup.fifo
rm -f $fifo
mkfifo $fifo
$B/zorrun -- $B/tests/programs/run_echo <$fifo >/tmp/startup.echo 2>&1 &
pid=$!
exec 3>$fifo
# Start-up is done well within this; the guest then waits for its input.
sleep 2
maps=$(cat /proc/$pid/maps)
# The 32 GB reservation of the memory areas, without access.
expect "the memory areas' 32 GB reservation starts at 0x800000000000" '^800000000000-[0-9a-f]* ---p ' "$maps"
expect "the memory areas' 32 GB reservation ends at 0x800800000000" '^[0-9a-f]*-800800000000 ' "$maps"
# The 128 MB code cache in the runtime's data, readable, writable and executable.
cache=""
while read -r range perms rest; do
  [ "$perms" = rwxp ] || continue
  start=${range%-*} end=${range#*-}
  [ $((0x$end - 0x$start)) -ge 134217728 ] && cache=$range
done <<EOF
$maps
EOF
[ -n "$cache" ] && pass "a code cache of 128 MB is readable, writable and executable ($cache)" || { fail "no rwx mapping of 128 MB"; printf '%s\n' "$maps"; }
pers=$(cat /proc/$pid/personality)
[ $(( 0x$pers & 0x400000 )) = 0 ] && pass "READ_IMPLIES_EXEC is clear ($pers)" || fail "personality $pers"
rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$pid/status)
case $rss in
  ''|*[!0-9]*) fail "zorrun resident set ($rss)" ;;
  *) pass "zorrun resident set after start-up, the guest in its first read: $rss KB" ;;
esac
echo "through standard input" >&3
exec 3>&-
wait $pid
rc=$?
[ $rc = 0 ] && pass "the guest exits with status 0" || fail "guest exit status $rc"
expect "standard input passes through" '^through standard input$' "$(cat /tmp/startup.echo)"

out=$($B/tests/crt_probe a b 2>&1)
expect "start-up probe at the shipped address" '^crt probe: ok$' "$out"
out=$(env -i $B/tests/crt_probe --expect-empty-env 2>&1)
expect "start-up probe with an empty environment" '^crt probe: ok$' "$out"

# binfmt_misc with flag O: the kernel opens the x86-64 program and passes its descriptor.
reg=/proc/sys/fs/binfmt_misc/register
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# (zorrun's own binfmt_misc launch is shown by the batch "exec".)
echo ":zor-probe:M::$magic:$mask:$B/tests/crt_probe:O" > $reg || fail "binfmt_misc registration of the probe"
out=$($B/tests/guest/hello 2>&1)
expect "probe through binfmt_misc reads the program descriptor" '^crt probe: binfmt fd ok$' "$out"
expect "probe through binfmt_misc" '^crt probe: ok$' "$out"
echo -1 > /proc/sys/fs/binfmt_misc/zor-probe

echo "$fails failure(s)"
[ $fails = 0 ]
