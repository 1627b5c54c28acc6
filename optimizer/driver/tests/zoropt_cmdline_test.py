#!/usr/bin/env python3
"""zoropt's command line, case by case: QEMU ZOROPT SHORT_HELP_GOLDEN.

Each case runs the program and compares its exit status and output. A start-up that gets
through the options serves requests on its descriptor: a case that expects service mode on
descriptor N runs once with N at the end of its input (zoropt ends with status 0, silent)
and once with N closed (the first read fails: status 1), which shows the descriptor read is
N. BLESS=1 rewrites the short help golden file from the program's --help."""
import os
import re
import subprocess
import sys

qemu, zoropt, golden = sys.argv[1], sys.argv[2], sys.argv[3]

VERSION = "Region optimizer\nRevision 1773. Build: Release\n"


class service:
    def __init__(self, fd):
        self.fd = fd


def refused(arg):
    return "^Unknown external option: %s\n$" % re.escape(arg)


# Every row the command line must refuse, with an argument where the row takes one.
NOT_EXTERNAL = [
    ["--dev-help"], ["-dh"], ["--verbose"], ["-do"], ["-c"], ["-p"], ["-i", "a.out"],
    ["-j", "blocks.lst"], ["-r", "regions.rgn"], ["-o", "out"], ["-L", "."],
    ["--sync-fpu-mode"], ["--no-neon"], ["--disable-dspm"], ["--disable-ldst-addr-opt"],
    ["-d", "/tmp"], ["--bb=401000"], ["--opt_rgn_list=1"], ["--opt_rgn_xlist=1-3"],
    ["--opt_dump", "/tmp"], ["-od", "/tmp"], ["--opt_dump_rgn_list=1"],
    ["--opt_dump_phase_list=cse"], ["--opt_udf_skip_num", "1"], ["--opt_udf_ident_num", "1"],
    ["--rgnacq_dump_rgn_at_exit", "x.rgn"], ["--rgnacq_dump_rgn", "x.rgn"],
    ["--compile_rgn_at_start", "x.rgn"], ["--interpreter"], ["--emulate-sigfpe"],
    ["--simd-f32-scalar-vfp"], ["--cb"], ["--cpu", "amd"], ["--disable-complex-mmu"],
    ["--enable-complex-mmu"],
    # zorrun's own rows are not zoropt's.
    ["--path-prefix", "/"], ["-f", "prog"],
]

# (arguments, status, regex over stdout, regex over stderr); with no stdout regex the
# second one is matched against both streams together (the parser's own errors).
CASES = [
    ([], 0, "^$", service(0)),
    (["--version"], 1, "^" + re.escape(VERSION) + "$", "^$"),
    (["-v"], 1, "^" + re.escape(VERSION) + "$", "^$"),
    # The launch path of a binfmt_misc start is dropped in second place only.
    (["/dev/fd/3"], 0, "^$", service(0)),
    (["/dev/fd/3", "--opt_fd", "25"], 0, "^$", service(25)),
    (["/dev/fd/3", "--version"], 1, "^" + re.escape(VERSION) + "$", "^$"),
    (["--opt_fd", "5", "/dev/fd/3"], 1, "^$", refused("/dev/fd/3")),
    (["--opt_fd", "/dev/fd/3"], 1, "^$", "Argument for option --opt_fd is not integer"),
    # What the runtime passes when it starts the optimizer is all accepted.
    (["--opt_fd", "9", "--use_opt", "zoropt", "--opt_check", "--cb-storage-path", "/tmp/cb",
      "--true=stats,strong_scm", "--fast-math", "--smo-mode", "all", "--smo-severity", "full"],
     0, "^$", service(9)),
    (["-oc", "--opt_fd", "0x10"], 0, "^$", service(16)),
    # "--" ends the options; what follows is not looked at.
    (["--opt_fd", "40", "--", "-r", "regions.rgn"], 0, "^$", service(40)),
    (["--smo-mode", "strong"], 1, None, "Invalid value for option --smo-mode"),
    (["--opt_fd"], 1, None, "Argument missing for option --opt_fd"),
] + [(args, 1, "^$", refused(args[0])) for args in NOT_EXTERNAL]


def run(args, at_end=None):
    """at_end: a descriptor the program gets open at the end of its input (/dev/null)."""
    def open_at_end():
        if at_end:
            fd = os.open(os.devnull, os.O_RDONLY)
            os.dup2(fd, at_end)
    # The program name the usage line shows is the plain "zoropt", wherever the build is.
    p = subprocess.run([qemu, "-cpu", "max", "-0", "zoropt", zoropt] + args, capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL, preexec_fn=open_at_end, close_fds=not at_end)
    return p.returncode, p.stdout, p.stderr


failures = 0
for args, status, out_re, err_re in CASES:
    if isinstance(err_re, service):
        why = []
        rc, out, err = run(args, at_end=err_re.fd)
        if (rc, out, err) != (0, "", ""):
            why.append("at the end of descriptor %d: status %d, output %r %r" % (err_re.fd, rc, out, err))
        if err_re.fd != 0:
            rc, out, err = run(args)
            if rc != 1 or "Unexpected error on socket read\n" not in err:
                why.append("descriptor %d closed: status %d, stderr %r" % (err_re.fd, rc, err))
        if why:
            failures += 1
            print("zoropt %s: %s" % (" ".join(args), "; ".join(why)))
        continue
    rc, out, err = run(args)
    why = []
    if rc != status:
        why.append("status %d, wanted %d" % (rc, status))
    if out_re is not None and not re.search(out_re, out, re.S):
        why.append("stdout %r does not match %r" % (out, out_re))
    if not re.search(err_re, err if out_re is not None else out + err, re.S):
        why.append("stderr %r does not match %r" % (err, err_re))
    if why:
        failures += 1
        print("zoropt %s: %s" % (" ".join(args), "; ".join(why)))

# The short help: exactly the external rows, as the golden file holds them; -h the same.
for flag in ["--help", "-h"]:
    rc, out, err = run([flag])
    if os.environ.get("BLESS") == "1" and flag == "--help":
        with open(golden, "w") as f:
            f.write(out)
        print("blessed " + golden)
    with open(golden) as f:
        want = f.read()
    if rc != 1 or out != want or err != "":
        failures += 1
        print("zoropt %s: status %d, stderr %r, stdout differs from %s:\n%s" % (flag, rc, err, golden, out))

print("%d cases, %d failed" % (len(CASES) + 2, failures))
sys.exit(1 if failures else 0)
