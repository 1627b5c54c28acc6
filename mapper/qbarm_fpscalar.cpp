#include "mapper/qbarm_fpscalar.h"

#include "mapper/qbarm_mapinsn.h"

uint32_t qbarm_MapQirFToInt(const qir_Oper* oper, uint32_t, uint32_t, bool, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirIntToF(const qir_Oper* oper, uint32_t, uint32_t, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirFMergeCc(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirFFma(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirFMovLiteral(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirFStore(const qir_Oper* oper, uint32_t, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirFLoad(const qir_Oper* oper, uint32_t, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirFCmp(const qir_Oper* oper, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirPFCmp(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}
