#!/usr/bin/env python3
"""Expands the corpus form list into concrete instructions.

Usage: corpus_expand.py FORMS OUT_ASM OUT_INC

Every line of FORMS (see its header for the syntax) becomes instances: one assembly line
per width and choice of operands. OUT_ASM holds them for the host assembler, which is the
one that encodes them; OUT_INC holds, for corpus_gen.c, what the generator must know to
run each one: operands and their input classes, the memory operand's addressing, the
destination, the flags. A malformed line stops the build with a message naming the line.
"""
import re
import sys

CODE_BASE = 0x60000000
SANDBOX_BASE = 0x50000000
MEM_TARGET = SANDBOX_BASE + 0x800  # where accessed memory operands point (plus a little)

# n: a form without an operand size (clc, cld ...), for templates without placeholders.
WIDTHS = {'b': 8, 'w': 16, 'd': 32, 'q': 64, 'n': 0}
SUFFIX = {0: '', 8: 'b', 16: 'w', 32: 'l', 64: 'q'}
FLAG_BITS = {'c': 0x1, 'p': 0x4, 'a': 0x10, 'z': 0x40, 's': 0x80, 'd': 0x400, 'o': 0x800}
CLASSES = ['int', 'count', 'small', 'any', 'nonzero']
# Lane classes of vector operands (corpus_gen.c VCLASSES, same order): single and double
# floating point, integer lanes of 8 to 64 bits, and shift counts in the low quadword.
VCLASSES = ['ps', 'pd', 'b', 'w', 'd', 'q', 'count']
# Results computed by IEEE operations instead of the CPU's estimate (corpus_gen.c EXACT).
EXACT = ['none', 'rcpps', 'rsqrtps', 'rcpss', 'rsqrtss']
# XMM operand choices (V = ModRM.reg, W = ModRM.rm, H = VEX.vvvv): distinct, equal, high.
XMM_CHOICES = [(1, 2, 3), (0, 0, 4), (15, 8, 15), (7, 14, 7)]
XMM_MEM_ROTATION = [1, 9, 0, 14, 6]
# MMX operand choices beside each XMM choice (P = ModRM.reg, Q/N = ModRM.rm).
MMX_CHOICES = [(1, 2), (0, 0), (7, 6), (5, 3)]
MMX_SLOTS = ('P', 'Q', 'N')
RULES = ['none', 'shift', 'rotate', 'shd', 'bitscan']  # per-case rules; corpus_gen.c has the same list
# Far-transfer inputs the case builds (corpus_gen.c has the same list): none; far, the code
# selector after the memory operand's offset; iret, a return frame at the first ptr register.
FRAMES = ['none', 'far', 'iret']

REG64 = ['rax', 'rcx', 'rdx', 'rbx', 'rsp', 'rbp', 'rsi', 'rdi'] + ['r%d' % i for i in range(8, 16)]
REG32 = ['eax', 'ecx', 'edx', 'ebx', 'esp', 'ebp', 'esi', 'edi'] + ['r%dd' % i for i in range(8, 16)]
REG16 = ['ax', 'cx', 'dx', 'bx', 'sp', 'bp', 'si', 'di'] + ['r%dw' % i for i in range(8, 16)]
REG8 = ['al', 'cl', 'dl', 'bl', 'spl', 'bpl', 'sil', 'dil'] + ['r%db' % i for i in range(8, 16)]
REG8H = ['ah', 'ch', 'dh', 'bh']
REG_NUM = {n: i for i, n in enumerate(REG64)}
REG32_NUM = {n: i for i, n in enumerate(REG32)}
# The conditions of jcc, setcc and cmovcc, for the {cc} placeholder of a pair.
CONDITIONS = ['o', 'no', 'b', 'ae', 'e', 'ne', 'be', 'a', 's', 'ns', 'p', 'np', 'l', 'ge', 'le', 'g']

# Register choices. A register is (number, high) where high marks AH..BH (number 0-3).
H = True
PAIRS_WIDE = [(1, 0), (0, 3), (2, 2), (8, 15), (6, 12), (4, 5), (7, 4), (13, 9)]  # (G, E)
PAIRS_BYTE = [((1, 0), (0, 0)), ((0, H), (3, 0)), ((0, 0), (1, H)), ((3, H), (2, H)),
              ((6, 0), (9, 0)), ((15, 0), (4, 0)), ((0, 0), (0, 0)), ((0, H), (0, H)),
              ((7, 0), (5, 0))]
