# The optimizer's start in the AArch64 VM: the binfmt_misc entry for the optimizer's magic
# text, which the VM's start-up registers for build/cross/zoropt as an installation does,
# runs zoropt from a memory file holding the magic, as the runtime starts it (the kernel's
# "/dev/fd/N" argument dropped, --opt_fd read); without the entry the start fails with
# ENOEXEC, which the runtime reads as "no optimizer entry on this host".
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
entry=/proc/sys/fs/binfmt_misc/zoropt-x86_64

if grep -qx enabled $entry && grep -qx "interpreter $B/zoropt" $entry; then
  pass "the entry is registered for $B/zoropt"
else
  fail "the entry is registered for $B/zoropt"; cat $entry
fi

out=$($B/tests/zoropt_launch_probe 2>&1); rc=$?
echo "$out"
[ $rc = 0 ] || fails=$((fails + 1))

echo 0 >$entry
out=$($B/tests/zoropt_launch_probe --no-entry 2>&1); rc=$?
echo "$out"
[ $rc = 0 ] || fails=$((fails + 1))
echo 1 >$entry

echo "$fails failure(s)"
[ $fails = 0 ]
