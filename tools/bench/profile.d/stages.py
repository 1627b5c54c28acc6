#!/usr/bin/env python3
"""stages.py DIR: what one translation of the block translator costs, split by stage, from the
files a `profile --calls --keep DIR` run left (zorrun, counts, calls). Each stage is the
inclusive figure (the kernel's work on its behalf included) of the functions that run it, per
translation (a call of TranslateTrace) and per guest instruction translated (a handler call of
the front end's trace loop: an indirect call in qfx86_TraceToQir, counted from the blocks'
execution counts; the interpreter's first-run blocks, which go through the front end too, are
taken off in proportion to the calls). Flag probes and block decoding also count the
interpreter's first-run acquisitions, which have no probes and decode one block each.
Linking happens later, when an exit is first taken: it is shown per translation, apart."""
import bisect
import collections
import re
import subprocess
import sys

top = sys.argv[1]
binary, counts_file, calls_file = top + '/zorrun', top + '/counts', top + '/calls'
symbols = []
for line in subprocess.run(['aarch64-linux-gnu-nm', '-n', '-C', binary], capture_output=True, text=True,
                           check=True).stdout.splitlines():
    f = line.split(' ', 2)
    if len(f) == 3 and f[1] in 'tTwW':
        symbols.append((int(f[0], 16), f[2]))
starts = [a for a, _ in symbols]


def name_of(pc):
    i = bisect.bisect_right(starts, pc) - 1
    return symbols[i][1] if i >= 0 else '?'


calls, incl = collections.Counter(), collections.Counter()
edge_calls, edge_incl = collections.Counter(), collections.Counter()
for line in open(calls_file):
    f = line.split()
    if f[0] == 'fn':
        n = name_of(int(f[1], 16))
        calls[n] += int(f[2])
        incl[n] = max(incl[n], int(f[3]))  # nested entries of one function
    elif f[0] == 'edge':
        key = (name_of(int(f[1], 16)), name_of(int(f[2], 16)))
        edge_calls[key] += int(f[3])
        edge_incl[key] += int(f[4])


def fn(prefix):
    return sum(v for k, v in incl.items() if k.startswith(prefix))


def edge(caller, callee):
    return sum(v for (a, b), v in edge_incl.items() if a.startswith(caller) and b.startswith(callee))


def edge_n(caller, callee):
    return sum(v for (a, b), v in edge_calls.items() if a.startswith(caller) and b.startswith(callee))


translations = calls['TranslateTrace']
if translations == 0:
    sys.exit('stages: no translation in %s' % top)
total = incl['TranslateTrace']

# Guest instructions: executions of the front end's indirect calls (its handler table).
front = next((a, s) for a, s in symbols if s.startswith('qfx86_TraceToQir('))
front_end = starts[starts.index(front[0]) + 1]
blr = set()
dis = subprocess.run(['aarch64-linux-gnu-objdump', '-d', '--no-show-raw-insn', '--start-address=%#x' % front[0],
                      '--stop-address=%#x' % front_end, binary], capture_output=True, text=True, check=True).stdout
for line in dis.splitlines():
    m = re.match(r'\s*([0-9a-f]+):\s+blr\s', line)
    if m:
        blr.add(int(m.group(1), 16))
handler_calls = 0
for line in open(counts_file):
    f = line.split()
    if f[0] in ('kernel', 'other'):
        continue
    pc, n, times = int(f[0], 16), int(f[1]), int(f[2])
    if pc + 4 * n <= front[0] or pc >= front_end:
        continue
    handler_calls += times * sum(1 for k in range(n) if pc + 4 * k in blr)
front_calls = calls[front[1]]
guest = handler_calls * edge_n('MapTrace', 'qfx86_TraceToQir') / max(front_calls, 1)

acquire = edge('TranslateTrace', '(anonymous namespace)::Acquire(')
probes = fn('rgnacq_FlagsDeadAt(')
decode = fn('bool (anonymous namespace)::DecodeLoop<')
frontend = edge('MapTrace', 'qfx86_TraceToQir')
passes = sum(fn(p) for p in ('qir_DFE(', 'qir_AddrFold(', 'rgnacq_ScanSimdFormats', 'rgnacq_BlockHasSimdOpers('))
mapping = edge('MapTrace', 'qbarm_MapBlock(')
install = edge('TranslateTrace', 'tc_Cache::addTrace(')
linking = fn('tc_LinkExitOnDemand') + fn('tc_LinkCallSiteOnDemand')
rows = [
    ('acquisition', acquire),
    ('  flag probes', probes),
    ('  block decoding', decode),
    ('  the rest (trace growth, code facts, pages)', acquire - probes - decode),
    ('front end (x86 to QIR)', frontend),
    ('QIR passes (DFE, AddrFold, SIMD formats)', passes),
    ('mapping (lowering, registers, encoding)', mapping),
    ('installation (cache, tables, page index)', install),
    ('the rest (work area, lists, dumps, locks)', total - acquire - frontend - passes - mapping - install),
    ('translation in all', total),
    ('linking exits (later, apart)', linking),
]
print('translations %d, guest instructions translated %.0f (%.2f a translation)' %
      (translations, guest, guest / translations))
print('%-46s %14s %10s %10s %7s' % ('stage', 'instructions', 'per trans.', 'per insn', 'share'))
for label, v in rows:
    print('%-46s %14d %10.0f %10.0f %6.1f%%' % (label, v, v / translations, v / max(guest, 1), 100.0 * v / total))
