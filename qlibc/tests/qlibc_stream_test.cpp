// Streams on real descriptors (through qemu-user): the write calls a descriptor sees,
// block reads, positions, pushback, the sticky flags, the pool of 20 records, bad modes,
// closed streams, the at-exit flush, and formatted input and output over files compared
// with the C library.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_exit.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_sys.h"
#include "tests/support/zt_block.h"
#include "tsp/tsp_model.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// Drives qlibc streams over temporary files, sockets, kernel files and callbacks, and compares
// what they do with what the host C library or the kernel reports. The helpers prepare and read
// back files through the host library, so they see only bytes that have really left a qlibc
// stream. The tests share the runtime's stream pool, errno and at-exit table: they close what they
// open, and several of them count on the lowest free record being handed out next. Scenarios that
// close a standard stream or leave through qlibc_exit run as death tests.
std::string TempPath(const char* tag) {
  // The process id keeps runs in parallel apart, and the tag keeps the files within one run apart.
  return "/tmp/qlibc_stream_test." + std::to_string(getpid()) + "." + tag;
}

// The file is created or truncated, and closed before the path is returned, so the content is on
// file when a qlibc stream opens it.
std::string WriteFile(const char* tag, const std::string& content) {
  std::string path = TempPath(tag);
  FILE* f = fopen(path.c_str(), "w");
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  return path;
}

// Opens the path afresh on every call, so bytes still held in a qlibc stream do not show. A
// missing file gives a text of its own, which a comparison can tell from an empty file.
std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// The period of 26 does not divide the block size: byte 1024 is 'k', not 'a', so a block repeated,
// dropped or shifted changes the text. The letters contain no percent sign, which lets the result
// serve as a printf format too.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// The write calls made to descriptor `fd` while fn runs: the descriptor is a sequenced-
// packet socket for that time, so every write arrives as one message of its own.
struct Writes {
  // One entry for each write call, in call order.
  std::vector<size_t> sizes;
  std::string text;
};
// The messages are collected only after fn has returned, on the same thread, so everything fn
// writes has to fit into the socket's queue; otherwise its write would block with nobody reading.
template <class Fn>
Writes CaptureWrites(int fd, Fn fn) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // Empties the host library's own buffers first; text pending there could otherwise be flushed
  // into the socket and be counted as a write of fn.
  fflush(nullptr);
  int saved = dup(fd);
  dup2(sv[0], fd);
  fn();
  dup2(saved, fd);
  close(saved);
  close(sv[0]);
  Writes w;
  // A packet longer than the buffer would lose its tail, so this is far larger than the 1024-byte
  // blocks expected.
  char buf[65536];
  for (;;) {
    // By now the writing end is closed, so the loop stops once the queue is empty, and the flag
    // keeps it from waiting.
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    w.sizes.push_back(size_t(n));
    w.text.append(buf, size_t(n));
  }
  close(sv[1]);
  return w;
}

using Sizes = std::vector<size_t>;

// 199 blanks in twelve pieces of 16 and one of 7, then the digit.
Sizes MoreThanEight() {
  Sizes s(12, 16);
  s.push_back(7);
  s.push_back(1);
  return s;
}