SINGLE_WIDE = [0, 3, 4, 13, 7, 10]
SINGLE_BYTE = [(0, 0), (0, H), (6, 0), (12, 0), (3, H), (1, 0)]
G_ROTATION_WIDE = [1, 2, 8, 0, 15, 5, 10, 3]
G_ROTATION_BYTE = [(1, 0), (2, H), (0, 0), (3, 0), (1, H), (10, 0), (7, 0)]

# Memory shapes of accessed operands: (base, index, scale, disp, addr32); base 'rip' is
# rip-relative (disp then aims at MEM_TARGET from the code page), None is no register.
MEM_SHAPES = [
    (3, None, 1, 0, False),         # (%rbx)
    (6, None, 1, 0x7f, False),      # disp8
    (5, None, 1, -0x80, False),     # rbp needs mod 01
    (13, None, 1, 0x12345, False),  # r13, disp32
    (4, None, 1, 0x10, False),      # rsp base: SIB
    (0, 1, 1, 0, False),            # base + index
    (2, 7, 8, -8, False),           # scale 8, negative disp8
    (12, 11, 4, 0x1000, False),     # r12 base: SIB with REX
    (13, 5, 2, 0, False),           # r13 base, rbp index: mod 01 disp 0
    (None, 6, 2, 0x40, False),      # index only: disp32
    ('rip', None, 1, None, False),  # rip-relative
    (3, None, 1, 0, True),          # (%ebx): 67 prefix
    (8, 9, 4, 0x10, True),          # 32-bit base and index
    (7, 10, 1, -0x7ffff000, False),  # large negative disp32
    (14, None, 1, 0, False),        # (%r14)
]
MEM_PER_WIDTH = 5  # accessed-memory shapes per line and width, rotating through the list

# Every addressing shape for lea (registers random): mod 00/01/10, every base register,
# the SIB escapes (rsp, r12 bases; rbp, r13 with mod 01; no base; no index), every scale,
# rip-relative, absolute, and all of it again with 32-bit addresses.
LEA_SHAPES = []
for b in range(16):
    LEA_SHAPES.append((b, None, 1, 0, False))
for b in (0, 4, 5, 12, 13, 15):
    LEA_SHAPES.append((b, None, 1, -0x80, False))
    LEA_SHAPES.append((b, None, 1, 0x7fffffff, False))
for (b, i, s) in [(0, 1, 1), (2, 3, 2), (4, 5, 4), (5, 6, 8), (12, 13, 1), (13, 12, 2),
                  (15, 8, 8), (7, 7, 4)]:
    LEA_SHAPES.append((b, i, s, 0, False))
    LEA_SHAPES.append((b, i, s, 0x12, False))
    LEA_SHAPES.append((b, i, s, -0x12345678, False))
for (i, s) in [(0, 1), (6, 2), (9, 4), (15, 8)]:
    LEA_SHAPES.append((None, i, s, 0x40, False))
    LEA_SHAPES.append((None, i, s, -0x80000000, False))
LEA_SHAPES.append((None, None, 1, 0x1234, False))
LEA_SHAPES.append((None, None, 1, -0x10, False))
LEA_SHAPES.append(('rip', None, 1, 0x1234, False))
LEA_SHAPES.append(('rip', None, 1, -0x80000000, False))
for (b, i, s, d) in [(0, None, 1, 0), (4, None, 1, 0x10), (5, None, 1, 0), (13, None, 1, -4),
                     (3, 6, 4, 0), (12, 9, 8, 0x7fffffff), (None, 2, 2, 0x100),
                     (None, None, 1, 0x12345678), ('rip', None, 1, -0x100), (1, 1, 1, -1)]:
    LEA_SHAPES.append((b, i, s, d, True))


class Error(Exception):
    pass


def reg_name(num, high, bits):
    if high:
        return REG8H[num]
    return {8: REG8, 16: REG16, 32: REG32, 64: REG64}[bits][num]


def needs_rex(num, high, bits):
    return not high and (num >= 8 or (bits == 8 and 4 <= num <= 7))


def parse_flags(text, where):
    mask = 0
    for ch in text:
        if ch not in FLAG_BITS:
            raise Error('%s: unknown flag letter %r' % (where, ch))
        mask |= FLAG_BITS[ch]
    return mask


