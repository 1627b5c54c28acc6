#include "mapper/qbarm_prolog.h"

#include "mapper/qbarm_mapinsn.h"

uint32_t qbarm_MapQirBbProlog(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirHostCtxElem(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirRepMovs(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}

uint32_t qbarm_MapQirRepStos(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}
