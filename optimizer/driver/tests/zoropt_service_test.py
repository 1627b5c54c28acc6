#!/usr/bin/env python3
"""zoropt's two modes under qemu-user: QEMU ZOROPT ZOROPT_DEV.

The service loop is driven through a socket pair, as the runtime drives it: requests in,
three-block replies out, and the process status when the runtime's end closes. Batch mode
runs over small `.rgn` files written here. Which regions were compiled, and under which
number, shows in zoropt_dev's --verbose lines "Region N compiled." / "Region N not
compiled: ..." and in the cut's "Cut region ..._N_region" line."""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile

qemu, zoropt, zoropt_dev, nm = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

PAYLOAD_BUFFER = 125440
MAX_NAME = 4096
STATS = ["guest_opers_num", "leaexpr_sc2lsl_num", "leaexpr_sc2lsl_opers", "cse_before_opers_num",
         "cse_deleted_opers_num", "cse_changed_to_move_num", "cse_hard_analysis_num",
         "movcc_before_opers_num", "movcc_deleted_opers_num", "movcc_sink_num", "memp_ldr", "memp_str",
         "memp_ldria", "memp_strdb", "armral_spillfill", "gencode_armir_opers_num"]

failures = 0
checks = 0


def check(name, ok, detail=""):
    global failures, checks
    checks += 1
    if not ok:
        failures += 1
        print("FAIL %s%s" % (name, ("\n  " + detail.replace("\n", "\n  ")) if detail else ""))


