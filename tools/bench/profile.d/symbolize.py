#!/usr/bin/env python3
"""symbolize.py ZORRUN COUNTS [TOP]: the instructions a profile run executed per function of
zorrun (from tbcount's per-block counts and zorrun's symbols), largest first, after one line
of totals: the runtime's own code, the translated code (zorrun's data, where the translation
cache lies), the kernel and everything else in the VM."""
import bisect
import collections
import subprocess
import sys

binary, counts = sys.argv[1], sys.argv[2]
top = int(sys.argv[3]) if len(sys.argv) > 3 else 40
symbols, text_end = [], 0
for line in subprocess.run(['aarch64-linux-gnu-nm', '-n', '-C', binary], capture_output=True,
                           text=True, check=True).stdout.splitlines():
    fields = line.split(' ', 2)
    if len(fields) == 3 and fields[1] in 'tTwW':
        symbols.append((int(fields[0], 16), fields[2]))
    if len(fields) == 3 and fields[2] in ('_etext', 'etext', '__etext'):
        text_end = int(fields[0], 16)
if not text_end:  # no end marker: the data segment's start bounds the text
    for line in subprocess.run(['aarch64-linux-gnu-readelf', '-lW', binary], capture_output=True,
                               text=True, check=True).stdout.splitlines():
        fields = line.split()
        if fields[:1] == ['LOAD'] and 'E' in fields[6:8] and not text_end:
            text_end = int(fields[2], 16) + int(fields[5], 16)
starts = [a for a, _ in symbols]
per_function, totals = collections.Counter(), collections.Counter()
for line in open(counts):
    fields = line.split()
    if fields[0] in ('kernel', 'other'):
        totals[fields[0]] = int(fields[1])
        continue
    pc, insns, times = int(fields[0], 16), int(fields[1]), int(fields[2])
    if pc >= text_end:
        totals['translated'] += insns * times
        continue
    i = bisect.bisect_right(starts, pc) - 1
    per_function[symbols[i][1] if i >= 0 else '?'] += insns * times
    totals['runtime'] += insns * times
print('runtime %d  translated code %d  kernel (whole boot) %d  other %d' %
      (totals['runtime'], totals['translated'], totals['kernel'], totals['other']))
for name, n in per_function.most_common(top):
    print('%12d %5.1f%%  %s' % (n, 100.0 * n / max(totals['runtime'], 1), name[:120]))