def parse_line(line, where):
    # Options contain colons (in:rcx=count), so the template follows the first lone one.
    m = re.search(r'\s:(\s|$)', line)
    if not m:
        raise Error('%s: missing " : " before the assembly template' % where)
    head, template = line[:m.start()], line[m.end():]
    template = template.strip()
    words = head.split()
    if len(words) < 2:
        raise Error('%s: want "<form> <widths> [options] : <template>"' % where)
    spec = {'form': words[0], 'widths': [], 'r': 0, 'w': 0, 'u': 0, 'nodest': False,
            'out': [], 'in': [], 'ptr': [], 'cls': {}, 'rule': 'none', 'setflags': 0,
            'frame': 'none', 'fault': False, 'template': template, 'where': where,
            'vec': None, 'vcls': {}, 'msize': 16, 'exact': 'none', 'mmx': False, 'image': 0,
            'pair': False}
    for ch in words[1]:
        if ch not in WIDTHS:
            raise Error('%s: unknown width letter %r' % (where, ch))
        spec['widths'].append(WIDTHS[ch])
    for opt in words[2:]:
        if opt == 'nodest':
            spec['nodest'] = True
        elif opt == 'pair':
            spec['pair'] = True
        elif opt in ('mmx', 'x87'):
            spec['mmx'] = True
        elif opt in ('fpu', 'fpu=cc'):
            # x87 doubles: 2 compares registers and TOP, 3 also C0, C2 and C3.
            spec['mmx'] = 3 if opt == 'fpu=cc' else 2
        elif opt == 'fault':
            spec['fault'] = True
        elif opt[:2] in ('r=', 'w=', 'u='):
            spec[opt[0]] = parse_flags(opt[2:], where)
        elif opt.startswith('vec='):
            if opt[4:] not in VCLASSES:
                raise Error('%s: unknown lane class %r (known: %s)' % (where, opt[4:], ' '.join(VCLASSES)))
            spec['vec'] = opt[4:]
        elif opt.startswith('vcls:'):
            name, _, value = opt[5:].partition('=')
            if name not in ('V', 'W', 'H', 'U') + MMX_SLOTS or value not in VCLASSES:
                raise Error('%s: bad %s' % (where, opt))
            spec['vcls'][name] = value
        elif opt.startswith('msize='):
            spec['msize'] = int(opt[6:], 0)
            if spec['msize'] not in (2, 4, 8, 16):
                raise Error('%s: msize must be 2, 4, 8 or 16' % where)
        elif opt.startswith('image='):
            spec['image'] = int(opt[6:], 0)
        elif opt.startswith('exact='):
            if opt[6:] not in EXACT:
                raise Error('%s: unknown exact=%s' % (where, opt[6:]))
            spec['exact'] = opt[6:]
        elif opt.startswith('frame='):
            if opt[6:] not in FRAMES:
                raise Error('%s: unknown frame %r (known: %s)' % (where, opt[6:], ' '.join(FRAMES)))
            spec['frame'] = opt[6:]
        elif opt.startswith('setflags='):
            spec['setflags'] = parse_flags(opt[9:], where)
        elif opt.startswith('rule='):
            if opt[5:] not in RULES:
                raise Error('%s: unknown rule %r (known: %s)' % (where, opt[5:], ' '.join(RULES)))
            spec['rule'] = opt[5:]
        elif opt.startswith('out:'):
            for r in opt[4:].split(','):
                if r not in REG_NUM:
                    raise Error('%s: out: wants 64-bit register names, not %r' % (where, r))
                spec['out'].append(REG_NUM[r])
        elif opt.startswith('in:') or opt.startswith('ptr:') or opt.startswith('cls:'):
            kind, rest = opt.split(':', 1)
            if '=' not in rest:
                raise Error('%s: %s wants NAME=VALUE' % (where, opt))
            name, value = rest.split('=', 1)
            if kind == 'cls':
                if name not in ('E', 'G', 'A', 'M', 'R') or value not in CLASSES:
                    raise Error('%s: bad %s' % (where, opt))
                spec['cls'][name] = value
                continue
            if kind == 'in' and name in REG32_NUM:
                # A 32-bit name: the low half takes the class's 32-bit values, the high half
                # stays random (garbage the instruction must ignore).
                if value not in CLASSES:
                    raise Error('%s: unknown class %r (known: %s)' % (where, value, ' '.join(CLASSES)))
                spec['in'].append((REG32_NUM[name], value, 32))
                continue
            if name not in REG_NUM:
                raise Error('%s: %s wants a 64-bit register name' % (where, opt))
            if kind == 'in':
                if value not in CLASSES:
                    raise Error('%s: unknown class %r (known: %s)' % (where, value, ' '.join(CLASSES)))
                spec['in'].append((REG_NUM[name], value, 64))
            else:
                try:
                    size = int(value, 0)
                except ValueError:
                    raise Error('%s: ptr size %r is not a number' % (where, value))
                if not 0 < size <= 0x400:
                    raise Error('%s: ptr size must be 1..1024' % where)
                spec['ptr'].append((REG_NUM[name], size))
        else:
            raise Error('%s: unknown option %r' % (where, opt))
    if spec['u'] & ~spec['w']:
        raise Error('%s: u= names flags that w= does not' % where)
    if spec['pair'] != (template.count(';') == 1):
        raise Error('%s: a pair (and only a pair) is two instructions apart by ";"' % where)
    if '{cc}' in template and not spec['pair']:
        raise Error('%s: {cc} belongs to the second instruction of a pair' % where)
    if len(spec['ptr']) > 3:
        raise Error('%s: at most three ptr: registers' % where)
    return spec