def symbols(program):
    """name -> (value, size) of the program's sized symbols, by the cross nm."""
    table = {}
    out = subprocess.run([nm, "-S", "--defined-only", program], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table.setdefault(parts[3], (int(parts[0], 16), int(parts[1], 16)))
    return table


FRAME = re.compile(r"^    (0x[0-9a-f]+)(?:: <(.*)\+(0x[0-9a-f]+)>)?$")


def backtrace_problem(err, program, must_name):
    """Why the fatal path's backtrace in err is not annotated from the program's own symbols,
    or None: the header without an unavailability note, frames down to the walk's end, every
    frame a sized symbol holds named as nm names it, and the functions of must_name (parts of
    symbol names) among the names."""
    head = err.find("\nBacktrace: ")
    if head < 0:
        return "no backtrace"
    lines = err[head + 1:].splitlines()
    if lines[0] != "Backtrace: ":
        return "header %r" % lines[0]
    table = symbols(program)
    names = []
    for line in lines[1:]:
        if line.startswith("  Backtrace end ("):
            break
        m = FRAME.match(line)
        if not m:
            return "frame line %r" % line
        address = int(m.group(1), 16)
        # The frame is the function that holds the call, just before the return address.
        held = [n for n, (v, size) in table.items() if v < address <= v + size]
        if m.group(2) is None:
            if held:
                return "bare frame 0x%x, which %s holds" % (address, held[0])
            continue
        name, off = m.group(2), int(m.group(3), 16)
        value, size = table.get(name, (None, 0))
        if value is None or value + off != address or not 0 < off <= size:
            return "frame %r: nm gives %s" % (line, table.get(name))
        names.append(name)
    else:
        return "no end line"
    missing = [want for want in must_name if not any(want in n for n in names)]
    return "no frame of %s among %s" % (missing, names) if missing else None


# ---- Region descriptors ---------------------------------------------------------------------

def descriptor(blocks, magic=b"RGN.", fmt=1):
    """blocks: (first address, code bytes, flags) each."""
    body = b"".join(struct.pack("<QQI", a, a + len(c) - 1, f) + c for a, c, f in blocks)
    return magic + struct.pack("<III", fmt, len(blocks), sum(len(c) for _, c, _ in blocks)) + body


# nop; add eax, 1; jne back to the add; ret: two ranges, split at the jump's target.
LOOP = bytes([0x90, 0x83, 0xC0, 0x01, 0x75, 0xFB, 0xC3])


def region(addr):
    return descriptor([(addr, LOOP, 1)])


def request(payload, number=0, name=b"", flags=1, payload_length=None):
    n = len(payload) if payload_length is None else payload_length
    return struct.pack("<IIII", n, flags, number, len(name)) + name + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_reply(sock):
    """The three blocks, or None when the stream ends first."""
    blocks = []
    for _ in range(3):
        head = recv_exact(sock, 4)
        if head is None:
            return None
        (n,) = struct.unpack("<I", head)
        body = recv_exact(sock, n) if n else b""
        if body is None:
            return None
        blocks.append(body)
    return blocks


def reply_problem(blocks, payload):
    """Why a reply is not a well-formed answer to the region, or None. A refused region
    has three empty blocks; a compiled one an image, 24-byte ranges and a code copy whose
    bytes are the region's, at the ranges' offsets."""
    if blocks is None:
        return "no reply"
    image, ranges, code = blocks
    if image == b"":
        return None if ranges == b"" and code == b"" else "refused with non-empty blocks 2 or 3"
    if len(image) < 0x10048 or len(ranges) % 24:
        return "image of %d bytes, ranges of %d bytes" % (len(image), len(ranges))
    for i in range(0, len(ranges), 24):
        first, last, _, offset = struct.unpack_from("<QQII", ranges, i)
        if offset + last - first + 1 > len(code) or code[offset:offset + last - first + 1] not in payload:
            return "range %d does not match the code copy" % (i // 24)
    return None


class Service:
    """zoropt serving one end of a socket pair."""

    def __init__(self, program):
        self.sock, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        fd = theirs.fileno()
        args = [qemu, "-cpu", "max", program, "--opt_fd", str(fd)] + (["--verbose"] if program == zoropt_dev else [])
        self.proc = subprocess.Popen(args, pass_fds=[fd], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        theirs.close()
        self.sock.settimeout(60)

    def ask(self, payload, **kw):
        self.sock.sendall(request(payload, **kw))
        return read_reply(self.sock)

    def finish(self, close=True):
        if close:
            self.sock.close()
        out, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, out.decode(), err.decode()


def outcomes(err):
    """[(number, compiled?)] of the --verbose outcome lines, in order."""
    return [(int(m.group(1)), m.group(2) == "compiled.")
            for m in re.finditer(r"^Region (\d+) (compiled\.|not compiled: .*)$", err, re.M)]


def cut_numbers(err):
    return [int(n) for n in re.findall(r"^Cut region [0-9a-f]{16}_(\d+)_region \.\.\.$", err, re.M)]


def refusal(err, number):
    m = re.search(r"^Region %d not compiled: (.*)$" % number, err, re.M)
    return m.group(1) if m else None


# ---- Service loop -----------------------------------------------------------------------------

# Numbering: 0 asks zoropt to number the region; a number the runtime gives moves the
# running number too. Name length 0 and a named request are both answered.
s = Service(zoropt_dev)
asked = [(0, b""), (0, b"/usr/bin/prog"), (10, b""), (0, b"")]
for i, (number, name) in enumerate(asked):
    payload = region(0x401000 + 0x100 * i)
    why = reply_problem(s.ask(payload, number=number, name=name), payload)
    check("service: request %d (number %d, name %r) answered" % (i, number, name), why is None, why or "")
rc, out, err = s.finish()
check("service: the runtime's close ends zoropt with status 0", rc == 0 and out == "", "status %d, stdout %r" % (rc, out))
check("service: numbers 1, 2, 10, 11", [n for n, _ in outcomes(err)] == [1, 2, 10, 11] and
      cut_numbers(err) == [1, 2, 10, 11], err)

# Requests the loop does not take in are read whole and answered as refused; the stream
# stays in step, so the next request is served under the next number. The largest payload
# and name the loop takes are taken.
big = descriptor([(0x500000, b"\x90" * (PAYLOAD_BUFFER - 16 - 20), 1)])
assert len(big) == PAYLOAD_BUFFER
CASES = [
    # (what, payload, name, refusal the verbose line gives)
    ("payload of the buffer's size", big, b"", "Region code does not fit the code copy."),
    ("payload one byte over the buffer", big + b"\x90", b"", "Region descriptor larger than the request buffer."),
    ("name of the longest path", region(0x402000), b"/" * MAX_NAME, None),
    ("name one byte longer", region(0x403000), b"/" * (MAX_NAME + 1), "Executable path longer than any path."),
    ("payload shorter than its header", b"RGN.\x01\x00\x00\x00", b"", "Region descriptor shorter than its header."),
    ("descriptor ending inside a block", region(0x404000)[:-3], b"", "Block bytes run past the region descriptor."),
    ("magic not examined", region(0x405000)[4:].rjust(len(region(0x405000)), b"X"), b"", None),
]
s = Service(zoropt_dev)
for i, (what, payload, name, _) in enumerate(CASES):
    blocks = s.ask(payload, name=name)
    why = reply_problem(blocks, payload)
    check("service: %s answered" % what, why is None, why or "")
    follow = region(0x600000 + 0x100 * i)
    why = reply_problem(s.ask(follow), follow)
    check("service: request after %s answered" % what, why is None, why or "")
rc, out, err = s.finish()
check("service: status 0 after the odd requests", rc == 0, "status %d\n%s" % (rc, err))
check("service: odd requests keep their numbers", [n for n, _ in outcomes(err)] == list(range(1, 2 * len(CASES) + 1)), err)
for i, (what, _, _, reason) in enumerate(CASES):
    got = refusal(err, 2 * i + 1)
    if reason is not None:
        check("service: %s refused as %r" % (what, reason), got == reason, "got %r" % got)
    else:
        check("service: %s cut" % what, 2 * i + 1 in cut_numbers(err), err)

# A payload length of 0 reads nothing and so meets the end of the stream: status 0.
s = Service(zoropt)
s.sock.sendall(request(b""))
rc, out, err = s.finish(close=False)
check("service: payload length 0 ends with status 0", (rc, out, err) == (0, "", ""), "%d %r %r" % (rc, out, err))

# A descriptor of another format is fatal, and nothing is answered.
s = Service(zoropt)
s.sock.sendall(request(descriptor([(0x401000, LOOP, 1)], fmt=2)))
blocks = read_reply(s.sock)
rc, out, err = s.finish()
check("service: format 2 is fatal without a reply", blocks is None and rc == 1 and
      "Unknown raw region descriptor format.\n" in err and "zor_Error at" in err, "%d %r" % (rc, err))
# The fatal path names its frames from zoropt's own symbol table, as the runtime does.
why = backtrace_problem(err, zoropt, ["zor_OptCutRawRegion", "zor_OptServe", "zor_Main"])
check("service: the fatal stop's backtrace names zoropt's functions", why is None, "%s\n%s" % (why, err))

# The runtime gone before the reply: the write fails with EPIPE, not SIGPIPE, and zoropt
# ends with status 0 and says nothing. The request stays readable after the close.
s = Service(zoropt)
s.sock.sendall(request(region(0x401000)))
s.sock.close()
rc, out, err = s.finish(close=False)
check("service: EPIPE while replying ends with status 0 and no message", (rc, out, err) == (0, "", ""),
      "%d %r %r" % (rc, out, err))

# The runtime gone in the middle of a request: the end of the stream ends zoropt quietly.
s = Service(zoropt)
s.sock.sendall(request(region(0x401000))[:30])
rc, out, err = s.finish()
check("service: end of stream inside a request ends with status 0", (rc, out, err) == (0, "", ""),
      "%d %r %r" % (rc, out, err))


# ---- Batch mode -------------------------------------------------------------------------------

def batch(data, *options, program=None):
    with tempfile.NamedTemporaryFile(suffix=".rgn", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        p = subprocess.run([qemu, "-cpu", "max", program or zoropt_dev, "-r", path] + list(options),
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr.replace(path, "FILE")
    finally:
        os.unlink(path)


def stats_lines(out):
    return re.findall(r"^\(STAT\) (\w+)=(\d+)$", out, re.M)


five = b"".join(region(0x401000 + 0x1000 * i) for i in range(5))
three = five[:3 * len(region(0))]

BATCH = [
    # (what, file, options, regions compiled, regions cut)
    ("every region in file order", three, [], [1, 2, 3], [1, 2, 3]),
    ("xlist 2 keeps the numbers 1 and 3", three, ["--opt_rgn_xlist=2"], [1, 3], [1, 2, 3]),
    ("list of a range and a number", five, ["--opt_rgn_list=2-3,5"], [2, 3, 5], [1, 2, 3, 4, 5]),
    ("a region in both lists is skipped", five, ["--opt_rgn_list=1-3", "--opt_rgn_xlist=2"], [1, 3], [1, 2, 3, 4, 5]),
    ("a region the cut refuses", three[:len(region(0))] + descriptor([(0x402000, b"\x90" * 200000, 1)]) + three[len(region(0)):2 * len(region(0))],
     [], [1, 2, 3], [1, 2, 3]),
]
for what, data, options, compiled, cut in BATCH:
    rc, out, err = batch(data, "--verbose", *options)
    got = [n for n, _ in outcomes(err)]
    check("batch: %s" % what, rc == 0 and out == "" and got == compiled and cut_numbers(err) == cut,
          "status %d, compiled %s, cut %s\n%s" % (rc, got, cut_numbers(err), err))

# The counters: 16 lines in their order with "stats" anywhere in --true=, none without it;
# an empty file compiles nothing and prints them all as 0.
rc, out, err = batch(b"", "--true=qg2vreg,stats")
check("batch: empty file prints 16 zero counters", rc == 0 and err == "" and
      stats_lines(out) == [(n, "0") for n in STATS] and len(out.splitlines()) == 16, "%d %r %r" % (rc, out, err))
rc, out, err = batch(three, "--true=stats,")
check("batch: counters after compiling", rc == 0 and [n for n, _ in stats_lines(out)] == STATS and
      len(out.splitlines()) == 16, "%d %r %r" % (rc, out, err))
rc, out, err = batch(three, "--true=statistics")
check("batch: no counters without stats", rc == 0 and out == "", "%d %r" % (rc, out))

# A record cut short at the end of the file stops the batch there with a message; the
# regions before it are compiled, and nothing is cut from the missing bytes. The counters
# still end the run.
one = region(0x401000)
for what, tail in [("inside the code bytes", one[:-1]), ("inside the block record", one[:20]),
                   ("inside the counts", one[:12]), ("inside the magic", one[:3])]:
    rc, out, err = batch(one + tail, "--verbose", "--true=stats")
    check("batch: record cut short %s" % what, rc == 0 and [n for n, _ in outcomes(err)] == [1] and
          cut_numbers(err) == [1] and
          "Region file FILE ends inside region 2; the regions from there on are not compiled.\n" in err and
          len(stats_lines(out)) == 16, "%d %r\n%s" % (rc, out, err))
# A block count that would take more than the file holds is a cut-short record too, not an
# arena request.
huge = b"RGN." + struct.pack("<III", 1, 0x10000000, 0)
rc, out, err = batch(one + huge, "--verbose")
check("batch: absurd block count", rc == 0 and "ends inside region 2" in err, "%d\n%s" % (rc, err))

# Errors of the file itself are fatal.
rc, out, err = batch(one + descriptor([(0x402000, LOOP, 1)], fmt=3), "--verbose")
check("batch: format 3 is fatal after the regions before it", rc == 1 and
      [n for n, _ in outcomes(err)] == [1] and "Unknown raw region descriptor format.\n" in err, "%d\n%s" % (rc, err))
p = subprocess.run([qemu, "-cpu", "max", zoropt_dev, "-r", "/nonexistent/x.rgn"], capture_output=True, text=True, timeout=60)
check("batch: missing file", p.returncode == 1 and "Can't open file: /nonexistent/x.rgn\n" in p.stderr, p.stderr)
why = backtrace_problem(p.stderr, zoropt_dev, ["zor_OptRunBatch", "zor_Main"])
check("batch: the fatal stop's backtrace names zoropt_dev's functions", why is None, "%s\n%s" % (why, p.stderr))

# zoropt_dev takes the dumps' options with batch mode; the dump directories are made.
with tempfile.TemporaryDirectory() as tmp:
    rc, out, err = batch(b"", "-d", tmp + "/d", "--bb=401000,0", "--opt_dump", tmp + "/od",
                         "--opt_dump_rgn_list=1-2", "--opt_dump_phase_list=cse,dce", "-od", tmp + "/od2")
    check("batch: zoropt_dev takes the dump options", rc == 0 and (out, err) == ("", "") and
          all(os.path.isdir(tmp + d) for d in ["/d", "/od2"]), "%d %r %r" % (rc, out, err))

# The product build refuses -r: batch mode is for the test build only.
rc, out, err = batch(three, program=zoropt)
check("batch: product zoropt refuses -r", rc == 1 and err == "Unknown external option: -r\n", "%d %r" % (rc, err))

print("%d checks, %d failed" % (checks, failures))
sys.exit(1 if failures else 0)