TEST(QlibcStream, StandardStreamsWriteEachPieceAtOnce) {
  std::string big = Pattern(3000);
  std::string mid = Pattern(2500);
  // Each capture runs while the array is being initialised, and the comparisons follow when the
  // descriptors are back in place. The sizes come from the pieces of a conversion: "ab%5dcd" with
  // 42 gives "ab", three blanks, "42" and "cd", hence 2, 3, 2, 2. Text of 3000 bytes goes out as
  // 1024 + 1024 + 952.
  struct Case {
    const char* what;
    Sizes sizes;
    std::string text;
    Writes got;
  } cases[] = {
      {"text, blanks, digits, text", {2, 3, 2, 2}, "ab   42cd",
       CaptureWrites(1, [] { EXPECT_EQ(qlibc_printf("ab%5dcd", 42), 9); })},
      {"a long fill in pieces of 16", {16, 16, 7, 1}, std::string(39, ' ') + "1",
       CaptureWrites(1, [] { qlibc_printf("%40d", 1); })},
      {"more than eight pieces", MoreThanEight(), std::string(199, ' ') + "7",
       CaptureWrites(1, [] { qlibc_printf("%200d", 7); })},
      {"left-justified", {1, 16, 3, 1}, "x" + std::string(19, ' ') + "|",
       CaptureWrites(1, [] { qlibc_printf("%-20s|", "x"); })},
      {"sign, zeros, digits", {1, 4, 1}, "-00003", CaptureWrites(1, [] { qlibc_printf("%+.5d", -3); })},
      {"prefix, zeros, digits", {2, 6, 2}, "0x000000ff", CaptureWrites(1, [] { qlibc_printf("%#010x", 255); })},
      {"no line buffering", {4}, "a\nb\n", CaptureWrites(1, [] { qlibc_printf("a\nb\n"); })},
      {"nothing to write", {}, "", CaptureWrites(1, [] { EXPECT_EQ(qlibc_printf("%s", ""), 0); })},
      {"a long string in blocks of 1024", {1024, 1024, 452}, mid,
       CaptureWrites(1, [&] { qlibc_printf("%s", mid.c_str()); })},
      {"long text in blocks of 1024", {1024, 1024, 952}, big,
       CaptureWrites(1, [&] { qlibc_printf(big.c_str()); })},
      {"fwrite in blocks of 1024", {1024, 1024, 952}, big,
       CaptureWrites(1, [&] { EXPECT_EQ(qlibc_fwrite(big.data(), 1, 3000, qlibc_stdout), 3000u); })},
      {"fwrite of whole items", {1024, 1024, 952}, big,
       CaptureWrites(1, [&] { EXPECT_EQ(qlibc_fwrite(big.data(), 300, 10, qlibc_stdout), 10u); })},
      {"standard error", {7, 1, 1}, "error: 5\n", CaptureWrites(2, [] { qlibc_fprintf(qlibc_stderr, "error: %d\n", 5); })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.sizes, c.sizes) << c.what;
    EXPECT_EQ(c.got.text, c.text) << c.what;
  }
  // Nothing is ever held back in the standard streams.
  EXPECT_EQ(qlibc_stdout->writeSpace_, 0);
  // Position and base coincide when no byte is pending.
  EXPECT_EQ(qlibc_stdout->position_, qlibc_stdout->base_);
  EXPECT_NE(qlibc_stdout->flags_ & kQlibcStreamUnbuffered, 0);
}

TEST(QlibcStream, SetupPutsTheFlushIntoTheReservedAtExitEntry) {
  // May be called again after set-up has already happened; the checks below hold either way.
  qlibc_InitStdio();
  EXPECT_EQ(gQlibcStdioReady, 1);
  EXPECT_EQ(gQlibcAtExitTable.entries[0].handler, &qlibc_FlushAllFiles);
  EXPECT_EQ(gQlibcAtExitTable.entries[0].arg, nullptr);
  EXPECT_EQ(gQlibcAtExitTable.entries[0].handle, nullptr);
  EXPECT_EQ(gQlibcAtExitTable.finished, 0);
  // Each pool record has its extension attached before it is ever opened; pushback state, for one,
  // is kept there.
  for (const qlibc_FILE& f : gQlibcMoreStreams) EXPECT_NE(f.ext_, nullptr);
}

TEST(QlibcStream, SetupTakesTheAtExitLockOnceConstructorsHaveRun) {
  tsp_BuildAtExitLock();
  // With this flag set, set-up goes through the at-exit lock. It is cleared again at the end so
  // that later tests run as before.
  qlibc_crt_up = 1;
  // Pretends that set-up has not happened yet, so that the thread has work to do under the lock.
  gQlibcStdioReady = 0;
  tsp_AcquireLock(&gTspAtExitLock, "test", 0);
  // The thread body is passed as a plain function pointer and so cannot capture; the flag is
  // static for that reason and is reset separately.
  static std::atomic<bool> done;
  done = false;
  zt_BlockThread t;
  zt_StartThreadOnBlock(
      &t,
      [](void*) {
        qlibc_InitStdio();
        done = true;
      },
      nullptr);
  // Gives the thread time to reach the lock. While this thread holds it, neither flag may change.
  usleep(100000);
  EXPECT_FALSE(done);
  EXPECT_EQ(gQlibcStdioReady, 0);
  // The release has to come before the join, since the thread cannot finish while the lock is held
  // here.
  tsp_ReleaseLock(&gTspAtExitLock);
  zt_JoinThreadOnBlock(&t);
  EXPECT_EQ(gQlibcStdioReady, 1);
  qlibc_crt_up = 0;
}