def imm_values(kind, bits):
    """Immediate edge values of a placeholder, as signed numbers for the assembler."""
    if kind == 'Ib':
        return [0, 1, -1, 0x7f, -0x80, 0x35]
    if kind == 'Ip':
        # Compare predicates: the 16 of VEX, and some whose bit 4 (VEX) or bits 3-4
        # (legacy) the form ignores.
        return list(range(16)) + [17, 24, 31]
    if kind == 'Is':
        # Vector shift counts: in range, at and beyond the element and register widths.
        return [0, 1, 7, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 200, 255]
    if kind == 'Iw':
        return [0, 1, 0x7fff, 0xffff, 0x8000, 0x1234]
    if kind == 'Iu':
        # Every imm8: shuffles, blends, element selectors.
        return list(range(256))
    if kind == 'Ia':
        # Byte-align counts: every count up to and past the 32 bytes of both sources.
        return list(range(34)) + [48, 255]
    if kind == 'Ir':
        # Rounding controls: mode bits 0-1, the MXCSR bit 2, the ignored bit 3.
        return list(range(16))
    if kind == 'Ic':
        # Not 1: `as` encodes a count of 1 with the shorter by-one form (the _Eb1/_Ev1 lines).
        return sorted(set([0, 2, bits - 1, bits, bits + 1, 31, 32, 63, 255]) - {1})
    if kind == 'Iz':
        if bits == 8:
            return [0, 1, -1, 0x7f, -0x80, 0x35]
        if bits == 16:
            return [0x80, -0x81, 0x7fff, -0x8000, 0x1234, -0x5556]
        return [0x80, -0x81, 0x7fffffff, -0x80000000, 0x12345678, -0x55555556]
    raise Error('unknown immediate %s' % kind)


def mem_text(shape):
    base, index, scale, disp, addr32 = shape
    names = REG32 if addr32 else REG64
    if base == 'rip':
        d = (MEM_TARGET - CODE_BASE) if disp is None else disp
        return '%s(%%%s)' % (hex_s(d), 'eip' if addr32 else 'rip')
    regs = ''
    if base is not None or index is not None:
        regs = '('
        if base is not None:
            regs += '%' + names[base]
        if index is not None:
            regs += ',%' + names[index] + ',' + str(scale)
        regs += ')'
    if disp or base is None:
        return hex_s(disp) + regs
    return regs


def hex_s(v):
    return '-0x%x' % -v if v < 0 else '0x%x' % v


def shape_regs(shape):
    base, index = shape[0], shape[1]
    regs = []
    if isinstance(base, int):
        regs.append(base)
    if index is not None:
        regs.append(index)
    return regs


def fixed_registers(spec):
    regs = {r for r, _, _ in spec['in']} | {r for r, _ in spec['ptr']} | set(spec['out'])
    t = spec['template']
    for names in (REG64, REG32, REG16, REG8):
        for num, name in enumerate(names):
            if re.search(r'%' + name + r'\b', t):
                regs.add(num)
    for num, name in enumerate(REG8H):
        if re.search(r'%' + name + r'\b', t):
            regs.add(num)
    return regs


def shape_needs_rex(shape):
    return any(r >= 8 for r in shape_regs(shape))


