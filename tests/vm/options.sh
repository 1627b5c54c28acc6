# The real zorrun's command line in the AArch64 VM: the short help byte for byte, an
# unknown option, and a fatal error with the standard report and backtrace.
fails=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; fails=$((fails + 1)); }
B=$ZOR_BUILD
cd /tmp

$B/zorrun --help > help.out 2> help.err; rc=$?
[ $rc = 1 ] && pass "--help exits with status 1" || fail "--help exit status $rc"
sed 's/^Usage: [^ ]*/Usage: zorrun/' help.out > help.norm
if cmp -s help.norm $B/tests/short_help.golden && [ ! -s help.err ]; then pass "--help text"; else
  fail "--help text"; diff help.norm $B/tests/short_help.golden; fi
head -n 1 help.out | grep -q "^Usage: $B/zorrun \[compiler_options\] -- <guest_executable> \[guest_executable_options\]$" \
  && pass "usage line names the program" || fail "usage line"

$B/zorrun --bogus -- /bin/true > bad.out 2> bad.err; rc=$?
[ $rc = 1 ] && pass "unknown option exits with status 1" || fail "unknown option exit status $rc"
printf 'Unknown external option: --bogus\n' > bad.want
cmp -s bad.err bad.want && [ ! -s bad.out ] && pass "unknown option message" || { fail "unknown option message"; cat bad.out bad.err; }

$B/zorrun --verbose -- /bin/true > v.out 2> v.err; rc=$?
[ $rc = 1 ] && grep -qx 'Unknown external option: --verbose' v.err && pass "non-external option refused" || fail "non-external option"

# A fatal error from the parser: the message, the pid line, the backtrace, status 1.
$B/zorrun --fd-limit 12abc -- /bin/true > f.out 2> f.err; rc=$?
[ $rc = 1 ] && pass "fatal error exits with status 1" || fail "fatal error exit status $rc"
line() { sed -n "${1}p" f.err; }
[ "$(line 1)" = "" ] && [ "$(line 2)" = 'ZOR: assertion "is_integer" failed.' ] \
  && [ "$(line 3)" = "Argument for option --fd-limit is not integer." ] && [ "$(line 4)" = "" ] \
  && pass "fatal message" || { fail "fatal message"; cat f.err; }
line 5 | grep -q '^\[Pid [0-9][0-9]*\] zor_Error at option_parser:258$' && pass "pid line" || { fail "pid line"; cat f.err; }
[ "$(line 6)" = "" ] && line 7 | grep -q '^Backtrace: ' && pass "backtrace header" || fail "backtrace header"
frames=$(grep -c '^    0x800800[0-9a-f]*: <[^>]*+0x[0-9a-f]*>$' f.err)
[ "$frames" -ge 3 ] && pass "named backtrace frames in zorrun's code ($frames)" || { fail "backtrace frames"; cat f.err; }
tail -n 1 f.err | grep -q '^  Backtrace end (' && pass "backtrace end line" || fail "backtrace end line"

echo "$fails failure(s)"
[ $fails = 0 ]
