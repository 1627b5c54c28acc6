#!/usr/bin/env python3
"""hot.py DIR [--lines FUNCTION] [--top N] [--against DIR2]: where the instructions of a
`profile --keep DIR` run go, in finer grain than the profile's report.

  hot.py DIR                     every function's own instructions (the blocks executed in it,
                                 inlined code included) per translation (a call of
                                 TranslateTrace, with --calls) or in all;
  hot.py DIR --lines FUNCTION    the function's instructions by source line of the innermost
                                 inlined frame (from the runtime's line tables), the costly
                                 lines first;
  hot.py DIR --against DIR2      both runs' figures side by side, the largest differences
                                 first: DIR is the before, DIR2 the after.

FUNCTION is the start of a demangled name ("qbarm_MapBlock", "rgnacq_ProbeFlags"). Counting,
not sampling, as the profile is: a figure repeats from run to run of the same build and input."""
import argparse
import bisect
import collections
import subprocess


class Run:
    def __init__(self, top):
        self.binary = top + '/zorrun'
        self.symbols = []
        nm = subprocess.run(['aarch64-linux-gnu-nm', '-n', '-C', self.binary], capture_output=True, text=True,
                            check=True).stdout
        for line in nm.splitlines():
            f = line.split(' ', 2)
            if len(f) == 3 and f[1] in 'tTwW':
                self.symbols.append((int(f[0], 16), f[2]))
        self.starts = [a for a, _ in self.symbols]
        # The translated code lies past the end of the runtime's text, in its data.
        self.text_end = 0
        for line in subprocess.run(['aarch64-linux-gnu-readelf', '-lW', self.binary], capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            f = line.split()
            if f and f[0] == 'LOAD' and 'E' in f[6:8] and self.text_end == 0:
                self.text_end = int(f[2], 16) + int(f[5], 16)
        # Executions per instruction address.
        self.pcs = collections.Counter()
        for line in open(top + '/counts'):
            f = line.split()
            if f[0] in ('kernel', 'other'):
                continue
            pc, n, times = int(f[0], 16), int(f[1]), int(f[2])
            for k in range(n):
                self.pcs[pc + 4 * k] += times
        self.own = collections.Counter()
        for pc, times in self.pcs.items():
            self.own[self.name_of(pc)] += times
        self.translations = 0
        try:
            for line in open(top + '/calls'):
                f = line.split()
                if f[0] == 'fn' and self.name_of(int(f[1], 16)) == 'TranslateTrace':
                    self.translations += int(f[2])
        except FileNotFoundError:
            pass

    def name_of(self, pc):
        if pc >= self.text_end:
            return '(translated code)'
        i = bisect.bisect_right(self.starts, pc) - 1
        return self.symbols[i][1] if i >= 0 else '?'

    def per(self, v):
        return v / self.translations if self.translations else v

    def lines(self, prefix):
        pcs = [pc for pc in self.pcs if self.name_of(pc).startswith(prefix)]
        out = subprocess.run(['aarch64-linux-gnu-addr2line', '-e', self.binary, '-a', '-i', '-f', '-C'],
                             input=''.join('%x\n' % pc for pc in pcs), capture_output=True, text=True,
                             check=True).stdout.splitlines()
        # -a starts each address's answer; with -i the innermost frame comes first.
        where, at, i = {}, None, 0
        while i < len(out):
            if out[i].startswith('0x'):
                at = int(out[i], 16)
                i += 1
                continue
            if at not in where and i + 1 < len(out):
                where[at] = '%s %s' % (out[i + 1].split('/')[-1].split(' ')[0], out[i][:60])
            i += 2
        by = collections.Counter()
        for pc in pcs:
            by[where.get(pc, '?')] += self.pcs[pc]
        return by, sum(self.pcs[pc] for pc in pcs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('dir')
    ap.add_argument('--lines')
    ap.add_argument('--top', type=int, default=40)
    ap.add_argument('--against')
    a = ap.parse_args()
    run = Run(a.dir)
    unit = 'per translation' if run.translations else 'in all'
    if a.lines:
        by, total = run.lines(a.lines)
        print('%s: %d instructions, %.1f %s' % (a.lines, total, run.per(total), unit))
        for where, v in by.most_common(a.top):
            print('%12d %9.1f %5.1f%%  %s' % (v, run.per(v), 100.0 * v / max(total, 1), where))
        return
    if a.against:
        after = Run(a.against)
        names = set(run.own) | set(after.own)
        print('translations %d / %d; own instructions %s, before / after / difference' %
              (run.translations, after.translations, unit))
        for n in sorted(names, key=lambda n: -abs(after.per(after.own[n]) - run.per(run.own[n])))[:a.top]:
            b, c = run.per(run.own[n]), after.per(after.own[n])
            print('%10.1f %10.1f %9.1f  %s' % (b, c, c - b, n[:100]))
        return
    print('translations %d; own instructions %s' % (run.translations, unit))
    for n, v in run.own.most_common(a.top):
        print('%12d %10.1f  %s' % (v, run.per(v), n[:100]))


main()