// A stream made to buffer by hand takes the buffered path of the writer: fill and flush,
// direct writes of whole buffers, copies of what is smaller.
TEST(QlibcStream, BufferedWriterFillsFlushesAndWritesWholeBuffers) {
  // Static because the write callback is a plain function pointer without captures. It records the
  // length of every call.
  static std::vector<int> calls;
  calls.clear();
  qlibc_StreamExt ext{};
  qlibc_FILE f{};
  f.flags_ = kQlibcStreamWriting;
  // There is no descriptor behind this stream; output goes to the callback.
  f.fd_ = -1;
  f.cookie_ = &f;
  f.write_ = [](void*, const char*, int n) {
    calls.push_back(n);
    return n;
  };
  f.ext_ = &ext;
  // An empty buffer: the position is at the base and the write space equals the full size. The
  // writer keeps these in step, with the pending bytes lying between base and position.
  f.base_ = f.buffer_;
  f.position_ = f.base_;
  f.size_ = kQlibcStreamBufferSize;
  f.writeSpace_ = kQlibcStreamBufferSize;
  std::string data = Pattern(2100);
  EXPECT_EQ(qlibc_fwrite(data.data(), 1, 100, &f), 100u);
  EXPECT_TRUE(calls.empty());
  // With 100 bytes held, 924 of these fill the buffer and cause the first write of 1024. Of the
  // 1076 left, 1024 go out directly, and the last 52 stay in the buffer.
  EXPECT_EQ(qlibc_fwrite(data.data() + 100, 1, 2000, &f), 2000u);
  EXPECT_EQ(calls, (std::vector<int>{1024, 1024}));
  EXPECT_EQ(f.position_ - f.base_, 52);
  EXPECT_EQ(qlibc_fflush(&f), 0);
  EXPECT_EQ(calls, (std::vector<int>{1024, 1024, 52}));
  // A flush gives the whole buffer back to the writer.
  EXPECT_EQ(f.writeSpace_, kQlibcStreamBufferSize);
  // Closing writes out what the buffer holds.
  EXPECT_EQ(qlibc_fwrite(data.data(), 1, 10, &f), 10u);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(qlibc_fclose(&f), 0);
  EXPECT_EQ(calls, (std::vector<int>{1024, 1024, 52, 10}));
  EXPECT_EQ(f.flags_, 0);
  // Closing has zeroed the flags, which marks the record as free, so it is made a writing stream
  // again by hand.
  f.flags_ = kQlibcStreamWriting;
  // A failing write sets the error flag, and formatted output then fails for good.
  f.write_ = [](void*, const char*, int) { return -1; };
  // The 2100 bytes are more than the buffer holds, so the failing callback is reached within this
  // call and the error is not put off to a later flush.
  EXPECT_EQ(qlibc_fprintf(&f, "%s", data.c_str()), -1);
  EXPECT_NE(f.flags_ & kQlibcStreamError, 0);
  // The callback works again, yet the next call still fails: the error flag alone decides.
  f.write_ = [](void*, const char*, int n) { return n; };
  EXPECT_EQ(qlibc_fprintf(&f, "x"), -1);
}

TEST(QlibcStreamDeathTest, ExitFlushesPendingOutputAfterTheOtherHandlers) {
  std::string path = TempPath("atexit");
  // The child's exit code carries the file size at the moment before the exit, plus 3. The
  // registered handler then adds its text to the same buffer, and the flush in the reserved entry
  // runs after it and writes both pieces out.
  EXPECT_EXIT(
      {
        qlibc_FILE* fp = qlibc_fopen(path.c_str(), "w");
        // Make the stream hold its output back, which no stream does on its own.
        qlibc_WriteSetup(fp);
        fp->flags_ = int16_t(fp->flags_ & ~kQlibcStreamUnbuffered);
        fp->size_ = kQlibcStreamBufferSize;
        fp->writeSpace_ = kQlibcStreamBufferSize;
        qlibc_fprintf(fp, "held %d", 42);
        qlibc_atexit([](void* p) { qlibc_fprintf(static_cast<qlibc_FILE*>(p), " and a handler's"); }, fp,
                     nullptr);
        struct stat st;
        stat(path.c_str(), &st);
        qlibc_exit(int(st.st_size) + 3);  // 3: nothing reached the file before the exit
      },
      zt::ExitedWithCode(3), "");
  EXPECT_EQ(ReadFile(path), "held 42 and a handler's");
  unlink(path.c_str());
}

