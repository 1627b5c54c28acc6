#include "mapper/qbarm_intops.h"

#include "mapper/qbarm_mapinsn.h"

uint32_t qbarm_MapQirAddSub(const qir_Oper* oper, bool, bool, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirLogic(const qir_Oper* oper, bool, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirShift(const qir_Oper* oper, bool, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirRol(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirExtr(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirExtend(const qir_Oper* oper, bool, bool, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirDivMod(const qir_Oper* oper, bool, bool, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirMulHigh64(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirMulHigh32(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirMerge(const qir_Oper* oper, bool, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirBcmp(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}
