#!/usr/bin/env python3
"""Builds the x86 form and decoding tables from frontend/qfx86_tables.def.

Usage: qfx86_gen_tables.py DEF OUT_HEADER OUT_TABLES_INC

The .def file is the one place the forms and tables are written down; this script checks
it (names, counts, row widths, ModRM presence against each form's operands) and writes a
header with the form numbers and the constant tables, which qfx86_tables.cpp includes
and checks at compile time. Any
inconsistency stops the build with a message naming the line.
"""
import re
import sys

NUM_FORMS = 1138
FIRST_GROUP = 1080
NO_OPERANDS_CLASS = 202
MAPS = 12


def fail(msg):
    sys.stderr.write("qfx86_gen_tables: %s\n" % msg)
    sys.exit(1)


def parse(path):
    sections = []
    cur = None
    for lineno, raw in enumerate(open(path), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        if line.startswith('['):
            if not line.endswith(']'):
                fail("%s:%d: bad section header" % (path, lineno))
            cur = (line[1:-1].split(), [], lineno)
            sections.append(cur)
        else:
            if cur is None:
                fail("%s:%d: text before the first section" % (path, lineno))
            cur[1].append((lineno, line))
    return sections


def operands(name):
    """The operand part of a form name ('' for forms without operand letters)."""
    return name.split('_', 1)[1] if '_' in name else ''


# Operand tokens of the form names, longest first so that e.g. "eAX" wins over "E".
FIXED_TOKENS = ['eAX', 'eCX', 'eDX', 'eBX', 'eSP', 'eBP', 'eSI', 'eDI',
                'AL', 'CL', 'DL', 'BL', 'AH', 'CH', 'DH', 'BH', 'AX', 'DX', 'S0', 'Si',
                'ES', 'CS', 'SS', 'DS', 'FS', 'GS', 'Sr', '1']
SIZES = ['qq', 'dq', 'pi', 'ps', 'pd', 'ss', 'sd', 'b', 'w', 'd', 'q', 'v', 'z', 'y', 'p', 's']
ADDRESSING = 'ABCDEFGHIJLMNOPQRUVWXY'
X87_MEM = ['fp32', 'fp64', 'fp80', 'i16', 'i32', 'i64']


def tokenize(ops):
    """Splits an operand string into (addressing, size) pairs; fixed operands have
    addressing '=' and their text as size."""
    if ops in X87_MEM:
        return [('x87m', ops)]
    out = []
    i = 0
    while i < len(ops):
        for t in FIXED_TOKENS:
            if ops.startswith(t, i):
                out.append(('=', t))
                i += len(t)
                break
        else:
            c = ops[i]
            if c not in ADDRESSING:
                return None
            i += 1
            size = ''
            for s in SIZES:
                if ops.startswith(s, i):
                    size = s
                    break
            i += len(size)
            out.append((c, size))
    return out


def main():
    if len(sys.argv) != 4:
        fail("usage: qfx86_gen_tables.py DEF OUT_HEADER OUT_SOURCE")
    defpath, out_h, out_c = sys.argv[1:]
    sections = parse(defpath)

    names = []
    for head, body, _ in sections:
        if head == ['forms']:
            for _, l in body:
                names.extend(l.split())
    if len(names) != NUM_FORMS:
        fail("%d forms, expected %d" % (len(names), NUM_FORMS))
    index = {}
    for i, n in enumerate(names):
        if n in index:
            fail("form %s listed twice" % n)
        index[n] = i
    enum_names = {}
    for n in names:
        e = 'QFX86_' + n.upper()
        if e in enum_names:
            fail("forms %s and %s have the same enumerator" % (n, enum_names[e]))
        enum_names[e] = n

    def form(n, where):
        if n == '-':
            return index['undefined']
        if n not in index:
            fail("%s: unknown form %s" % (where, n))
        return index[n]

    # Fixed-role forms the decoder relies on.
    fixed = {'xchg_eAXeAX': 78, 'nop': 397, 'pause': 399, 'vzeroupper': 1019,
             'undefined': 1029, 'unimpl': 1030, 'gp': 1031, 'PROCESSED': 1032,
             'GRP_BEGIN': 1080, 'EscapeDF_Ropc4': 1137}
    for n, v in fixed.items():
        if index[n] != v:
            fail("form %s is number %d, expected %d" % (n, index[n], v))

    vex_only_names = set()
    for head, body, _ in sections:
        if head == ['attr', '0x200000']:
            for _, l in body:
                vex_only_names.update(l.split())

    def rule(r, args):
        if r == 'pseudo':
            return set(range(1032, 1080))
        if r == 'range':
            return set(range(index[args[0]], index[args[1]] + 1))
        if r == 'jcc':
            return {i for i, n in enumerate(names)
                    if re.fullmatch(r'j(n?[ebaolsgp])_J[bz]', n)}
        if r == 'jcc_jz':
            return {i for i, n in enumerate(names) if re.fullmatch(r'j(n?[ebaolsgp])_Jz', n)}
        if r == 'eb':
            return {i for i, n in enumerate(names[:1029]) if 'Eb' in operands(n)}
        sse = [i for i in range(index['vmovss_VssHssWss'], index['vzeroall'] + 1)
               if not names[i].startswith('cvt') and names[i] not in
               ('movdq2q_PqUq', 'movq2dq_VdqNq')]
        sse_fp = {i for i in range(index['vmovss_VssHssWss'], index['vzeroall'] + 1)
                  if re.search(r'(ps|pd|ss|sd)', operands(names[i]))}
        if r == 'sse_fp':
            return sse_fp
        if r == 'sse_int':
            return ({i for i in sse if i not in sse_fp} |
                    {index['movdq2q_PqUq'], index['movq2dq_VdqNq']})
        # verr and verw are the only names with a leading "v" that are not vector forms.
        not_vector = {'verr_Ew', 'verw_Ew'}
        if r == 'vex_capable':
            return {i for i, n in enumerate(names[:1029])
                    if n.startswith('v') and n not in vex_only_names and n not in not_vector}
        if r == 'vex_128':
            # Only the moves (aligned, unaligned, non-temporal, duplicating) and the packed
            # floating-point arithmetic have 256-bit forms here; conversions, integer
            # operations, scalars and half-register moves are 128-bit only.
            wide = {'vmovdqa_VdqWdq', 'vmovdqa_WdqVdq', 'vmovdqu_WdqVdq', 'vmovdqu_VdqWdq',
                    'vmovntdq_MdqVdq', 'vlddqu_VdqMdq', 'vmovsldup_VdqWdq',
                    'vmovshdup_VdqWdq', 'vmovddup_VdqWq'}
            fp_narrow = {'vcvtps2dq_VdqWps', 'vcvttps2dq_VdqWps', 'vcvtdq2ps_VpsWdq',
                         'vcvtdq2pd_VpdWdq', 'vcvtpd2dq_VdqWpd', 'vcvttpd2dq_VdqWpd',
                         'vcvtpd2ps_VpsWpd', 'vcvtps2pd_VpdWps'}
            out = set()
            for i, n in enumerate(names[:1029]):
                if not n.startswith('v') or n in vex_only_names or n in wide or n in not_vector:
                    continue
                ops = operands(n)
                packed_fp = re.search(r'(ps|pd)', ops) and not re.search(r'(ss|sd)', ops) \
                    and n not in ('vinsertps_VpsHpsWpsIb', 'vextractps_EdVdqIb',
                                  'vmovlps_VqHqWq', 'vmovhps_VdqHqWq', 'vmovlps_MqVq',
                                  'vmovhps_MqVq', 'vmovlpd_MqVq', 'vmovlpd_VqHqMq',
                                  'vmovhpd_MqVq', 'vmovhpd_VdqHqMq') \
                    and n not in fp_narrow
                if not packed_fp:
                    out.add(i)
            for n in ('aesdec_VdqWdq', 'aesdeclast_VdqWdq', 'aesenc_VdqWdq',
                      'aesenclast_VdqWdq', 'aesimc_VdqWdq', 'aeskeygenassist_VdqWdqIb',
                      'pclmulqdq_VdqWdqIb'):
                out.add(index[n])
            return out
        fail("unknown rule %s" % r)

    attrs = [0] * NUM_FORMS
    counts = []
    for head, body, lineno in sections:
        if head[0] == 'attr':
            bit = int(head[1], 0)
            for ln, l in body:
                if l.startswith('rule:'):
                    parts = l.split()[1:]
                    members = rule(parts[0], parts[1:])
                else:
                    members = {form(n, "line %d" % ln) for n in l.split()}
                for i in members:
                    attrs[i] |= bit
        elif head[0] == 'count':
            counts.append((int(head[1], 0), int(head[2]), lineno))
    for bit, want, lineno in counts:
        have = sum(1 for a in attrs if a & bit)
        if have != want:
            fail("line %d: %d forms carry attribute %#x, expected %d" % (lineno, have, bit, want))

    # Opcode maps.
    und = index['undefined']
    maps = [[und] * 256 for _ in range(MAPS)]
    for head, body, lineno in sections:
        if head[0] == 'map':
            m = int(head[1])
            for ln, l in body:
                t = l.split()
                if len(t) % 2:
                    fail("line %d: odd number of items in a map line" % ln)
                for k in range(0, len(t), 2):
                    maps[m][int(t[k], 16)] = form(t[k + 1], "line %d" % ln)
        elif head[0] == 'copy':
            src = int(head[-1])
            for m in head[1:-2]:
                maps[int(m)] = list(maps[src])
        elif head[0] == 'clear':
            for m in head[1:]:
                for ln, l in body:
                    for op in l.split():
                        maps[int(m)][int(op, 16)] = und

    # Group rows: row 0 is all undefined; equal rows are shared.
    rows = [tuple([und] * 8)]
    row_of = {rows[0]: 0}
    group_rows = {}
    for head, body, lineno in sections:
        if head[0] != 'group':
            continue
        g = form(head[1], "line %d" % lineno)
        if not attrs[g] & 0x800:
            fail("line %d: %s is not a group form" % (lineno, head[1]))
        reg = mem = rows[0]
        for ln, l in body:
            t = l.split()
            if t[1:] == ['=']:
                r = reg
            else:
                if len(t) != 9:
                    fail("line %d: a group row has eight forms" % ln)
                r = tuple(form(n, "line %d" % ln) for n in t[1:])
            if t[0] == 'reg':
                reg = r
            elif t[0] == 'mem':
                mem = r
            else:
                fail("line %d: row kind must be reg or mem" % ln)
        for r in (reg, mem):
            if r not in row_of:
                row_of[r] = len(rows)
                rows.append(r)
        group_rows[g] = (row_of[reg], row_of[mem])
    for g in range(FIRST_GROUP + 1, NUM_FORMS):
        if g not in group_rows:
            fail("group form %s has no rows" % names[g])
    group_rows[FIRST_GROUP] = (0, 0)

    pseudo = {}
    for head, body, lineno in sections:
        if head == ['pseudo']:
            for ln, l in body:
                t = l.split()
                pseudo[form(t[0], "line %d" % ln)] = (form(t[1], "line %d" % ln),
                                                       form(t[2], "line %d" % ln))
    if sorted(pseudo) != list(range(1032, 1080)):
        fail("the pseudo table must hold exactly the forms 1032-1079")

    opsize = [[0] * NUM_FORMS for _ in range(8)]
    flags = [(0, 0, 0)] * NUM_FORMS
    seen_os, seen_fl = set(), set()
    for head, body, lineno in sections:
        if head[0] == 'opsize':
            vals = [int(v) for v in head[1:]]
            if len(vals) != 8:
                fail("line %d: eight operand sizes expected" % lineno)
            for ln, l in body:
                for n in l.split():
                    i = form(n, "line %d" % ln)
                    if i in seen_os:
                        fail("line %d: %s has two operand-size rows" % (ln, n))
                    seen_os.add(i)
                    for k in range(8):
                        opsize[k][i] = vals[k]
        elif head[0] == 'flags':
            vals = tuple(int(v, 0) for v in head[1:])
            for ln, l in body:
                for n in l.split():
                    i = form(n, "line %d" % ln)
                    if i in seen_fl:
                        fail("line %d: %s has two flags rows" % (ln, n))
                    seen_fl.add(i)
                    flags[i] = vals

    modrm = [0] * 512
    for head, body, lineno in sections:
        if head[0] == 'modrm':
            m = int(head[1])
            if len(body) != 16:
                fail("line %d: 16 ModRM rows expected" % lineno)
            for r, (ln, l) in enumerate(body):
                if len(l) != 16 or set(l) - {'0', '1'}:
                    fail("line %d: 16 digits 0/1 expected" % ln)
                for c in range(16):
                    modrm[m * 256 + r * 16 + c] = int(l[c])

    # The form a map-0/1 slot stands for in either mode, for checks and immediate sizes.
    def slot_forms(m, op):
        f = maps[m][op]
        out = []
        todo = [f]
        while todo:
            f = todo.pop()
            if f in pseudo:
                todo.extend(x for x in pseudo[f] if x not in (und, index['PROCESSED']))
            else:
                out.append(f)
        return out

    MODRM_LETTERS = set('CDEGMNPQRSUVW')

    def needs_modrm(f):
        if attrs[f] & 0x800:
            return True
        toks = tokenize(operands(names[f])) or []
        return any(a in MODRM_LETTERS for a, _ in toks) or \
            any(a == 'x87m' for a, _ in toks) or names[f] in ('ud0', 'ud1')

    for m in (0, 1):
        for op in range(256):
            for f in slot_forms(m, op):
                if f in (und, index['unimpl'], index['PROCESSED']) or \
                        names[f] in ('cbw', 'cwd'):
                    continue
                has = bool(modrm[m * 256 + op])
                if needs_modrm(f) != has and not (names[f] in ('ud2', 'emms')):
                    fail("map %d opcode %02X: ModRM presence %d disagrees with %s"
                         % (m, op, has, names[f]))

    # Immediate sizes from the operand letters of the slot's forms (group forms by the
    # immediate their members take).
    def imm_of(f, wide):
        n = names[f]
        if attrs[f] & 0x800:
            members = [x for r in group_rows[f] for x in rows[r] if x != und]
            sizes = {imm_of(x, wide) for x in members if not attrs[x] & 0x800}
            sizes.discard(0) if n in ('group3_Eb', 'group3_Ev') else None
            if len(sizes) > 1:
                fail("group %s mixes immediate sizes %s" % (n, sizes))
            return sizes.pop() if sizes else 0
        toks = tokenize(operands(n)) or []
        size = 0
        for a, s in toks:
            if a == 'I' or a == 'J':
                size += {'b': 1, 'w': 2, 'z': 4 if wide else 2, 'v': 4 if wide else 2}[s]
            elif a == 'A':
                size += 6 if wide else 4
            elif a == 'O':
                size += 4 if wide else 2
        return size

    imm32 = [0] * 512
    imm16 = [0] * 512
    for m in (0, 1):
        for op in range(256):
            fs = slot_forms(m, op)
            for wide, table in ((True, imm32), (False, imm16)):
                sizes = {imm_of(f, wide) for f in fs}
                if len(sizes) > 1:
                    fail("map %d opcode %02X: forms disagree on the immediate" % (m, op))
                table[m * 256 + op] = sizes.pop() if sizes else 0
    for head, body, lineno in sections:
        if head == ['imm']:
            for ln, l in body:
                m, op, s32, s16 = l.split()
                imm32[int(m) * 256 + int(op, 16)] = int(s32)
                imm16[int(m) * 256 + int(op, 16)] = int(s16)

    # Mnemonics.
    special = {'call_Ap': 'callf', 'call_Ep': 'callf', 'jmp_Ep': 'jmpf', 'jmp_Ap': 'jmpf',
               'prefetch_nta': 'prefetchnta', 'prefetch_t0': 'prefetcht0',
               'prefetch_t1': 'prefetcht1', 'prefetch_t2': 'prefetcht2',
               'prefetch_w': 'prefetchw', 'cbw': '', 'cwd': '', 'undefined': 'ud',
               'unimpl': 'unimplemented', 'gp': 'bad instr'}
    mnem = []
    for i, n in enumerate(names):
        if n in special:
            mnem.append(special[n])
        elif i >= 1032:
            mnem.append('')
        else:
            m = n.split('_', 1)[0]
            if attrs[i] & 0x100000 and m.startswith('v'):
                m = m[1:]
            mnem.append(m)

    # Layout classes: one per distinct way of printing the operands, "no operands" fixed
    # at 202. Vector registers print the same whatever their element type, and a memory
    # operand only needs its width.
    def canonical(a, sz):
        if a in 'VHULPN':
            return (a, '')
        if a in 'WQM':
            return (a, {'ps': 'dq', 'pd': 'dq', 'ss': 'd', 'sd': 'q', 'pi': 'q'}.get(sz, sz))
        return (a, sz)

    layouts = []
    layout_of = {}
    cls = []
    for i, n in enumerate(names):
        ops = operands(n) if i < 1029 else ''
        if n.startswith('prefetch_') or n in ('ud0', 'ud1'):
            ops = {'ud0': 'GvEv', 'ud1': 'GvEv'}.get(n, 'Mb')
        elif n in ('clflush', 'clflushopt', 'clwb', 'fxsave', 'fxrstor', 'xsave',
                   'xrstor', 'xsaveopt', 'vldmxcsr', 'vstmxcsr', 'fbld', 'fbstp'):
            ops = 'M'
        toks = tokenize(ops) if ops else []
        if toks is None:
            fail("cannot read the operands of %s" % n)
        if not toks:
            cls.append(NO_OPERANDS_CLASS)
            continue
        key = tuple(canonical(a, sz) for a, sz in toks)
        if key not in layout_of:
            layout_of[key] = len(layouts)
            layouts.append(key)
        cls.append(layout_of[key])
    if len(layouts) >= NO_OPERANDS_CLASS:
        fail("%d layout classes do not fit below %d" % (len(layouts), NO_OPERANDS_CLASS))

    # Operand rules the decoder checks, derived from each form's operands: the ModRM rm
    # operand must be a register (U, N, R) or memory (M); VEX.vvvv names an operand (H, B,
    # and the second source of the VEX forms of AES and PCLMULQDQ) or must be 1111; the
    # vector-only VEX forms require VEX.W0.
    rules = [0] * NUM_FORMS
    for i, n in enumerate(names[:1029]):
        toks = tokenize(operands(n)) or []
        kinds = {a for a, _ in toks}
        if cls[i] != NO_OPERANDS_CLASS:
            kinds |= {a for a, _ in layouts[cls[i]]}
        # Named E/W/Q, but memory-only: the non-temporal stores, and the broadcasts whose
        # register forms are AVX2.
        if 'M' in kinds or attrs[i] & 0x10000 or n in (
                'movnti_EyGy', 'movntq_QqPq', 'vbroadcastss_VpsWd', 'vbroadcastsd_VpdWq'):
            rules[i] |= 0x1
        if kinds & set('UNR'):
            rules[i] |= 0x2
        if kinds & set('HB') or n in ('aesdec_VdqWdq', 'aesdeclast_VdqWdq', 'aesenc_VdqWdq',
                                      'aesenclast_VdqWdq', 'pclmulqdq_VdqWdqIb'):
            rules[i] |= 0x4
        if n in ('vmovss_VssHssWss', 'vmovss_WssHssVss', 'vmovsd_VsdHsdWsd', 'vmovsd_WsdHsdVsd'):
            rules[i] |= 0x8
        if attrs[i] & 0x200000 and kinds and not kinds & set('GEB'):
            rules[i] |= 0x10

    # Output.
    with open(out_h, 'w') as h:
        h.write("// Generated by frontend/gen/qfx86_gen_tables.py from frontend/qfx86_tables.def.\n")
        h.write("#pragma once\n#include <stdint.h>\n\n")
        h.write("enum qfx86_FormId : uint32_t {\n")
        for i, n in enumerate(names):
            h.write("  QFX86_%s = %d,\n" % (n.upper(), i))
        h.write("  QFX86_FORM_COUNT = %d\n};\n\n" % NUM_FORMS)
        h.write("constexpr int kQfx86LayoutCount = %d;\n" % len(layouts))
        h.write("constexpr int kQfx86GroupRowCount = %d;\n" % len(rows))

    def kind_name(a, s):
        if a == '=':
            return 'QFX86_OPK_FIXED_%s' % s.upper() if s != '1' else 'QFX86_OPK_FIXED_ONE'
        if a == 'x87m':
            return 'QFX86_OPK_X87MEM_%s' % s.upper()
        return 'QFX86_OPK_%s' % a

    def size_name(a, s):
        if a in ('=', 'x87m'):
            return 'QFX86_OPS_NONE'
        return 'QFX86_OPS_%s' % (s.upper() if s else 'NONE')

    with open(out_c, 'w') as c:
        c.write("// Generated by frontend/gen/qfx86_gen_tables.py from frontend/qfx86_tables.def.\n")
        c.write("// Included by frontend/qfx86_tables.cpp, which checks the tables at compile time.\n\n")
        c.write("constexpr qfx86_Form kQfx86Forms[QFX86_FORM_COUNT] = {\n")
        for i, n in enumerate(names):
            c.write('  {"%s", "%s", %d},\n' % (n, mnem[i], cls[i]))
        c.write("};\n\n")
        c.write("constexpr uint32_t kQfx86FormAttrs[QFX86_FORM_COUNT] = {\n")
        for i in range(0, NUM_FORMS, 8):
            c.write("  " + ", ".join("%#x" % a for a in attrs[i:i + 8]) + ",\n")
        c.write("};\n\n")
        c.write("constexpr uint8_t kQfx86OperandRules[QFX86_FORM_COUNT] = {\n")
        for i in range(0, NUM_FORMS, 32):
            c.write("  " + ", ".join(str(x) for x in rules[i:i + 32]) + ",\n")
        c.write("};\n\n")
        c.write("constexpr uint16_t kQfx86OpcodeMap[12][256] = {\n")
        for m in range(MAPS):
            c.write("  {\n")
            for r in range(0, 256, 16):
                c.write("    " + ", ".join(str(x) for x in maps[m][r:r + 16]) + ",\n")
            c.write("  },\n")
        c.write("};\n\n")
        for nm, tab in (("kQfx86ModrmPresent", modrm), ("kQfx86ImmSize32", imm32),
                        ("kQfx86ImmSize16", imm16)):
            c.write("constexpr uint8_t %s[512] = {\n" % nm)
            for r in range(0, 512, 32):
                c.write("  " + ", ".join(str(x) for x in tab[r:r + 32]) + ",\n")
            c.write("};\n\n")
        c.write("constexpr uint8_t kQfx86GroupRows[QFX86_FORM_COUNT - QFX86_GRP_BEGIN][2] = {\n")
        for g in range(FIRST_GROUP, NUM_FORMS):
            c.write("  {%d, %d},  // %s\n" % (group_rows[g][0], group_rows[g][1], names[g]))
        c.write("};\n\n")
        c.write("constexpr uint16_t kQfx86GroupRowContent[kQfx86GroupRowCount][8] = {\n")
        for r in rows:
            c.write("  {" + ", ".join(str(x) for x in r) + "},\n")
        c.write("};\n\n")
        c.write("constexpr uint16_t kQfx86PseudoForms[QFX86_GRP_BEGIN - QFX86_PROCESSED][2] = {\n")
        for f in range(1032, 1080):
            c.write("  {%d, %d},  // %s\n" % (pseudo[f][0], pseudo[f][1], names[f]))
        c.write("};\n\n")
        c.write("constexpr uint8_t kQfx86OperandSize[8][QFX86_FORM_COUNT] = {\n")
        for k in range(8):
            c.write("  {\n")
            for r in range(0, NUM_FORMS, 40):
                c.write("    " + ", ".join(str(x) for x in opsize[k][r:r + 40]) + ",\n")
            c.write("  },\n")
        c.write("};\n\n")
        c.write("constexpr qfx86_FlagsEffect kQfx86FlagsEffect[QFX86_FORM_COUNT] = {\n")
        for r in range(0, NUM_FORMS, 8):
            c.write("  " + ", ".join("{%#x, %#x, %#x}" % f for f in flags[r:r + 8]) + ",\n")
        c.write("};\n\n")
        c.write("constexpr qfx86_Layout kQfx86Layouts[kQfx86LayoutCount] = {\n")
        for key in layouts:
            ops = ", ".join("{%s, %s}" % (kind_name(a, s), size_name(a, s)) for a, s in key)
            c.write("  {%d, {%s}},\n" % (len(key), ops))
        c.write("};\n")


if __name__ == '__main__':
    main()
