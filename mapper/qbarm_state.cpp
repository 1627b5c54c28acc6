#include "mapper/qbarm_state.h"

void qbarm_InitMapperState(qbarm_MapperState* s, qir_Block* block, const void* trace) {
  s->compCodeCount_ = 0;
  s->compCode_ = s->compCodeStore_;
  s->block_ = block;
  s->operEnd_ = nullptr;
  s->trace_ = trace;
  s->ldstAddrOptAllowed_ = 0;
  s->memOrderMode_ = 0;
  s->ipBase_ = 0;
  s->preferredAlignment_ = 0;
  s->handle_ = s;
  s->exitCount_ = 0;
  s->gaddrLiteralCount_ = 0;
  s->constLiteralCount_ = 0;
  s->callSiteCount_ = 0;
  s->returnPointCount_ = 0;
  s->callStubCount_ = 0;
  s->calleePushKey_ = 0;
  s->calleePushReturn_ = 0;
  s->incomingFlagsDead_ = false;
  s->continuationReturn_ = 0;
  s->calleeContinuation_ = false;
  s->continuationSaved_ = 0;
  s->continuationRspDelta_ = 0;
  s->continuationKept_ = 0;
  s->continuationSpare_ = false;
  s->continuationEnd_ = nullptr;
  s->continuationEndBefore_ = false;
  s->continuationStubRef_ = 0;
  s->continuationStubSaved_ = 0;
  s->continuationStubRspDelta_ = 0;
  s->continuationStubRead_[0] = s->continuationStubRead_[1] = ~uint64_t(0);
  s->outlineEntryCount_ = 0;
  s->nanFixupCount_ = 0;
  s->nanTestEntries_ = 0;
  s->scalarLoadOper_ = nullptr;
  s->intAccessOper_ = nullptr;
  s->lazyCmpEnd_ = 0;
  s->shortStubCount_ = 0;
  // No read has the lazy flags' zero bytes set: the first entry finds no last stub.
  s->lastFlagsRead_[0] = ~uint64_t(0);
  s->lastFlagsRead_[1] = 0;
  s->lastStubRef_ = 0;
  s->stubMemoValid_ = 0;
  s->traceMem_ = 0;
  // The record's lane slots hold whatever was there before: the first fill clears them.
  s->regs_.lanesUsed_ = kQbarmLanesUnwritten;
  qbarm_ResetRegCache(s);
  qbarm_ResetLazyFlags(s);
}
