#include "ir/msem_calcflags.h"

#include "msem/msem_calcflags_impl.h"
#include "msem/msem_dumpentry.h"

namespace {

using msem_cf::GetCf;
using msem_cf::GetZf;
using msem_cf::Materialise;
using msem_cf::CodeList;
using msem_cf::CodesBelow;


template <uint32_t... Codes>
constexpr msem_CalcFlagsTable MakeTable(CodeList<Codes...>) {
  return {{&GetCf<Codes>...}, {&GetZf<Codes>...}, {&Materialise<Codes>...}};
}

}  // namespace



const msem_CalcFlagsTable kCalcFlagsTable =
    MakeTable(CodesBelow<kMsemOcpCount>::Type());

void msem_CalcFlags(uint64_t code, uint64_t arg1, uint64_t arg2, uint64_t mask) {
  kCalcFlagsTable.materialise_[code](arg1, arg2, mask);
}

void msem_CalcFlagsOcp(uint64_t arg1, uint64_t arg2, uint64_t mask) {
  const uint32_t code = uint32_t(msem_CurrentContext()->flags_opcode_);
  if (code == 0) return;
  kCalcFlagsTable.materialise_[code](arg1, arg2, mask);
}

uint64_t msem_CalcFlagsOcpCf(uint64_t arg1, uint64_t arg2) {
  const msem_GuestContext* ctx = msem_CurrentContext();
  const uint32_t code = uint32_t(ctx->flags_opcode_);
  if (code == 0) return ctx->cf_;
  return kCalcFlagsTable.cf_[code](arg1, arg2);
}

uint64_t msem_CalcFlagsOcpZf(uint64_t arg1, uint64_t arg2) {
  const msem_GuestContext* ctx = msem_CurrentContext();
  const uint32_t code = uint32_t(ctx->flags_opcode_);
  if (code == 0) return ctx->zf_;
  return kCalcFlagsTable.zf_[code](arg1, arg2);
}

#if !defined(__aarch64__)
msem_ThreadArea* gMsemHostThreadArea;
#endif

DBG_GUEST_STATE_DUMP_ENTRY()
