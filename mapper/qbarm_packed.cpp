#include "mapper/qbarm_packed.h"

#include "mapper/qbarm_fpscalar.h"
#include "mapper/qbarm_mapinsn.h"
#include "mapper/qbarm_operand.h"
#include "mapper/qbarm_packedperm.h"
#include "mapper/qbarm_simdcvt.h"

uint32_t qbarm_MapQirPRound(const qir_Oper* oper, qbarm_MapperState* s) {
  switch (oper->opcode_) {
    case QIR_PCMP: return qbarm_MapQirPCmp(oper, s);
    case QIR_PSHIFT: return qbarm_MapQirPShift(oper, s);
    case QIR_SMOV: return qbarm_MapQirSMov(oper, s);
    case QIR_PMOV: return qbarm_MapQirPMov(oper, s);
    case QIR_PSHUFB: return qbarm_MapQirPShufb(oper, s);
    case QIR_PSIGNMASK: return qbarm_MapQirPSignMask(oper, s);
    case QIR_PBCMP: return qbarm_MapQirPBcmp(oper, s);
    case QIR_PCVT: return qbarm_MapQirPCvt(oper, s);
    case QIR_PFCMP: return qbarm_MapQirPFCmp(oper, s);
    case QIR_PAND: qbarm_EmitPThreeSameOper(oper, 0, s); return 1;
    case QIR_PANDN: qbarm_EmitPThreeSameOper(oper, 1, s); return 1;
    case QIR_POR: qbarm_EmitPThreeSameOper(oper, 2, s); return 1;
    case QIR_PORN: qbarm_EmitPThreeSameOper(oper, 3, s); return 1;
    case QIR_PXOR: qbarm_EmitPThreeSameOper(oper, 4, s); return 1;
    case QIR_IMOV: case QIR_PADD: case QIR_PSUB: case QIR_PMUL: case QIR_PDIV: case QIR_PHADD: case QIR_PHSUB:
    case QIR_PHADDL: case QIR_PADDHALF: case QIR_PSUBHALF: case QIR_PADDHN: case QIR_PSUBHN:
    case QIR_PADDSUB: case QIR_PABSDIFF: case QIR_PSQRT: case QIR_PRSQRTEST: case QIR_PRCPEST:
    case QIR_PRSQRTSTEP: case QIR_PRCPSTEP: case QIR_PMIN: case QIR_PMAX: case QIR_PHMIN:
    case QIR_PHMAX: case QIR_PABS: case QIR_PNEG: case QIR_PNOT: case QIR_PLOAD: case QIR_PLOADH:
    case QIR_PSTORE: case QIR_PSTOREH: case QIR_PACK: case QIR_UNPACK: case QIR_PTRN:
    case QIR_PROUND: case QIR_PEXTR: case QIR_PEXTEND: case QIR_PNARROW: case QIR_PBITSELECT:
    case QIR_PBITCNT:
      qbarm_ReportNotYetLowered(oper);
    default: qbarm_ReportUnsupportedInstruction(oper);
  }
}
