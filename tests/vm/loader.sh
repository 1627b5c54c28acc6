# The guest program loader in the VM, on the ELF fixtures the build writes: a static
# executable at its own addresses, one without a stack header, a static PIE (each exits with
# 42 when its code runs), and refusals that stop with the loader's message and status 1
# before any guest code runs. (Scripts name their interpreter by its guest path, inside the
# image; the unit tests cover them.)
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
F=$B/lkv/tests/elf_fixtures
runs() {  # runs NAME STATUS TEXT PROGRAM...: exit status and a line containing TEXT
  name=$1 want=$2 text=$3
  shift 3
  out=$($B/zorrun -- "$@" 2>&1); rc=$?
  if [ "$rc" = "$want" ] && { [ -z "$text" ] || printf '%s\n' "$out" | grep -q -F -e "$text"; }; then
    pass "$name"
  else
    fail "$name: status $rc, want $want and '$text'"; printf '%s\n' "$out" | head -5
  fi
}
runs "static executable" 42 "" $F/exec_ok
runs "no PT_GNU_STACK" 42 "" $F/exec_nostack_hdr
runs "static PIE" 42 "" $F/pie_ok
runs "Linux OS ABI" 42 "" $F/osabi_linux
runs "bad magic" 1 "execve() is guaranteed to fail with -8 (ENOEXEC" $F/bad_magic
runs "overlapping segments" 1 "execve() is guaranteed to fail with -22 (EINVAL" $F/loads_overlap
runs "truncated program headers" 1 "execve() is guaranteed to fail with -8" $F/phdrs_truncated
runs "an AArch64 program" 1 "execve() is guaranteed to fail with -8" $F/aarch64
runs "a 32-bit x86 program" 1 "Can't execute foreign arch binary. Set '--foreign-zor-binary' option." $F/i386
runs "a missing program" 1 "execve() is guaranteed to fail with -2 (ENOENT" $F/none
# The path walk and the open core against the reference tree on a real kernel, where runs of
# plain components and plain paths open with one openat2 (qemu-user has none, so the unit
# tier sees only the steps).
if (cd /tmp && $B/lkv/tests/lkv_vfs_test --gtest_filter='VfsWalk.*Reference:VfsWalk.RulesStatedDirectly:VfsResources.NoDescriptorLeaks' > /tmp/vfs.out 2>&1); then
  pass "path walk and opens against the reference"
else
  fail "path walk and opens against the reference"; grep -E "FAIL|Expected|Which|got|want" /tmp/vfs.out | head -20
fi
echo "$fails failure(s)"
[ $fails = 0 ]