class Instance:
    def __init__(self, spec, bits):
        self.spec = spec
        self.bits = bits
        self.text = ''
        self.inputs = []  # (kind 'reg'/'mem', reg, shift, bits, class)
        self.mem = None   # (access, base, index, scale, disp, rip, addr32, size, dest)
        self.dest = None  # ('reg', num, shift, bits) or ('mem',)
        self.primary = False
        self.imm = 0
        self.count_from = 0  # where a shift count comes from: 0 none, 1 imm, 2 cl, 3 one
        self.vector = False
        self.vinputs = []  # XMM and MMX operands: (is memory, register, lane class, is MMX)
        self.mmx = spec['mmx']  # the cases carry the MMX registers and x87 words


def expand(spec, counter):
    """Yields the instances of one line."""
    t = spec['template']
    out = []
    if '{cc}' in t:
        # One line per condition, each crossing its edges.
        for cc in CONDITIONS:
            out.extend(expand(dict(spec, template=t.replace('{cc}', cc)), counter))
        return out
    for bits in spec['widths']:
        out.extend(expand_width(spec, bits, counter))
    return out


def operand_slots(template):
    """The placeholders of a template in order."""
    slots = []
    i = 0
    while True:
        a = template.find('{', i)
        if a < 0:
            return slots
        b = template.find('}', a)
        if b < 0:
            raise Error('unclosed placeholder')
        name = template[a + 1:b]
        if name not in ('s', 'load', 'store', 'disp32', 'vex'):
            slots.append(name)
        i = b + 1


def expand_width(spec, bits, counter):
    where = spec['where']
    t = spec['template']
    slots = operand_slots(t)
    known = {'E', 'G', 'A', 'R', 'M', 'Mlea', 'Ib', 'Iz', 'Iw', 'Ic', 'Ip', 'Is', 'Iu', 'Ia', 'Ir', 'V', 'W', 'U', 'H'} | set(MMX_SLOTS)
    if any(x in slots for x in ('V', 'W', 'U', 'H') + MMX_SLOTS):
        return expand_vector(spec, bits, slots, counter)
    for s in slots:
        if s not in known:
            raise Error('%s: unknown placeholder {%s}' % (where, s))
    if len(set(slots)) != len(slots):
        raise Error('%s: a placeholder appears twice' % where)
    imm = [s for s in slots if s[0] == 'I']
    if len(imm) > 1:
        raise Error('%s: at most one immediate' % where)
    imms = imm_values(imm[0], bits) if imm else [None]
    byte = bits == 8
    has_g = 'G' in slots
    rm = 'E' if 'E' in slots else 'R' if 'R' in slots else 'M' if 'M' in slots else None

    # Operand choices: a list of dicts slot -> (kind, value). A register that points into
    # the sandbox (ptr:) is no operand choice: its value must stay a pointer.
    pointers = {r for r, _ in spec['ptr']}
    choices = []
    if rm in ('E', 'R'):
        if has_g:
            pairs = PAIRS_BYTE if byte else [((g, False), (e, False)) for g, e in PAIRS_WIDE]
            for g, e in pairs:
                if g[0] not in pointers and e[0] not in pointers:
                    choices.append({'G': ('reg', g), rm: ('reg', e)})
        else:
            singles = SINGLE_BYTE if byte else [(e, False) for e in SINGLE_WIDE]
            for e in singles:
                # `as` encodes an immediate into the accumulator with the short form.
                if imm and e == (0, False) or e[0] in pointers:
                    continue
                choices.append({rm: ('reg', e)})
    if rm in ('E', 'M'):
        start = counter[0] * MEM_PER_WIDTH
        counter[0] += 1
        rot = G_ROTATION_BYTE if byte else [(g, False) for g in G_ROTATION_WIDE]
        # Registers the line gives a role (in:, ptr:, literal in the template) cannot also
        # form the address.
        reserved = fixed_registers(spec)
        shapes = [m for m in MEM_SHAPES if not set(shape_regs(m)) & reserved]
        for k in range(min(MEM_PER_WIDTH, len(shapes))):
            shape = shapes[(start + k) % len(shapes)]
            c = {rm: ('mem', shape)}
            if has_g:
                used = shape_regs(shape)
                for j in range(len(rot)):
                    g = rot[(start + k + j) % len(rot)]
                    # The address registers must keep the address, and AH..BH cannot
                    # sit beside a REX prefix.
                    if g[0] not in used and not (g[1] and shape_needs_rex(shape)):
                        break
                else:
                    raise Error('%s: no register fits memory shape %r' % (where, shape))
                c['G'] = ('reg', g)
            choices.append(c)
    if 'Mlea' in slots:
        gs = [1, 0, 8, 15, 4, 6]
        for k, shape in enumerate(LEA_SHAPES):
            choices.append({'Mlea': ('lea', shape), 'G': ('reg', (gs[k % len(gs)], False))})
    if rm is None and 'Mlea' not in slots:
        c = {}
        if has_g:
            c['G'] = ('reg', (1, False))
        choices.append(c)

    result = []
    for ci, c in enumerate(choices):
        # The first choice takes every immediate; the others rotate through them.
        if ci == 0:
            imm_list = imms
        else:
            imm_list = [imms[(ci + counter[1]) % len(imms)]]
        for vi, v in enumerate(imm_list):
            inst = make_instance(spec, bits, slots, c, imm[0] if imm else None, v)
            inst.primary = ci == 0
            result.append(inst)
    counter[1] += 1
    return result


