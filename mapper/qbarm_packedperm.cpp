#include "mapper/qbarm_packedperm.h"

#include "mapper/qbarm_mapinsn.h"

uint32_t qbarm_MapQirPCmp(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirPShift(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirSMov(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirPMov(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirPShufb(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirPSignMask(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirPBcmp(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}
