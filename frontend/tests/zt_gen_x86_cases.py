#!/usr/bin/env python3
"""Turns a file of x86 translation cases into assembly for the host assembler and the
case table the listing tests compile in.

Usage: zt_gen_x86_cases.py CASES OUT_ASM OUT_INC

A case is one line:
    <mode> <flat|nonflat> <block flags> [key=value ...] : <insn> [; <insn> ...] [| <block>]
  mode         64, 32 or 16: the code the instructions are assembled and decoded as
  block flags  the flags word of each block of the trace, comma-separated (hex or decimal;
               blocks without one take the last given)
  blocks       `|` separates the blocks of a trace; each starts where the previous ended
  keys         addr=     guest address of the first instruction (default 0x401000,
                         0x1000 in 16-bit code)
               codebase= code-segment base the decoder records (default 0)
               ripvalue= the value the trace acquisition read through a rip-relative
                         operand (sets the resolved-target bit and the immediate)
               thread=   per-thread state at translation: tf (trap flag copy set),
                         interpnext (interpret-next set)
Lines starting with # and blank lines are skipped. The assembler encodes every case; the
test decodes the bytes, runs them through the trace driver and prints the QIR.
"""
import sys

MODES = {'64': 64, '32': 32, '16': 16}
THREAD = {'tf': 1, 'interpnext': 2}


def c_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def parse(path):
    cases = []
    for lineno, raw in enumerate(open(path), 1):
        line = raw.strip()
        if not line or line.startswith('#'):
            continue
        where = '%s:%d' % (path, lineno)
        if ':' not in line:
            raise SystemExit('%s: missing ":" before the instructions' % where)
        head, body = line.split(':', 1)
        words = head.split()
        if len(words) < 3 or words[0] not in MODES or words[1] not in ('flat', 'nonflat'):
            raise SystemExit('%s: want "<64|32|16> <flat|nonflat> <flags> [keys] : insns"' % where)
        mode = MODES[words[0]]
        blocks = [[i.strip() for i in b.split(';') if i.strip()] for b in body.split('|')]
        flags = [int(f, 0) for f in words[2].split(',')]
        if len(blocks) > 4 or len(flags) > len(blocks) or any(not b for b in blocks):
            raise SystemExit('%s: want 1-4 non-empty blocks and at most one flags word each' % where)
        flags += [flags[-1]] * (len(blocks) - len(flags))
        case = {'mode': mode, 'flat': int(words[1] == 'flat'), 'flags': flags,
                'addr': 0x1000 if mode == 16 else 0x401000, 'codebase': 0, 'ripvalue': None,
                'thread': 0, 'blocks': blocks, 'text': line}
        for kv in words[3:]:
            if '=' not in kv:
                raise SystemExit('%s: bad key %r' % (where, kv))
            k, v = kv.split('=', 1)
            if k in ('addr', 'codebase', 'ripvalue'):
                case[k] = int(v, 0)
            elif k == 'thread':
                for t in v.split(','):
                    if t not in THREAD:
                        raise SystemExit('%s: unknown thread state %r' % (where, t))
                    case['thread'] |= THREAD[t]
            else:
                raise SystemExit('%s: unknown key %r' % (where, k))
        cases.append(case)
    return cases


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    cases = parse(argv[1])
    asm = ['# Generated from %s by zt_gen_x86_cases.py; do not edit.' % argv[1],
           '\t.section .x86cases,"ax"', 'zt_cases_base:']
    rows = []
    for i, c in enumerate(cases):
        asm.append('\t.code%d' % c['mode'])
        for k, b in enumerate(c['blocks']):
            asm.append('.Lc%d_%d:' % (i, k))
            asm.extend('\t' + insn for insn in b)
            asm.append('.Le%d_%d:' % (i, k))
            rows.append('%d_%d' % (i, k))
    # One row per block: its offset in the code image and its length.
    asm.append('\t.section .x86table,"a"')
    for r in rows:
        asm.append('\t.long .Lc%s - zt_cases_base, .Le%s - .Lc%s' % (r, r, r))
    open(argv[2], 'w').write('\n'.join(asm) + '\n')

    inc = ['// Generated from %s by zt_gen_x86_cases.py; do not edit.' % argv[1]]
    for c in cases:
        rip = c['ripvalue']
        flags = ', '.join('0x%x' % f for f in c['flags'])
        inc.append('{%s, %d, %d, %d, {%s}, 0x%xull, 0x%x, %d, 0x%xull, %d},' % (
            c_string(c['text']), c['mode'], c['flat'], len(c['blocks']), flags, c['addr'],
            c['codebase'], int(rip is not None), rip or 0, c['thread']))
    open(argv[3], 'w').write('\n'.join(inc) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
