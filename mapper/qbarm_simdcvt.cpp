#include "mapper/qbarm_simdcvt.h"

#include "mapper/qbarm_mapinsn.h"

uint32_t qbarm_MapQirPCvt(const qir_Oper* oper, qbarm_MapperState*) {
  qbarm_ReportNotYetLowered(oper);
}
