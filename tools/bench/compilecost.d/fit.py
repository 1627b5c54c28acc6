#!/usr/bin/env python3
"""fit.py COSTS: the report of tools/bench/compilecost from zoropt_dev's "(COST)" lines (each
"cost FILE region=N compiled=0|1 bytes=B insns=I total=T cut=C STAGE=T ..."): per file the
regions and their mean cost (with a digest of the code made, to compare two builds), then over the compiled regions of all files each phase's share
and a least-squares fit of its cost per region as FIXED + PER_BYTE * guest bytes."""
import collections
import hashlib
import sys

rows = []
for line in open(sys.argv[1]):
    fields = line.split()
    if len(fields) < 3 or fields[0] != 'cost':
        continue
    r = {'file': fields[1], 'phases': collections.OrderedDict()}
    for f in fields[2:]:
        k, v = f.split('=', 1)
        if k in ('region', 'compiled', 'bytes', 'insns', 'total'):
            r[k] = int(v)
        elif k == 'image':
            r[k] = v
        else:
            r['phases'][k] = int(v)
    rows.append(r)
if not rows:
    sys.exit('compilecost: no region was compiled (no cost lines)')


def fit(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    return my - b * mx, b


print('%-12s %7s %8s %9s %8s %12s %11s %9s %9s  %s' % ('file', 'regions', 'compiled', 'bytes', 'insns', 'instructions',
                                                       'per region', 'per byte', 'per insn', 'code digest'))
files = list(collections.OrderedDict.fromkeys(r['file'] for r in rows))
for name in files + ['all']:
    rs = [r for r in rows if name in ('all', r['file'])]
    c = [r for r in rs if r['compiled']]
    total = sum(r['total'] for r in rs)
    by, ins = sum(r['bytes'] for r in c), sum(r['insns'] for r in c)
    ctotal = sum(r['total'] for r in c)
    digest = hashlib.sha256(' '.join(r.get('image', '-') for r in rs).encode()).hexdigest()[:12]
    print('%-12s %7d %8d %9d %8d %12d %11.0f %9.0f %9.0f  %s' % (
        name, len(rs), len(c), by, ins, total, ctotal / max(len(c), 1), ctotal / max(by, 1), ctotal / max(ins, 1),
        digest))

c = [r for r in rows if r['compiled']]
if len(c) < 2:
    sys.exit(0)
xs = [r['bytes'] for r in c]
print('\nper phase over the %d compiled regions (%d to %d guest bytes): fit FIXED + PER_BYTE * bytes' %
      (len(c), min(xs), max(xs)))
print('%-13s %13s %6s %11s %9s' % ('phase', 'instructions', 'share', 'fixed', 'per byte'))
grand = sum(r['total'] for r in c)
phases = list(collections.OrderedDict.fromkeys(p for r in c for p in r['phases']))
for p in phases + ['total']:
    ys = [r['total'] if p == 'total' else r['phases'].get(p, 0) for r in c]
    a, b = fit(xs, ys)
    print('%-13s %13d %5.1f%% %11.0f %9.1f' % (p, sum(ys), 100.0 * sum(ys) / max(grand, 1), a, b))
