// Compiled twice, once per front-end build (see zt_xlat_listing.h); the build decides which
// of the two functions this copy defines.
#include "frontend/tests/zt_xlat_listing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_x87.h"
#include "ir/qir_print.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

#if defined(QFX86_FOR_ZOROPT)
#define ZT_XLAT_LISTING zt_XlatListingZoropt
#else
#define ZT_XLAT_LISTING zt_XlatListingRuntime
#endif

std::string ZT_XLAT_LISTING(const uint8_t* bytes, uint32_t length, uint64_t addr) {
  static bool filled = false;
  if (!filled) {
    qfx86_InitHandlerTable();
    filled = true;
  }
  qfx86_DecodedInsn insn;
  qfx86_PrepareInsn(&insn, kQfx86Mode64, 0);
  if (qfx86_DecodeInstruction(&insn, bytes, length) != QFX86_DECODE_OK || insn.length == 0)
    return std::string();

  // The context a trace starts with, in flat 64-bit mode.
  std::unique_ptr<qir_Block> block(new qir_Block);
  qir_ResetBlock(block.get());
  block->guestStart_ = addr;
  block->flat_ = 1;
  qfx86_Context ctx{};
  ctx.insnAddr_ = addr;
  ctx.block_ = block.get();
  ctx.modeFlags_ = QFX86_MODE_FLAT;
  ctx.callCounter_ = 1;
  qfx86_X87InitCache(&ctx);
  qfx86_TranslateInstruction(block.get(), &ctx, &insn, false, nullptr);

  // The printer writes each line to a stream as it completes it: the listings go to one
  // unlinked scratch file, read back through a second descriptor as they grow.
  static qlibc_FILE* file = nullptr;
  static int readFd = -1;
  if (file == nullptr) {
    char name[] = "/tmp/zt_xlat_listingXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "(no scratch file)";
    close(fd);
    file = qlibc_fopen(name, "w");
    readFd = open(name, O_RDONLY);
    unlink(name);
    if (file == nullptr || readFd < 0) return "(no scratch file)";
  }
  qlog_Printer printer{file};
  for (const qir_Oper& o : qir_LiveOpers(block.get())) qir_PrintOper(&o, block.get(), &printer);
  qlibc_fflush(file);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(readFd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  return text;
}
