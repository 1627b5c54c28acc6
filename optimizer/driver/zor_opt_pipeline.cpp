// The region compile pipeline.
#include "optimizer/driver/zor_opt_pipeline.h"

#include "optimizer/intake/rdescr_region.h"

void zor_OptInitImage(rgnacq_CompiledRegion* image, uint32_t requestFlags) {
  image->flags_ = requestFlags;
  image->preferredAlignment_ = 0;
  image->mainOffset_ = kZorOptMainOffset;
  image->mainCapacity_ = kZorOptMainCapacity;
  image->mainLength_ = 0;
  image->compOffset_ = kZorOptCompOffset;
  image->compCapacity_ = kZorOptCompCapacity;
  image->compLength_ = 0;
  image->compCodeOffset_ = kZorOptCompCodeOffset;
  image->compCodeBytes_ = kZorOptCompCodeBytes;
  image->compCodeCount_ = 0;
  image->geOffset_ = kZorOptGeOffset;
  image->geBytes_ = kZorOptGeBytes;
  image->geCount_ = 0;
  image->mcallRelocs_.count = 0;
  image->gaddrRelocs_.count = 0;
}

zor_OptOutcome zor_OptCompileRegion(rdescr_Region*, rgnacq_CompiledRegion*, uint32_t) {
  return {ZOR_OPT_REFUSED, "no code generator"};
}