def expand_vector(spec, bits, slots, counter):
    """Instances of a line with XMM operands: register choices, then memory shapes for {W}."""
    where = spec['where']
    if spec['vec'] is None:
        raise Error('%s: XMM operands need vec=CLASS' % where)
    imm = [x for x in slots if x[0] == 'I']
    if len(imm) > 1:
        raise Error('%s: at most one immediate' % where)
    imms = imm_values(imm[0], 8) if imm else [None]
    choices = []
    # {M} beside XMM operands: a memory-only form (movlps, movhps, movntdq ...).
    if 'M' not in slots:
        for (v, w, h), (p, q) in zip(XMM_CHOICES, MMX_CHOICES):
            choices.append({'V': v, 'W': ('reg', w), 'U': ('reg', w), 'H': h, 'P': p, 'Q': ('reg', q),
                            'N': ('reg', q)})
    if 'W' in slots or 'M' in slots or 'Q' in slots:
        start = counter[0] * MEM_PER_WIDTH
        counter[0] += 1
        reserved = fixed_registers(spec)
        # A 16-byte operand must be aligned: rip-relative targets move with the length.
        shapes = [m for m in MEM_SHAPES if not set(shape_regs(m)) & reserved and
                  not (spec['msize'] == 16 and m[0] == 'rip')]
        for k in range(min(3, len(shapes))):
            x = XMM_MEM_ROTATION[(start + k) % len(XMM_MEM_ROTATION)]
            mem = ('mem', shapes[(start + k) % len(shapes)])
            choices.append({'V': x, 'W': mem, 'M': mem, 'Q': mem, 'H': (x + 5) % 16, 'P': x & 7,
                            'N': ('reg', (x + 3) & 7)})
    result = []
    for ci, c in enumerate(choices):
        imm_list = imms if ci == 0 else [imms[(ci + counter[1]) % len(imms)]]
        for vi, v in enumerate(imm_list):
            # The crossed edges once per line; each further immediate takes samples.
            inst = make_vector_instance(spec, bits, slots, c, v)
            inst.primary = ci == 0 and vi == 0
            result.append(inst)
    counter[1] += 1
    return result


def make_vector_instance(spec, bits, slots, choice, imm_value):
    inst = Instance(spec, bits)
    text = spec['template']
    for slot in slots:
        if slot[0] == 'I':
            text = text.replace('{%s}' % slot, '$' + hex_s(imm_value))
            continue
        cls = spec['vcls'].get(slot, spec['vec'])
        mmx = int(slot in MMX_SLOTS)
        reg_name = '%%mm%d' if mmx else '%%xmm%d'
        if slot in ('V', 'H', 'P'):
            text = text.replace('{%s}' % slot, reg_name % choice[slot])
            inst.vinputs.append((0, choice[slot], cls, mmx))
            continue
        kind, val = choice[slot]
        if kind == 'reg':
            text = text.replace('{%s}' % slot, reg_name % val)
            inst.vinputs.append((0, val, cls, mmx))
        else:
            base, index, scale, disp, addr32 = val
            rip = base == 'rip'
            text = text.replace('{%s}' % slot, mem_text(val))
            inst.mem = (1, -1 if rip or base is None else base, -1 if index is None else index,
                        scale, (MEM_TARGET - CODE_BASE) if rip else disp, int(rip), int(addr32),
                        spec['msize'], int(spec['template'].rstrip().endswith('{%s}' % slot)))
            inst.vinputs.append((1, 0, cls, mmx))
    inst.text = text
    inst.imm = imm_value or 0
    inst.vector = True
    inst.mmx = inst.mmx or any(v[3] for v in inst.vinputs)
    for reg, cls, width in spec['in']:
        inst.inputs.append(('reg', reg, 0, width, cls))
    return inst


