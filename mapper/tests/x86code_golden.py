#!/usr/bin/env python3
"""The AArch64 code of single x86 instructions, as objdump reads it.

x86code_golden.py TABLE --tool QBARM_CODEQUALITY --qemu QEMU --as AS --objcopy OBJCOPY
                  --nm NM --objdump AARCH64_OBJDUMP

The table's instructions are assembled with the host assembler, each is translated alone
by the cross tool (run under qemu-user) and its main code is disassembled; the words of
the instruction itself are marked '*', the rest is the trace's closing jump, exit stubs
and literals. tests/tools/golden compares the output with golden/x86code.txt.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def assemble(lines, a, work):
    src = os.path.join(work, "insns.s")
    with open(src, "w") as f:
        f.write(".intel_syntax noprefix\n.text\n")
        for i, line in enumerate(lines):
            f.write(f"zt_insn{i}:\n  {line}\n")
        f.write("zt_insn_end:\n")
    obj, binf = os.path.join(work, "insns.o"), os.path.join(work, "insns.bin")
    run([a.as_, "--64", "-o", obj, src])
    run([a.objcopy, "-O", "binary", "-j", ".text", obj, binf])
    addr = {}
    for line in run([a.nm, obj]).splitlines():
        m = re.match(r"([0-9a-f]+) \w zt_insn(\d+|_end)$", line)
        if m:
            addr[m.group(2)] = int(m.group(1), 16)
    code = open(binf, "rb").read()
    ends = [addr[str(i + 1)] if i + 1 < len(lines) else addr["_end"] for i in range(len(lines))]
    return [code[addr[str(i)]:ends[i]] for i in range(len(lines))]


def disassemble(words, a, work):
    binf = os.path.join(work, "arm.bin")
    with open(binf, "wb") as f:
        for w in words:
            f.write(w.to_bytes(4, "little"))
    text = [""] * len(words)
    for line in run([a.objdump, "-D", "-b", "binary", "-maarch64", binf]).splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t[0-9a-f]{8} \t(.*)$", line)
        if not m or int(m.group(1), 16) % 4:
            continue
        body = re.sub(r"\s*//.*$", "", m.group(2)).replace("\t", " ")
        text[int(m.group(1), 16) // 4] = re.sub(" +", " ", body).strip()
    return text


def main():
    p = argparse.ArgumentParser()
    p.add_argument("table")
    p.add_argument("--tool", required=True)
    p.add_argument("--qemu", required=True)
    p.add_argument("--as", dest="as_", default="as")
    p.add_argument("--objcopy", default="objcopy")
    p.add_argument("--nm", default="nm")
    p.add_argument("--objdump", default="aarch64-linux-gnu-objdump")
    a = p.parse_args()
    lines = [l.strip() for l in open(a.table) if l.strip() and not l.lstrip().startswith("#")]
    with tempfile.TemporaryDirectory() as work:
        encodings = assemble(lines, a, work)
        listfile = os.path.join(work, "insns.txt")
        with open(listfile, "w") as f:
            for line, enc in zip(lines, encodings):
                f.write(f"{enc.hex()}\t{line}\n")
        out = run([a.qemu, "-cpu", "max", a.tool, "--insns", listfile])
        records, words = [], []
        for line in out.splitlines():
            if line.startswith("=== "):
                records.append([line[4:], [], None])
            elif m := re.match(r"  ([0-9a-f]{4}) ([* ]) ([0-9a-f]{8})$", line):
                records[-1][1].append((m.group(1), m.group(2), len(words)))
                words.append(int(m.group(3), 16))
            elif records:
                records[-1][2] = line.strip()
        # One translation at a time, so that branch targets read as offsets in its own code.
        text = [None] * len(words)
        for _, code, _ in records:
            if code:
                first = code[0][2]
                text[first:first + len(code)] = disassemble(words[first:first + len(code)], a, work)
    for (name, code, status), enc in zip(records, encodings):
        own = sum(1 for c in code if c[1] == "*")
        print(f"=== {name}    [{enc.hex(' ')}]")
        if status:
            print(f"  {status}")
            continue
        print(f"  {own} instructions ({len(code)} with the trace's exit)")
        for offset, mark, i in code:
            print(f"  {offset} {mark} {words[i]:08x}  {text[i]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
