# The locked instructions and the atomic routines hammered by eight threads inside the VM
# (a real kernel's preemption interleaving them; LSE available): exact totals on both
# atomic routes. Then misaligned locked instructions through the real dispatcher: the
# kernel's alignment fault on the inline atomic sends each through the interpreter.
B=$ZOR_BUILD
$B/mapper/tests/qbarm_memory_atomic_exec_test --gtest_filter='AtomicExec.Threads*'; rc=$?
echo "atomic exec test exit status $rc"
$B/msem/tests/msem_test --gtest_filter='AtomicRoutines.*'; rc2=$?
echo "atomic routine test exit status $rc2"
$B/cache/tests/zor_driver_test --gtest_filter='Driver.*Misaligned*'; rc3=$?
echo "misaligned locked instructions test exit status $rc3"
[ $rc = 0 ] && [ $rc2 = 0 ] && [ $rc3 = 0 ]