TEST(QlibcStream, DescriptorStreamsAreWrittenBeforeTheyAreClosed) {
  std::string path = TempPath("close");
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(qlibc_fprintf(fp, "%s-%05d", "id", 42), 8);
  // Read back with the stream still open and no flush in between: the output has reached the file
  // by the time the call returns.
  EXPECT_EQ(ReadFile(path), "id-00042");
  EXPECT_EQ(qlibc_fclose(fp), 0);
  EXPECT_EQ(ReadFile(path), "id-00042");
  // Appending starts at the end and knows its offset from the start.
  fp = qlibc_fopen(path.c_str(), "a");
  ASSERT_NE(fp, nullptr);
  // The 8 bytes already in the file count, although this stream has not written anything yet.
  EXPECT_EQ(qlibc_ftell(fp), 8);
  EXPECT_EQ(qlibc_fprintf(fp, "+%x", 255), 3);
  EXPECT_EQ(qlibc_ftell(fp), 11);
  EXPECT_EQ(qlibc_fclose(fp), 0);
  EXPECT_EQ(ReadFile(path), "id-00042+ff");
  unlink(path.c_str());
}

TEST(QlibcStream, ReadsInBlocksAndTellsTheReadersPosition) {
  std::string content = Pattern(5000);
  std::string path = WriteFile("tell", content);
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[4096];
  // The stream takes a whole block of 1024 from the descriptor and hands out 10 bytes, leaving
  // 1014 unread. The position told is the descriptor's offset less the unread bytes: 1024 - 1014 =
  // 10.
  EXPECT_EQ(qlibc_fread(buf, 1, 10, fp), 10u);
  EXPECT_EQ(std::string(buf, 10), content.substr(0, 10));
  EXPECT_EQ(lseek(fp->fd_, 0, SEEK_CUR), 1024);  // one block read
  EXPECT_EQ(fp->readCount_, 1014);
  EXPECT_EQ(qlibc_ftell(fp), 10);
  EXPECT_EQ(fp->fdOffset_, 1024);
  // Pushback counts against the position, through both of its routes.
  EXPECT_EQ(qlibc_ungetc(content[9], fp), content[9]);
  EXPECT_EQ(qlibc_ftell(fp), 9);
  // The byte before the reader is content[8], an 'i', so '#' cannot be returned by stepping back
  // in the buffer and goes to the pushback area. The position still drops by one, from 9 to 8.
  EXPECT_EQ(qlibc_ungetc('#', fp), '#');
  EXPECT_EQ(qlibc_ftell(fp), 8);
  EXPECT_EQ(qlibc_fread(buf, 1, 3, fp), 3u);
  EXPECT_EQ(std::string(buf, 3), "#" + content.substr(9, 2));
  EXPECT_EQ(qlibc_ftell(fp), 11);
  // Seeking from the current position starts where the reader is, not where the
  // descriptor is.
  EXPECT_EQ(qlibc_fseek(fp, 0, QLIBC_SEEK_CUR), 0);
  EXPECT_EQ(qlibc_ftell(fp), 11);
  EXPECT_EQ(qlibc_fseek(fp, 5, QLIBC_SEEK_CUR), 0);
  // The reader was at 11, so five further on is 16. Counting from the descriptor, which had read
  // ahead, would land far beyond that.
  EXPECT_EQ(qlibc_fread(buf, 1, 4, fp), 4u);
  EXPECT_EQ(std::string(buf, 4), content.substr(16, 4));
  // A read across several blocks, then a short one at the end.
  EXPECT_EQ(qlibc_fseek(fp, 100, QLIBC_SEEK_SET), 0);
  EXPECT_EQ(qlibc_fread(buf, 1, 3000, fp), 3000u);
  EXPECT_EQ(std::string(buf, 3000), content.substr(100, 3000));
  EXPECT_EQ(qlibc_ftell(fp), 3100);
  // From 3100 to 5000 there are 1900 bytes, which makes 19 whole items of 100 out of the 40 asked
  // for.
  EXPECT_EQ(qlibc_fread(buf, 100, 40, fp), 19u);  // whole items only
  EXPECT_EQ(qlibc_ftell(fp), 5000);
  // The read before ran into the end of the file; the seek also clears that state, so the last 10
  // bytes can be read.
  EXPECT_EQ(qlibc_fseek(fp, -10, QLIBC_SEEK_END), 0);
  EXPECT_EQ(qlibc_fread(buf, 1, 100, fp), 10u);
  EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

TEST(QlibcStream, EndOfFileIsStickyUntilASeek) {
  std::string path = WriteFile("eof", "abc");
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[16];
  EXPECT_EQ(qlibc_fread(buf, 1, 10, fp), 3u);
  EXPECT_NE(fp->flags_ & kQlibcStreamEof, 0);
  // The file grows through a second descriptor. The stream could now read more, but its
  // end-of-file flag stops it before it tries.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(fd, "defg", 4), 4);
  close(fd);
  EXPECT_EQ(qlibc_fread(buf, 1, 10, fp), 0u);
  EXPECT_EQ(qlibc_Refill(fp), -1);
  // Moves by nothing: the reader stays at offset 3, and only the flag is cleared.
  EXPECT_EQ(qlibc_fseek(fp, 0, QLIBC_SEEK_CUR), 0);
  EXPECT_EQ(qlibc_fread(buf, 1, 10, fp), 4u);
  EXPECT_EQ(std::string(buf, 4), "defg");
  // A pushback clears it as well.
  EXPECT_EQ(qlibc_fread(buf, 1, 1, fp), 0u);
  EXPECT_EQ(qlibc_ungetc('z', fp), 'z');
  EXPECT_EQ(fp->flags_ & kQlibcStreamEof, 0);
  // One byte comes from the pushback, then the file is at its end again, so 1 of 10 is returned.
  EXPECT_EQ(qlibc_fread(buf, 1, 10, fp), 1u);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

TEST(QlibcStream, PushbackHoldsThreeBytesUnlessTheyAreTheOnesJustRead) {
  std::string path = WriteFile("unget", "abcdef");
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[16];
  // The whole six-byte file is now in the buffer with the reader at 'c', so 'b' and then 'a' can
  // be returned by moving the reader back.
  EXPECT_EQ(qlibc_fread(buf, 1, 2, fp), 2u);
  // The bytes just read go back without the pushback area, as far back as the buffer's start.
  EXPECT_EQ(qlibc_ungetc('b', fp), 'b');
  EXPECT_EQ(qlibc_ungetc('a', fp), 'a');
  // Still null: the pushback area has not been used so far.
  EXPECT_EQ(fp->ext_->pushbackBase_, nullptr);
  // The reader is at the buffer's start, so these go to the pushback area, which is full after
  // three; 'w' is refused and leaves the stream as it was.
  EXPECT_EQ(qlibc_ungetc('x', fp), 'x');
  EXPECT_EQ(qlibc_ungetc('y', fp), 'y');
  EXPECT_EQ(qlibc_ungetc('z', fp), 'z');
  EXPECT_EQ(qlibc_ungetc('w', fp), -1);
  EXPECT_EQ(qlibc_ungetc(-1, fp), -1);
  // Last in, first out: z, y, x, followed by the six bytes of the file.
  EXPECT_EQ(qlibc_fread(buf, 1, 16, fp), 9u);
  EXPECT_EQ(std::string(buf, 9), "zyxabcdef");
  // Four different bytes after a read: the fourth fails.
  EXPECT_EQ(qlibc_fseek(fp, 2, QLIBC_SEEK_SET), 0);
  EXPECT_EQ(qlibc_fread(buf, 1, 1, fp), 1u);
  // The byte just read is 'c', so '1' does not match it and the pushback area is used from the
  // first byte on.
  EXPECT_EQ(qlibc_ungetc('1', fp), '1');
  EXPECT_EQ(qlibc_ungetc('2', fp), '2');
  EXPECT_EQ(qlibc_ungetc('3', fp), '3');
  EXPECT_EQ(qlibc_ungetc('4', fp), -1);
  EXPECT_EQ(qlibc_fread(buf, 1, 16, fp), 6u);
  EXPECT_EQ(std::string(buf, 6), "321def");
  EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

TEST(QlibcStream, ModesSelectReadingWritingOrBoth) {
  std::string path = WriteFile("modes", "0123456789");
  // The first letter picks the base mode, and a plus counts as second or third character; other
  // letters change nothing here, so "rw" only reads. The modes that truncate come last in the
  // table.
  struct Case {
    const char* mode;
    int flags;
    int access;
  } cases[] = {
      {"r", kQlibcStreamReading, O_RDONLY},      {"rb", kQlibcStreamReading, O_RDONLY},
      {"rw", kQlibcStreamReading, O_RDONLY},     {"r+", kQlibcStreamReadWrite, O_RDWR},
      {"r+b", kQlibcStreamReadWrite, O_RDWR},    {"rb+", kQlibcStreamReadWrite, O_RDWR},
      {"rb+x", kQlibcStreamReadWrite, O_RDWR},   {"a", kQlibcStreamWriting, O_WRONLY},
      {"ab", kQlibcStreamWriting, O_WRONLY},     {"a+", kQlibcStreamReadWrite, O_RDWR},
      {"w+", kQlibcStreamReadWrite, O_RDWR},     {"w", kQlibcStreamWriting, O_WRONLY},
  };
  for (const Case& c : cases) {
    qlibc_FILE* fp = qlibc_fopen(path.c_str(), c.mode);
    ASSERT_NE(fp, nullptr) << c.mode;
    // Whether the offset is already known depends on the mode, appending being one case where it
    // is, so that bit is left out of the comparison.
    EXPECT_EQ(fp->flags_ & ~kQlibcStreamOffsetValid, c.flags) << c.mode;
    EXPECT_EQ(fcntl(fp->fd_, F_GETFL) & O_ACCMODE, c.access) << c.mode;
    EXPECT_EQ(qlibc_fclose(fp), 0);
  }
  EXPECT_EQ(ReadFile(path), "");  // truncated by the w modes
  const char* bad[] = {"x", "", "+r", "R", "b"};
  for (const char* mode : bad) {
    // Cleared before each open, so that the value checked comes from this mode and not from the
    // one before.
    qlibc_errno() = 0;
    EXPECT_EQ(qlibc_fopen(path.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(qlibc_errno(), QLIBC_EINVAL) << mode;
  }
  EXPECT_EQ(qlibc_fopen(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(qlibc_errno(), QLIBC_EINVAL);
  EXPECT_EQ(qlibc_fopen((path + ".missing").c_str(), "r"), nullptr);
  EXPECT_EQ(qlibc_errno(), QLIBC_ENOENT);
  unlink(path.c_str());
}

TEST(QlibcStream, ReadWriteStreamsSwitchDirection) {
  std::string path = WriteFile("rw", "hello world");
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r+");
  ASSERT_NE(fp, nullptr);
  char buf[16] = {};
  EXPECT_EQ(qlibc_fread(buf, 1, 5, fp), 5u);
  // The first read took in all 11 bytes, so the descriptor is at 11 while the reader is at 5. The
  // seek settles where the following write lands, and the next one brings the stream back to
  // reading.
  EXPECT_EQ(qlibc_fseek(fp, 6, QLIBC_SEEK_SET), 0);
  EXPECT_EQ(qlibc_fprintf(fp, "%s", "WORLD"), 5);
  EXPECT_EQ(qlibc_fseek(fp, 0, QLIBC_SEEK_SET), 0);
  EXPECT_EQ(qlibc_fread(buf, 1, 16, fp), 11u);
  EXPECT_EQ(std::string(buf, 11), "hello WORLD");
  EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

TEST(QlibcStream, TwentyStreamsAtMost) {
  std::string path = WriteFile("pool", "x");
  std::vector<qlibc_FILE*> open;
  for (int i = 0; i < kQlibcMoreStreamCount; ++i) {
    qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr) << i;
    // Records are handed out in order from the first free one. This holds only if no earlier test
    // has left a stream open.
    EXPECT_EQ(fp, &gQlibcMoreStreams[i]);
    open.push_back(fp);
  }
  // A marker value: an exhausted pool is reported by the null result alone.
  qlibc_errno() = 12345;
  EXPECT_EQ(qlibc_fopen(path.c_str(), "r"), nullptr);
  EXPECT_EQ(qlibc_errno(), 12345);  // untouched
  EXPECT_EQ(qlibc_fclose(open[5]), 0);
  // Record 5 is the only free one now, so it must be the one returned.
  EXPECT_EQ(qlibc_fopen(path.c_str(), "r"), open[5]);
  for (qlibc_FILE* fp : open) EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

TEST(QlibcStreamDeathTest, AClosedStandardStreamIsReusedFirst) {
  std::string path = WriteFile("reuse", "x");
  // Closing standard input would affect the tests after this one, so it happens in a child. Exit
  // code 1 means that the close failed, 2 that another record or the wrong byte came back, and 7
  // that the new file took over standard input's record.
  EXPECT_EXIT(
      {
        if (qlibc_fclose(qlibc_stdin) != 0) qlibc_exit(1);
        qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r");
        char c = 0;
        qlibc_fread(&c, 1, 1, fp);
        qlibc_exit(fp == qlibc_stdin && c == 'x' ? 7 : 2);
      },
      zt::ExitedWithCode(7), "");
  unlink(path.c_str());
}

TEST(QlibcStream, ClosedStreamsRefuseEveryOperation) {
  std::string path = WriteFile("closed", "0123456789");
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r+");
  ASSERT_NE(fp, nullptr);
  char buf[8];
  EXPECT_EQ(qlibc_fread(buf, 1, 4, fp), 4u);
  EXPECT_EQ(qlibc_fclose(fp), 0);
  // The descriptor number goes to another file, which a stale stream must not touch.
  std::string other = WriteFile("other", "abcdefghij");
  int fd = open(other.c_str(), O_RDWR);
  // The kernel gives out the lowest free number, so the new file gets the one just closed, and the
  // closed record still carries it. Without this match the rest of the test would prove nothing.
  ASSERT_EQ(fd, fp->fd_);
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_fclose(fp), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  EXPECT_EQ(qlibc_fread(buf, 1, 4, fp), 0u);
  EXPECT_EQ(qlibc_fwrite("zz", 1, 2, fp), 0u);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_fprintf(fp, "%d", 1), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  EXPECT_EQ(qlibc_fseek(fp, 0, QLIBC_SEEK_END), -1);
  EXPECT_EQ(qlibc_ftell(fp), -1);
  EXPECT_EQ(qlibc_fflush(fp), -1);
  EXPECT_EQ(qlibc_ungetc('a', fp), -1);
  int v = 0;
  EXPECT_EQ(qlibc_fscanf(fp, "%d", &v), -1);
  // A refused call must not leave even an error flag behind, since nonzero flags would make the
  // record look taken.
  EXPECT_EQ(fp->flags_, 0);  // still free
  // The seek to the end above must not have moved the other file's offset.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(ReadFile(other), "abcdefghij");
  close(fd);
  // The record is taken again by the next open.
  qlibc_FILE* again = qlibc_fopen(path.c_str(), "r");
  EXPECT_EQ(again, fp);
  EXPECT_EQ(qlibc_fclose(again), 0);
  unlink(path.c_str());
  unlink(other.c_str());
}

TEST(QlibcStream, StreamsThatCannotDoAnOperationSayWhy) {
  std::string path = WriteFile("cannot", "12");
  qlibc_FILE* rd = qlibc_fopen(path.c_str(), "r");
  ASSERT_NE(rd, nullptr);
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_fprintf(rd, "x"), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  EXPECT_EQ(qlibc_fwrite("x", 1, 1, rd), 0u);
  // A refused write reports through errno and leaves the error flag clear; the refused read
  // further down does set it.
  EXPECT_EQ(rd->flags_ & kQlibcStreamError, 0);
  EXPECT_EQ(qlibc_fclose(rd), 0);
  qlibc_FILE* wr = qlibc_fopen(path.c_str(), "a");
  char c;
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_fread(&c, 1, 1, wr), 0u);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  EXPECT_NE(wr->flags_ & kQlibcStreamError, 0);
  EXPECT_EQ(qlibc_ungetc('c', wr), -1);
  EXPECT_EQ(qlibc_fclose(wr), 0);
  // Standard input is not flushed.
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_fflush(qlibc_stdin), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_EBADF);
  // Pipes and string streams cannot be positioned.
  qlibc_FILE s;
  qlibc_StreamExt ext;
  qlibc_OpenStringReader(&s, &ext, "abc", 3);
  EXPECT_EQ(qlibc_fseek(&s, 0, QLIBC_SEEK_SET), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_ESPIPE);
  qlibc_errno() = 0;
  EXPECT_EQ(qlibc_ftell(&s), -1);
  EXPECT_EQ(qlibc_errno(), QLIBC_ESPIPE);
  // A write the kernel refuses sets the error flag for good.
  qlibc_FILE* full = qlibc_fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(qlibc_fprintf(full, "%d", 12), -1);
  EXPECT_EQ(qlibc_errno(), ENOSPC);
  // The format is empty, so nothing would be written, but the flag left by the failed write is
  // tested first.
  EXPECT_EQ(qlibc_fprintf(full, ""), -1);
  EXPECT_EQ(qlibc_fwrite("ab", 1, 2, full), 0u);
  // No output is pending, so the close itself has nothing that could fail.
  EXPECT_EQ(qlibc_fclose(full), 0);
  unlink(path.c_str());
}

TEST(QlibcStream, FormattedOutputToAFileMatchesGlibc) {
  std::string path = TempPath("printf");
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::string want;
  char buf[4096];
  // Sends one set of arguments through both libraries. The return values are compared at once and
  // the text at the end, as one file; each piece has to fit buf, the longest being 2001 bytes.
  auto both = [&](const char* fmt, auto... args) {
    int n = snprintf(buf, sizeof buf, fmt, args...);
    want.append(buf, size_t(n));
    EXPECT_EQ(qlibc_fprintf(fp, fmt, args...), n) << fmt;
  };
  both("%d|%5d|%-5d|%05d|%.3d|%08.3d\n", 1, 42, 42, -42, 7, 7);
  both("%#x|%#x|%#o|%p\n", 0, 255, 8, reinterpret_cast<void*>(0xdead));
  both("%.2s|%hhd|%hu|%lld\n", "abc", 255, 65536, LLONG_MIN);
  both("%2$s %1$s\n", "a", "b");
  both("%s\n", Pattern(2000).c_str());
  // Sweeps widths and precisions passed as arguments. At i = 0 the text is "0:;", because
  // precision 0 prints no digits for zero; at i = 45 it is "   45:57003;".
  for (int i = 0; i < 200; ++i) both("%*d:%-*.*x;", i % 40, i, i % 7, i % 5, i * 7919);
  EXPECT_EQ(qlibc_fclose(fp), 0);
  EXPECT_EQ(ReadFile(path), want);
  unlink(path.c_str());
}

// Formatted input from files whose fields straddle the 1024-byte blocks, against the C
// library reading the same files.
TEST(QlibcStream, FormattedInputAcrossBlocksMatchesGlibc) {
  const char* formats[] = {"%d %s %i %c", "%lld%n %[a-z] %x", "%5c%3s %u", " %i %o %s"};
  const char* tail = "-12345 abcdef 0x1F77 zz 0777 1e";
  // Slides the block boundary over the input: at 1014 it splits "abcdef" into "abc" and "def", at
  // 1024 it falls just before the minus sign, and above that it lies within the leading blanks.
  for (int lead = 1010; lead <= 1030; ++lead) {
    std::string content = std::string(size_t(lead), ' ') + tail;
    std::string path = WriteFile("scan", content);
    for (const char* format : formats) {
      // Both sets start with the same pattern, so the comparison of all bytes also catches a store
      // of the wrong width or into a slot that should stay untouched.
      alignas(8) char want[4][64], got[4][64];
      memset(want, 0x5a, sizeof want);
      memset(got, 0x5a, sizeof got);
      FILE* g = fopen(path.c_str(), "r");
      int wr = fscanf(g, format, want[0], want[1], want[2], want[3]);
      char rest[4096];
      // The read fills the buffer while the arguments are evaluated, so the string is built from
      // the new bytes and their count.
      std::string wantRest(rest, fread(rest, 1, sizeof rest, g));
      fclose(g);
      qlibc_FILE* q = qlibc_fopen(path.c_str(), "r");
      ASSERT_NE(q, nullptr);
      int gr = qlibc_fscanf(q, format, got[0], got[1], got[2], got[3]);
      std::string gotRest(rest, qlibc_fread(rest, 1, sizeof rest, q));
      EXPECT_EQ(qlibc_fclose(q), 0);
      EXPECT_EQ(gr, wr) << format << " at " << lead;
      EXPECT_EQ(memcmp(want, got, sizeof want), 0) << format << " at " << lead;
      EXPECT_EQ(gotRest, wantRest) << format << " at " << lead;
    }
    unlink(path.c_str());
  }
}

TEST(QlibcStream, AZeroXEndingABlockGivesItsXBack) {
  // The x is the last byte of the first block; the lookahead refills, and the x goes
  // back through the pushback area.
  std::string content = std::string(1022, ' ') + "0xz";
  std::string path = WriteFile("zerox", content);
  qlibc_FILE* fp = qlibc_fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  // A nonzero start value shows that the zero is really stored.
  unsigned v = 99;
  EXPECT_EQ(qlibc_fscanf(fp, "%x", &v), 1);
  EXPECT_EQ(v, 0u);
  char rest[8];
  EXPECT_EQ(qlibc_fread(rest, 1, sizeof rest, fp), 2u);
  EXPECT_EQ(std::string(rest, 2), "xz");
  EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

TEST(QlibcStream, OneNumberFromAKernelFile) {
  qlibc_FILE* fp = qlibc_fopen("/proc/self/stat", "r");
  ASSERT_NE(fp, nullptr);
  int pid = 0;
  EXPECT_EQ(qlibc_FscanfInt(fp, &pid), 1);
  EXPECT_EQ(pid, getpid());
  char state = 0;
  unsigned long long ppid = 0;
  // The file goes on with the program's name in parentheses, a state letter and the parent's id.
  // The name is matched but suppressed, so it does not count and the result is 2.
  EXPECT_EQ(qlibc_fscanf(fp, " (%*[^)]) %c %llu", &state, &ppid), 2);
  EXPECT_EQ(ppid, static_cast<unsigned long long>(getppid()));
  EXPECT_EQ(qlibc_fclose(fp), 0);
  std::string path = WriteFile("empty", "");
  fp = qlibc_fopen(path.c_str(), "r");
  // The input ends before any conversion, which gives -1 rather than 0.
  EXPECT_EQ(qlibc_FscanfInt(fp, &pid), -1);
  EXPECT_EQ(qlibc_fclose(fp), 0);
  unlink(path.c_str());
}

}  // namespace
