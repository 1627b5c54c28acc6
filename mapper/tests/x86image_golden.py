#!/usr/bin/env python3
"""Runs the x86 image dumper and adds to every code word what objdump reads in it.

Usage: x86image_golden.py QEMU DUMPER OBJDUMP

Lines "  XXXX: WWWWWWWW" of the dumper's output are code words; each run of them (one code
part) goes to objdump and comes back as "  XXXX: WWWWWWWW  <instruction>".
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

WORD = re.compile(r'^  ([0-9a-f]{4}): ([0-9a-f]{8})$')


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    qemu, dumper, objdump = argv[1:]
    out = subprocess.run([qemu, '-cpu', 'max', dumper], check=True, capture_output=True, text=True).stdout
    lines = out.split('\n')
    # Each run of consecutive word lines is one code part, disassembled on its own so that
    # branch targets read as offsets within it.
    runs, current = [], []
    for l in lines:
        m = WORD.match(l)
        if m:
            current.append(int(m.group(2), 16))
        elif current and not l.startswith('  ;'):
            runs.append(current)
            current = []
    if current:
        runs.append(current)
    text = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'words.bin')
        for words in runs:
            with open(path, 'wb') as f:
                f.write(b''.join(struct.pack('<I', w) for w in words))
            dis = subprocess.run([objdump, '-D', '-b', 'binary', '-maarch64', path], check=True,
                                 capture_output=True, text=True).stdout
            by_offset = {}
            for l in dis.split('\n'):
                m = re.match(r'^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$', l)
                if m:
                    by_offset[int(m.group(1), 16)] = ' '.join(m.group(2).split())
            text += [by_offset.get(4 * i, '?') for i in range(len(words))]
    k = 0
    for l in lines:
        if WORD.match(l):
            l = '%s  %s' % (l, text[k])
            k += 1
        sys.stdout.write(l.rstrip() + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