def make_instance(spec, bits, slots, choice, imm_kind, imm_value):
    where = spec['where']
    inst = Instance(spec, bits)
    text = spec['template']
    text = text.replace('{s}', SUFFIX[bits])
    operands = []  # (slot, descriptor) in template order, for destination finding
    rex = bits == 64
    high = False
    for slot in slots:
        if slot[0] == 'I':
            val = imm_value
            text = text.replace('{%s}' % slot, '$' + hex_s(val))
            operands.append((slot, ('imm',)))
            continue
        if slot == 'A':
            name = reg_name(0, False, bits)
            text = text.replace('{A}', '%' + name)
            operands.append((slot, ('reg', 0, 0, bits)))
            continue
        kind, val = choice[slot]
        if kind == 'reg':
            num, hi = val
            if hi and bits != 8:
                raise Error('%s: high byte register at width %d' % (where, bits))
            rex |= needs_rex(num, hi, bits)
            high |= hi
            text = text.replace('{%s}' % slot, '%' + reg_name(num, hi, bits))
            operands.append((slot, ('reg', num, 8 if hi else 0, bits)))
        elif kind == 'mem':
            rex |= shape_needs_rex(val)
            text = text.replace('{%s}' % slot, mem_text(val))
            operands.append((slot, ('mem', val)))
        else:  # lea
            text = text.replace('{%s}' % slot, mem_text(val))
            operands.append((slot, ('lea', val)))
    if rex and high:
        raise Error('%s: AH..BH cannot be used with a REX prefix: %s' % (where, text))
    # G/E register-register forms: `as` may encode either direction; pin the one the form
    # names (GvEv reads E through ModRM.rm as the source: a load).
    form_ops = spec['form'].split('_', 1)[1] if '_' in spec['form'] else ''
    if all(operands_kind(o) == 'reg' for o in operands if o[0] in ('E', 'G')) and \
            'E' in slots and 'G' in slots:
        text = ('{load} ' if form_ops.startswith('G') else '{store} ') + text
    inst.text = text
    inst.imm = imm_value or 0
    if spec['rule'] in ('shift', 'rotate', 'shd'):
        inst.count_from = 1 if imm_kind else 2 if '%cl' in spec['template'] else 3

    # Destination: the last operand, unless nodest.
    if not spec['nodest'] and operands:
        slot, d = operands[-1]
        if d[0] == 'reg':
            inst.dest = ('reg', d[1], d[2], d[3])
        elif d[0] == 'mem':
            inst.dest = ('mem',)
    # Inputs: every register and memory operand (not lea's destination, not immediates),
    # then the fixed registers named by in:.
    for slot, d in operands:
        if d[0] == 'reg':
            if slot == 'G' and 'Mlea' in slots:
                continue
            inst.inputs.append(('reg', d[1], d[2], d[3], spec['cls'].get(slot, 'int')))
        elif d[0] == 'mem':
            base, index, scale, disp, addr32 = d[1]
            rip = base == 'rip'
            inst.mem = (1, -1 if rip or base is None else base, -1 if index is None else index,
                        scale, (MEM_TARGET - CODE_BASE) if rip else disp, int(rip), int(addr32),
                        spec['image'] or bits // 8, int(inst.dest == ('mem',)))
            # A memory image (an x87 environment or state) keeps the sandbox's random bytes.
            if not spec['image']:
                inst.inputs.append(('mem', 0, 0, bits, spec['cls'].get(slot, 'int')))
        elif d[0] == 'lea':
            base, index, scale, disp, addr32 = d[1]
            rip = base == 'rip'
            inst.mem = (0, -1 if rip or base is None else base, -1 if index is None else index,
                        scale, disp, int(rip), int(addr32), 0, 0)
            abits = 32 if addr32 else 64
            if isinstance(base, int):
                inst.inputs.append(('reg', base, 0, abits, 'int'))
            if index is not None and index != base:
                inst.inputs.append(('reg', index, 0, abits, 'int'))
    for reg, cls, width in spec['in']:
        inst.inputs.append(('reg', reg, 0, width, cls))
    if len(inst.inputs) > 6:
        raise Error('%s: more than six inputs' % where)
    return inst


def operands_kind(o):
    return o[1][0]


def c_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    forms_path, asm_path, inc_path = argv[1:]
    instances = []
    counter = [0, 0]
    seen = set()
    try:
        for lineno, raw in enumerate(open(forms_path), 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            where = '%s:%d' % (forms_path, lineno)
            spec = parse_line(line, where)
            key = (spec['form'], spec['template'])
            if key in seen:
                raise Error('%s: line repeats an earlier one' % where)
            seen.add(key)
            instances.extend(expand(spec, counter))
    except Error as e:
        sys.stderr.write('corpus_expand: %s\n' % e)
        return 1

    asm = ['# Generated from %s by corpus_expand.py; do not edit.' % forms_path,
           '\t.section .rodata', '\t.globl zt_corpus_code', 'zt_corpus_code:']
    for i, inst in enumerate(instances):
        asm.append('.Lci%d:\t%s' % (i, inst.text))
    asm.append('.Lci%d:' % len(instances))
    asm += ['\t.p2align 2', '\t.globl zt_corpus_code_offsets', 'zt_corpus_code_offsets:']
    for i in range(len(instances) + 1):
        asm.append('\t.long .Lci%d - zt_corpus_code' % i)
    asm.append('\t.section .note.GNU-stack,"",@progbits')
    open(asm_path, 'w').write('\n'.join(asm) + '\n')

    rules = {r: i for i, r in enumerate(RULES)}
    classes = {c: i for i, c in enumerate(CLASSES)}
    vclasses = {c: i for i, c in enumerate(VCLASSES)}
    exacts = {c: i for i, c in enumerate(EXACT)}
    inc = ['/* Generated from %s by corpus_expand.py; do not edit. */' % forms_path,
           '#define CORPUS_INSTANCE_COUNT %d' % len(instances),
           'static const CorpusSpec kSpecs[CORPUS_INSTANCE_COUNT] = {']
    for inst in instances:
        s = inst.spec
        written = 0
        dreg, dshift, dbits = 0xff, 0, 0
        if inst.dest and inst.dest[0] == 'reg':
            dreg, dshift, dbits = inst.dest[1], inst.dest[2], inst.dest[3]
            written |= 1 << dreg
        for r in s['out']:
            written |= 1 << r
        for r, _ in s['ptr']:
            written |= 1 << r
        ins = ', '.join('{%d, %d, %d, %d, %d}' % (int(k == 'mem'), r, sh, b, classes[c])
                        for k, r, sh, b, c in inst.inputs)
        ptrs = ', '.join('{%d, %d}' % p for p in s['ptr'])
        mem = '{%d, %d, %d, %d, %d, %d, %d, %d, %d, %d}' % (
            (inst.mem is not None,) + (inst.mem if inst.mem else (0, -1, -1, 1, 0, 0, 0, 0, 0)))
        inc.append(
            '  {.form = %s, .text = %s, .bits = %d, .destReg = %d, .destShift = %d, '
            '.destBits = %d, .regsWritten = 0x%x, .flagsRead = 0x%x, .flagsWritten = 0x%x, '
            '.flagsUndefined = 0x%x, .setFlags = 0x%x, .rule = %d, .frame = %d, .fault = %d, .primary = %d, '
            '.inputCount = %d, .ptrCount = %d, .countFrom = %d, .imm = %d, .inputs = {%s}, '
            '.ptrs = {%s}, .mem = %s, .vector = %d, .mmx = %d, .exact = %d, .insns = %d, .vinCount = %d, .vins = {%s}},' % (
                c_string(s['form']), c_string(inst.text), inst.bits, dreg, dshift, dbits,
                written, s['r'], s['w'], s['u'], s['setflags'], rules[s['rule']], FRAMES.index(s['frame']),
                int(s['fault']), int(inst.primary), len(inst.inputs), len(s['ptr']),
                inst.count_from, inst.imm, ins, ptrs, mem, int(inst.vector), int(inst.mmx), exacts[s['exact']],
                2 if s['pair'] else 1, len(inst.vinputs),
                ', '.join('{%d, %d, %d, %d}' % (m, r, vclasses[c], x) for m, r, c, x in inst.vinputs)))
    inc.append('};')
    open(inc_path, 'w').write('\n'.join(inc) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
