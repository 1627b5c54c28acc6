# Per-thread blocks of threads created with the raw clone under the flag combinations
# qemu-user refuses; the probe prints a PASS or FAIL line per check.
B=$ZOR_BUILD
$B/mman/tests/mman_hoststack_probe; rc=$?
echo "probe exit status $rc"
[ $rc = 0 ]
