#include "mapper/qbarm_memory.h"

#include "mapper/qbarm_mapinsn.h"

uint32_t qbarm_MapQirLoad(const qir_Oper* oper, uint32_t, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirStore(const qir_Oper* oper, uint32_t, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirStoreZ(const qir_Oper* oper, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirStoreDb(const qir_Oper* oper, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirLoadIa(const qir_Oper* oper, uint32_t, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirLea(const qir_Oper* oper, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirAtomic(const qir_Oper* oper, uint32_t, bool, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}
