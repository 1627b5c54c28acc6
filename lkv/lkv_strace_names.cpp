// The tracer's text buffer and the printers that name values without reading guest memory:
// flag sets, file modes, clone and IPC flags, enumerations, signal names, poll events,
// socket types and option names, and ioctl requests. Every name is the x86-64 Linux one.
//
// Nothing here touches guest memory or runtime state, so the host tree builds and tests it
// with the sanitizers.
#include "lkv/lkv_strace.h"
#include "qlibc/qlibc_stdio.h"
#include <stdarg.h>

// The text appended always stays inside the storage: qlibc_vsnprintf gets only the room left, and
// that room counts the terminating NUL. The returned position lets a caller see whether the append
// fitted.
uint32_t lkv_StraceBuffer::printf(const char* format, ...) {
  // A full buffer ignores further appends, so text after a cut cannot be joined to the cut place.
  // The test also keeps the subtraction below from giving a room of 0.
  if (pos_ >= capacity_) return pos_;
  const uint32_t room = capacity_ - pos_;
  va_list ap;
  va_start(ap, format);
  const int n = qlibc_vsnprintf(text_ + pos_, room, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would need, not the length stored. A negative
  // return means a formatting error; pos_ then stays put and the next append writes over whatever
  // was left there.
  if (n < 0) return pos_;
  // A length equal to the room is already a cut, because the NUL needs one byte. With capacity 512
  // and pos_ 510, appending "abc" stores "a" and the NUL, and pos_ becomes 512 to mark the buffer
  // full.
  if (uint32_t(n) >= room) pos_ = capacity_;
  else pos_ += uint32_t(n);
  return pos_;
}

// Needs a capacity of at least 1, since it stores a terminator in every case. After a drop of at
// least one character the buffer no longer reads as full, so a caller that must know about a cut
// has to test full() first.
void lkv_StraceBuffer::dropLast(uint32_t n) {
  // A cut buffer has pos_ at capacity_, but its text is one character shorter because of the NUL.
  // Moving pos_ onto the NUL first makes n count real characters: at capacity 512, dropping 1 from
  // a full buffer leaves 510 characters.
  if (pos_ > capacity_ - 1) pos_ = capacity_ - 1;
  pos_ = pos_ > n ? pos_ - n : 0;
  text_[pos_] = 0;
}

namespace {

// One name of a flag set: printed when all of its bits are still unnamed in the value. A
// name of several bits (O_SYNC holds O_DSYNC's bit) goes before the one-bit name it
// contains, so the value is named once.
struct FlagName {
  // Must not be 0: the match test in AppendNames would then succeed for every value and print the
  // name each time.
  uint64_t bits_;
  const char* name_;
};

// A view of a static name table and the way to print it. The names are not copied, so the table
// has to outlive the set.
struct FlagSet {
  const FlagName* names_;
  uint32_t count_;
  // Printed when no bit is named and none is left over, such as "PROT_NONE" or "F_OK" for 0. It is
  // null in the placeholder rows of kFlagSets, which therefore must not reach PrintFlagSet.
  const char* empty_;
  bool wide_;  // the other bits are looked for over all 64 bits, not the low 32
};

// Takes the array by reference so that the count comes from its type and follows the table when a
// name is added.
template <uint32_t N>
constexpr FlagSet Set(const FlagName (&names)[N], const char* empty = "0", bool wide = false) {
  return {names, N, empty, wide};
}

// Appends the names of the set bits, each followed by "|", and returns the bits that no
// name took.
uint64_t AppendNames(lkv_StraceBuffer& out, const FlagName* names, uint32_t count, uint64_t value) {
  // Table order is both match order and output order. For open flags 0x101002 the loop writes
  // "O_RDWR|", then "O_SYNC|" for 0x101000, and clears both of its bits, so the later O_DSYNC
  // entry finds 0x1000 gone.
  for (uint32_t i = 0; i < count; ++i) {
    // All bits of the name must be present, not just one: 0x1000 alone has to pass over O_SYNC and
    // reach O_DSYNC.
    if ((value & names[i].bits_) == names[i].bits_) {
      out.printf("%s|", names[i].name_);
      value &= ~names[i].bits_;
    }
  }
  return value;
}

// The end every flag printer shares: the other bits in hexadecimal after the last "|", or
// the empty text when this call wrote nothing, or the last "|" removed. start is where the
// call began, so a flag set printed after other text (inside a structure) still gets its
// empty text.
void AppendTail(lkv_StraceBuffer& out, uint32_t start, uint64_t other, const char* empty) {
  // The leftover hexadecimal follows the separator already written, so nothing is dropped in that
  // case. If the buffer was full before the call, pos_ still equals start and the empty text is
  // tried without effect, so earlier text is not shortened.
  if (other != 0) out.printf("0x%llx", (unsigned long long)other);
  else if (out.pos_ == start) out.printf("%s", empty);
  else out.dropLast(1);
}

void PrintFlagSet(lkv_StraceBuffer& out, const FlagSet& set, uint64_t value) {
  const uint32_t start = out.pos_;
  // A narrow set ignores the upper half of a 64-bit register, while a wide one shows it: for mmap
  // flags 0x100000002 the wide set gives "MAP_PRIVATE|0x100000000", and a narrow one would end
  // after the name.
  uint64_t other = AppendNames(out, set.names_, set.count_, set.wide_ ? value : value & 0xffffffffu);
  AppendTail(out, start, other, set.empty_);
}

constexpr FlagName kProt[] = {{0x1, "PROT_READ"}, {0x2, "PROT_WRITE"}, {0x4, "PROT_EXEC"},
                              {0x1000000, "PROT_GROWSDOWN"}, {0x2000000, "PROT_GROWSUP"}};
// The sharing type is treated as separate bits, so a value of 3 in the low bits prints as
// "MAP_SHARED|MAP_PRIVATE". The common 0x22 prints as "MAP_PRIVATE|MAP_ANONYMOUS".
constexpr FlagName kMap[] = {
    {0x1, "MAP_SHARED"},       {0x2, "MAP_PRIVATE"},      {0x10, "MAP_FIXED"},        {0x20, "MAP_ANONYMOUS"},
    {0x40, "MAP_32BIT"},       {0x100, "MAP_GROWSDOWN"},  {0x800, "MAP_DENYWRITE"},   {0x1000, "MAP_EXECUTABLE"},
    {0x2000, "MAP_LOCKED"},    {0x4000, "MAP_NORESERVE"}, {0x8000, "MAP_POPULATE"},   {0x10000, "MAP_NONBLOCK"},
    {0x20000, "MAP_STACK"},    {0x40000, "MAP_HUGETLB"}};
constexpr FlagName kMremap[] = {{0x1, "MREMAP_MAYMOVE"}, {0x2, "MREMAP_FIXED"}};
// O_SYNC is O_DSYNC's bit with 0x100000 added; the bit alone is O_DSYNC.
constexpr FlagName kOpen[] = {
    {0x1, "O_WRONLY"},         {0x2, "O_RDWR"},         {0x40, "O_CREAT"},       {0x80, "O_EXCL"},
    {0x100, "O_NOCTTY"},       {0x200, "O_TRUNC"},      {0x400, "O_APPEND"},     {0x800, "O_NONBLOCK"},
    {0x101000, "O_SYNC"},      {0x1000, "O_DSYNC"},     {0x2000, "O_FASYNC"},    {0x4000, "O_DIRECT"},
    {0x8000, "O_LARGEFILE"},   {0x10000, "O_DIRECTORY"}, {0x20000, "O_NOFOLLOW"}, {0x40000, "O_NOATIME"},
    {0x80000, "O_CLOEXEC"},    {0x200000, "O_PATH"},    {0x400000, "O_TMPFILE"}};
constexpr FlagName kMlockall[] = {{0x1, "MCL_CURRENT"}, {0x2, "MCL_FUTURE"}, {0x4, "MCL_ONFAULT"}};
// Kept apart from kAtAccess because bit 0x200 depends on the call: AT_REMOVEDIR when removing a
// name, AT_EACCESS when checking access.
constexpr FlagName kAtRemove[] = {{0x100, "AT_SYMLINK_NOFOLLOW"}, {0x400, "AT_SYMLINK_FOLLOW"},
                                  {0x200, "AT_REMOVEDIR"}, {0x800, "AT_NO_AUTOMOUNT"}, {0x1000, "AT_EMPTY_PATH"}};
constexpr FlagName kAtAccess[] = {{0x100, "AT_SYMLINK_NOFOLLOW"}, {0x400, "AT_SYMLINK_FOLLOW"},
                                  {0x200, "AT_EACCESS"}, {0x800, "AT_NO_AUTOMOUNT"}, {0x1000, "AT_EMPTY_PATH"}};
constexpr FlagName kAccess[] = {{0x1, "X_OK"}, {0x2, "W_OK"}, {0x4, "R_OK"}};
// MS_SYNC stands before MS_INVALIDATE although its bit is higher, so 0x6 prints as
// "MS_SYNC|MS_INVALIDATE".
constexpr FlagName kMsync[] = {{0x1, "MS_ASYNC"}, {0x4, "MS_SYNC"}, {0x2, "MS_INVALIDATE"}};
constexpr FlagName kXattr[] = {{0x1, "XATTR_CREATE"}, {0x2, "XATTR_REPLACE"}};
constexpr FlagName kInotifyInit[] = {{0x800, "IN_NONBLOCK"}, {0x80000, "IN_CLOEXEC"}};
// Compound masks have no entry and print as their parts: 0x18 gives
// "IN_CLOSE_WRITE|IN_CLOSE_NOWRITE". Bit 0x1000 has no name here and ends up in the hexadecimal
// tail.
constexpr FlagName kInotifyMask[] = {
    {0x1, "IN_ACCESS"},          {0x2, "IN_MODIFY"},           {0x4, "IN_ATTRIB"},
    {0x8, "IN_CLOSE_WRITE"},     {0x10, "IN_CLOSE_NOWRITE"},   {0x20, "IN_OPEN"},
    {0x40, "IN_MOVED_FROM"},     {0x80, "IN_MOVED_TO"},        {0x100, "IN_CREATE"},
    {0x200, "IN_DELETE"},        {0x400, "IN_DELETE_SELF"},    {0x800, "IN_MOVE_SELF"},
    {0x2000, "IN_UNMOUNT"},      {0x4000, "IN_Q_OVERFLOW"},    {0x8000, "IN_IGNORED"},
    {0x1000000, "IN_ONLYDIR"},   {0x2000000, "IN_DONT_FOLLOW"}, {0x4000000, "IN_EXCL_UNLINK"},
    {0x20000000, "IN_MASK_ADD"}, {0x40000000, "IN_ISDIR"},     {0x80000000, "IN_ONESHOT"}};
constexpr FlagName kSplice[] = {{0x1, "SPLICE_F_MOVE"}, {0x2, "SPLICE_F_NONBLOCK"}, {0x4, "SPLICE_F_MORE"},
                                {0x8, "SPLICE_F_GIFT"}};
constexpr FlagName kEventfd[] = {{0x1, "EFD_SEMAPHORE"}, {0x800, "EFD_NONBLOCK"}, {0x80000, "EFD_CLOEXEC"}};
constexpr FlagName kFlock[] = {{0x1, "LOCK_SH"}, {0x2, "LOCK_EX"}, {0x4, "LOCK_NB"}, {0x8, "LOCK_UN"}};
constexpr FlagName kWait[] = {{0x1, "WNOHANG"}, {0x2, "WUNTRACED"}, {0x8, "WCONTINUED"},
                              {0x20000000, "__WNOTHREAD"}, {0x80000000, "__WCLONE"}, {0x40000000, "__WALL"}};
constexpr FlagName kMount[] = {
    {0x1, "MS_RDONLY"},        {0x2, "MS_NOSUID"},        {0x4, "MS_NODEV"},          {0x8, "MS_NOEXEC"},
    {0x10, "MS_SYNCHRONOUS"},  {0x20, "MS_REMOUNT"},      {0x40, "MS_MANDLOCK"},      {0x80, "MS_DIRSYNC"},
    {0x400, "MS_NOATIME"},     {0x800, "MS_NODIRATIME"},  {0x1000, "MS_BIND"},        {0x2000, "MS_MOVE"},
    {0x4000, "MS_REC"},        {0x8000, "MS_SILENT"},     {0x10000, "MS_POSIXACL"},   {0x20000, "MS_UNBINDABLE"},
    {0x40000, "MS_PRIVATE"},   {0x80000, "MS_SLAVE"},     {0x100000, "MS_SHARED"},    {0x200000, "MS_RELATIME"},
    {0x400000, "MS_KERNMOUNT"}, {0x800000, "MS_I_VERSION"}, {0x1000000, "MS_STRICTATIME"},
    {0x2000000, "MS_LAZYTIME"}, {0x10000000, "MS_NOSEC"}, {0x20000000, "MS_BORN"}, {0x40000000, "MS_ACTIVE"},
    {0x80000000, "MS_NOUSER"}};
constexpr FlagName kUmount[] = {{0x1, "MNT_FORCE"}, {0x2, "MNT_DETACH"}, {0x4, "MNT_EXPIRE"}, {0x8, "UMOUNT_NOFOLLOW"}};
constexpr FlagName kSyncRange[] = {{0x1, "SYNC_FILE_RANGE_WAIT_BEFORE"}, {0x2, "SYNC_FILE_RANGE_WRITE"},
                                   {0x4, "SYNC_FILE_RANGE_WAIT_AFTER"}};
constexpr FlagName kMsg[] = {
    {0x1, "MSG_OOB"},          {0x2, "MSG_PEEK"},          {0x4, "MSG_DONTROUTE"},   {0x8, "MSG_CTRUNC"},
    {0x10, "MSG_PROBE"},       {0x20, "MSG_TRUNC"},        {0x40, "MSG_DONTWAIT"},   {0x80, "MSG_EOR"},
    {0x100, "MSG_WAITALL"},    {0x200, "MSG_FIN"},         {0x400, "MSG_SYN"},       {0x800, "MSG_CONFIRM"},
    {0x1000, "MSG_RST"},       {0x2000, "MSG_ERRQUEUE"},   {0x4000, "MSG_NOSIGNAL"}, {0x8000, "MSG_MORE"},
    {0x10000, "MSG_WAITFORONE"}, {0x20000, "MSG_SENDPAGE_NOTLAST"}, {0x20000000, "MSG_FASTOPEN"},
    {0x40000000, "MSG_CMSG_CLOEXEC"}};
constexpr FlagName kSockFlags[] = {{0x800, "SOCK_NONBLOCK"}, {0x80000, "SOCK_CLOEXEC"}};
constexpr FlagName kTimerAbs[] = {{0x1, "TIMER_ABSTIME"}};
constexpr FlagName kGetrandom[] = {{0x1, "GRND_NONBLOCK"}, {0x2, "GRND_RANDOM"}};
constexpr FlagName kMemfd[] = {{0x1, "MFD_CLOEXEC"}, {0x2, "MFD_ALLOW_SEALING"}, {0x4, "MFD_HUGETLB"}};
// The System V IPC tables stay separate because they reuse the same bits: 0x1000 is SEM_UNDO here,
// MSG_NOERROR for messages and SHM_RDONLY for shmat.
constexpr FlagName kSemFlg[] = {{0x1000, "SEM_UNDO"}, {0x800, "IPC_NOWAIT"}};
constexpr FlagName kMsgFlg[] = {{0x1000, "MSG_NOERROR"}, {0x2000, "MSG_EXCEPT"}, {0x4000, "MSG_COPY"},
                                {0x800, "IPC_NOWAIT"}};
constexpr FlagName kShmat[] = {{0x1000, "SHM_RDONLY"}, {0x2000, "SHM_RND"}, {0x4000, "SHM_REMAP"},
                               {0x8000, "SHM_EXEC"}};
constexpr FlagName kFallocate[] = {{0x1, "FALLOC_FL_KEEP_SIZE"},      {0x2, "FALLOC_FL_PUNCH_HOLE"},
                                   {0x8, "FALLOC_FL_COLLAPSE_RANGE"}, {0x10, "FALLOC_FL_ZERO_RANGE"},
                                   {0x20, "FALLOC_FL_INSERT_RANGE"},  {0x40, "FALLOC_FL_UNSHARE_RANGE"}};
constexpr FlagName kTimerfdCreate[] = {{0x800, "TFD_NONBLOCK"}, {0x80000, "TFD_CLOEXEC"}};
constexpr FlagName kTimerfdSet[] = {{0x1, "TFD_TIMER_ABSTIME"}, {0x2, "TFD_TIMER_CANCEL_ON_SET"}};
constexpr FlagName kSigaltstack[] = {{0x1, "SS_ONSTACK"}, {0x2, "SS_DISABLE"}, {0x80000000, "SS_AUTODISARM"}};
constexpr FlagName kSaFlags[] = {{0x1, "SA_NOCLDSTOP"},   {0x2, "SA_NOCLDWAIT"}, {0x4, "SA_SIGINFO"},
                                 {0x4000000, "SA_RESTORER"}, {0x8000000, "SA_ONSTACK"}, {0x10000000, "SA_RESTART"},
                                 {0x40000000, "SA_NODEFER"}, {0x80000000, "SA_RESETHAND"}};
constexpr FlagName kPoll[] = {
    {0x1, "POLLIN"},       {0x2, "POLLPRI"},       {0x4, "POLLOUT"},       {0x8, "POLLERR"},
    {0x10, "POLLHUP"},     {0x20, "POLLNVAL"},     {0x40, "POLLRDNORM"},   {0x80, "POLLRDBAND"},
    {0x100, "POLLWRNORM"}, {0x200, "POLLWRBAND"},  {0x400, "POLLMSG"},     {0x1000, "POLLREMOVE"},
    {0x2000, "POLLRDHUP"}};

// The plain flag sets by printer index, from 35; a null names_ marks an index printed by a
// routine of its own.
constexpr uint32_t kFirstFlagSet = 35, kLastFlagSet = 69;
// A row is found by printer index minus 35, so its position is its meaning: adding or removing a
// row in the middle would shift every later printer. The empty rows hold the places of indexes
// that lkv_StracePrintNamed handles before it looks here.
constexpr FlagSet kFlagSets[kLastFlagSet - kFirstFlagSet + 1] = {
    Set(kProt, "PROT_NONE"),       // 35
    Set(kMap, "0", true),          // 36
    Set(kMremap, "0", true),       // 37
    Set(kOpen, "0", true),         // 38
    Set(kMlockall, "0", true),     // 39
    Set(kAtRemove),                // 40
    Set(kAtAccess),                // 41
    Set(kAccess, "F_OK"),          // 42
    Set(kMsync),                   // 43
    Set(kXattr),                   // 44
    Set(kInotifyInit),             // 45
    Set(kInotifyMask),             // 46
    Set(kSplice),                  // 47
    Set(kEventfd),                 // 48
    {},                            // 49 clone flags
    Set(kFlock),                   // 50
    Set(kWait),                    // 51
    Set(kMount),                   // 52
    Set(kUmount),                  // 53
    Set(kSyncRange),               // 54
    Set(kMsg),                     // 55
    Set(kSockFlags),               // 56
    Set(kTimerAbs),                // 57
    Set(kGetrandom),               // 58
    Set(kMemfd),                   // 59
    Set(kSemFlg),                  // 60
    {},                            // 61 semget and msgget flags
    Set(kMsgFlg),                  // 62
    Set(kShmat),                   // 63
    {},                            // 64 shmget flags
    Set(kFallocate),               // 65
    Set(kTimerfdCreate),           // 66
    Set(kTimerfdSet),              // 67
    Set(kSigaltstack),             // 68
    Set(kSaFlags),                 // 69
};

// File mode: the permission names, then the file type, then the other bits.
constexpr FlagName kPermissions[] = {{0x100, "R_USR"}, {0x80, "W_USR"}, {0x40, "X_USR"}, {0x20, "R_GRP"},
                                     {0x10, "W_GRP"},  {0x8, "X_GRP"},  {0x4, "R_OTH"},  {0x2, "W_OTH"},
                                     {0x1, "X_OTH"},   {0x800, "SUID"}, {0x400, "SGID"}, {0x200, "STXT"}};
// Mode 0x81a4 (octal 0100644) prints as "R_USR|W_USR|R_GRP|R_OTH|FREG": the low twelve bits are
// named first, then 0x8000 as the type. Mode 0 names nothing and prints "0".
void PrintMode(lkv_StraceBuffer& out, uint64_t value) {
  const uint32_t mode = uint32_t(value), start = out.pos_;
  // The returned leftover can be ignored because kPermissions names each of the twelve bits the
  // mask lets through.
  AppendNames(out, kPermissions, sizeof kPermissions / sizeof kPermissions[0], mode & 0xfff);
  const uint32_t type = mode & 0xf000;
  const char* name = nullptr;
  // The type is a number in a four-bit field, not a set of flags, so it is compared whole. Tested
  // bit by bit, 0x6000 (FBLK) would read as FCHR and FDIR together.
  switch (type) {
    case 0x1000: name = "FIFO"; break;
    case 0x2000: name = "FCHR"; break;
    case 0x4000: name = "FDIR"; break;
    case 0x6000: name = "FBLK"; break;
    case 0x8000: name = "FREG"; break;
    case 0xa000: name = "FLNK"; break;
    case 0xc000: name = "FSOCK"; break;
    default: break;
  }
  // An unknown type keeps its bits among the other bits.
  if (name != nullptr) out.printf("%s|", name);
  // A named type is removed from the tail so it is not shown twice. An unnamed one such as 0x3000
  // stays, and the text ends in "|0x3000".
  AppendTail(out, start, name != nullptr ? mode & ~0xfffu & ~type : mode & 0xfffff000u, "0");
}

constexpr FlagName kClone[] = {
    {0x100, "CLONE_VM"},                {0x200, "CLONE_FS"},           {0x400, "CLONE_FILES"},
    {0x800, "CLONE_SIGHAND"},           {0x2000, "CLONE_PTRACE"},      {0x4000, "CLONE_VFORK"},
    {0x8000, "CLONE_PARENT"},           {0x10000, "CLONE_THREAD"},     {0x20000, "CLONE_NEWNS"},
    {0x40000, "CLONE_SYSVSEM"},         {0x80000, "CLONE_SETTLS"},     {0x100000, "CLONE_PARENT_SETTID"},
    {0x200000, "CLONE_CHILD_CLEARTID"}, {0x400000, "CLONE_DETACHED"},  {0x800000, "CLONE_UNTRACED"},
    {0x1000000, "CLONE_CHILD_SETTID"},  {0x4000000, "CLONE_NEWUTS"},   {0x8000000, "CLONE_NEWIPC"},
    {0x10000000, "CLONE_NEWUSER"},      {0x20000000, "CLONE_NEWPID"},  {0x40000000, "CLONE_NEWNET"},
    {0x80000000, "CLONE_IO"}};
// Clone flags: the names, the exit signal in the low byte by name, and of the rest only the
// two unnamed flag bits.
void PrintClone(lkv_StraceBuffer& out, uint64_t value) {
  // The value 0x1200011 prints as "CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD": two names
  // from the table, then the low byte 0x11, which is signal 17.
  const uint32_t start = out.pos_;
  AppendNames(out, kClone, sizeof kClone / sizeof kClone[0], value & 0xffffffffu);
  // No entry of kClone lies in the low byte, so the names above cannot have used it. A zero byte
  // means no exit signal and is skipped, since the signal printer would otherwise write
  // "SIGPSEUDO".
  if ((value & 0xff) != 0) {
    lkv_StracePrintSignalName(out, value & 0xff, 0, false);
    // Adds the same trailing separator that AppendNames leaves, so that AppendTail can either
    // continue after it or remove it.
    out.printf("|");
  }
  // The mask holds 0x1000 and 0x2000000, the bits above the low byte that kClone lacks. A name
  // added to kClone for one of them must also leave this mask, or the bit is printed twice.
  AppendTail(out, start, value & 0x2001000u, "0");
}

// semget, msgget and shmget flags: the names, then the permission bits in octal whenever
// any bit outside the names is set, then whatever lies above the names.
constexpr FlagName kIpcGet[] = {{0x200, "IPC_CREAT"}, {0x400, "IPC_EXCL"}, {0x800, "IPC_NOWAIT"}};
// Bit 0x800 means SHM_HUGETLB for shmget but IPC_NOWAIT in kIpcGet, so the two calls cannot share
// a table.
constexpr FlagName kShmGet[] = {{0x200, "IPC_CREAT"}, {0x400, "IPC_EXCL"}, {0x800, "SHM_HUGETLB"},
                                {0x1000, "SHM_NORESERVE"}};
template <uint32_t N>
void PrintIpcGet(lkv_StraceBuffer& out, const FlagName (&names)[N], uint32_t outside, uint32_t above,
                 uint64_t value) {
  // The two masks must agree with the table: outside is every bit without a name, and above is
  // outside less the nine permission bits. For semget flags 0x3b6, 0x200 gives "IPC_CREAT|" and
  // 0x1b6 gives "0666|", whose last "|" is then dropped.
  const uint32_t v = uint32_t(value), start = out.pos_;
  AppendNames(out, names, N, v & ~outside);
  if (v & outside) {
    // This runs for high bits as well, even when the permissions are 0: semget flags 0x1200 print
    // as "IPC_CREAT|00|0x1000".
    out.printf("0%o|", v & 0x1ff);
    if (v & above) {
      out.printf("0x%x", v & above);
      // The text already ends in a number, not a separator, so AppendTail must not run and cut its
      // last digit.
      return;
    }
  }
  // Reached with nothing left to show: it removes the last separator, or writes "0" when the value
  // was 0.
  AppendTail(out, start, 0, "0");
}

// Enumerations: (value, name) pairs and the text for anything else.
struct EnumName {
  // Signed, so that negative selectors such as RUSAGE_CHILDREN can be listed.
  int64_t value_;
  const char* name_;
};
// A zeroed Enum is usable: it has no names, so PrintEnum falls through to the decimal number.
struct Enum {
  const EnumName* names_;
  uint32_t count_;
  // Suits tables without negative values only: a negative entry widens to 64 bits with its upper
  // half set and could not equal a key cut to 32 bits.
  bool low32_;       // compare the low 32 bits only
  bool unknown_text_;  // "???" rather than the number
};
template <uint32_t N>
constexpr Enum Enumeration(const EnumName (&names)[N], bool low32 = false, bool unknown_text = false) {
  return {names, N, low32, unknown_text};
}

constexpr EnumName kSeek[] = {{0, "SEEK_SET"}, {1, "SEEK_CUR"}, {2, "SEEK_END"}, {3, "SEEK_DATA"}, {4, "SEEK_HOLE"}};
constexpr EnumName kClock[] = {{0, "CLOCK_REALTIME"},         {1, "CLOCK_MONOTONIC"},
                               {2, "CLOCK_PROCESS_CPUTIME_ID"}, {3, "CLOCK_THREAD_CPUTIME_ID"},
                               {4, "CLOCK_MONOTONIC_RAW"},    {5, "CLOCK_REALTIME_COARSE"},
                               {6, "CLOCK_MONOTONIC_COARSE"}};
constexpr EnumName kRlimit[] = {
    {0, "RLIMIT_CPU"},     {1, "RLIMIT_FSIZE"},       {2, "RLIMIT_DATA"},     {3, "RLIMIT_STACK"},
    {4, "RLIMIT_CORE"},    {5, "RLIMIT_RSS"},         {6, "RLIMIT_NPROC"},    {7, "RLIMIT_NOFILE"},
    {8, "RLIMIT_MEMLOCK"}, {9, "RLIMIT_AS"},          {10, "RLIMIT_LOCKS"},   {11, "RLIMIT_SIGPENDING"},
    {12, "RLIMIT_MSGQUEUE"}, {13, "RLIMIT_NICE"},     {14, "RLIMIT_RTPRIO"},  {15, "RLIMIT_RTTIME"}};
constexpr EnumName kArchPrctl[] = {{0x1001, "ARCH_SET_GS"}, {0x1002, "ARCH_SET_FS"}, {0x1003, "ARCH_GET_FS"},
                                   {0x1004, "ARCH_GET_GS"}};
// The values have a gap from 5 to 8; a number in it, or above 11, prints in decimal.
constexpr EnumName kMadvise[] = {{0, "MADV_NORMAL"},   {1, "MADV_RANDOM"},   {2, "MADV_SEQUENTIAL"},
                                 {3, "MADV_WILLNEED"}, {4, "MADV_DONTNEED"}, {9, "MADV_REMOVE"},
                                 {10, "MADV_DONTFORK"}, {11, "MADV_DOFORK"}};
constexpr EnumName kSyslog[] = {
    {0, "SYSLOG_ACTION_CLOSE"},        {1, "SYSLOG_ACTION_OPEN"},        {2, "SYSLOG_ACTION_READ"},
    {3, "SYSLOG_ACTION_READ_ALL"},     {4, "SYSLOG_ACTION_READ_CLEAR"},  {5, "SYSLOG_ACTION_CLEAR"},
    {6, "SYSLOG_ACTION_CONSOLE_OFF"},  {7, "SYSLOG_ACTION_CONSOLE_ON"},  {8, "SYSLOG_ACTION_CONSOLE_LEVEL"},
    {9, "SYSLOG_ACTION_SIZE_UNREAD"},  {10, "SYSLOG_ACTION_SIZE_BUFFER"}};
constexpr EnumName kSigevNotify[] = {{0, "SIGEV_SIGNAL"}, {1, "SIGEV_NONE"}, {2, "SIGEV_THREAD"},
                                     {4, "SIGEV_THREAD_ID"}};
// PrintEnum compares these over all 64 bits, so -1 matches only when sign-extended through the
// whole register. The value 0xffffffff with a clear upper half finds no name and prints as "-1".
constexpr EnumName kRusage[] = {{-2, "RUSAGE_BOTH"}, {-1, "RUSAGE_CHILDREN"}, {0, "RUSAGE_SELF"}, {1, "RUSAGE_THREAD"}};
constexpr EnumName kSigprocmask[] = {{0, "SIG_BLOCK"}, {1, "SIG_UNBLOCK"}, {2, "SIG_SETMASK"}};
constexpr EnumName kPriority[] = {{0, "PRIO_PROCESS"}, {1, "PRIO_PGRP"}, {2, "PRIO_USER"}};
constexpr EnumName kItimer[] = {{0, "ITIMER_REAL"}, {1, "ITIMER_VIRTUAL"}, {2, "ITIMER_PROF"}};
constexpr EnumName kFamily[] = {
    {0, "AF_UNSPEC"},     {1, "AF_UNIX"},      {2, "AF_INET"},     {3, "AF_AX25"},      {4, "AF_IPX"},
    {5, "AF_APPLETALK"},  {6, "AF_NETROM"},    {7, "AF_BRIDGE"},   {8, "AF_ATMPVC"},    {9, "AF_X25"},
    {10, "AF_INET6"},     {11, "AF_ROSE"},     {12, "AF_DECnet"},  {13, "AF_NETBEUI"},  {14, "AF_SECURITY"},
    {15, "AF_KEY"},       {16, "AF_NETLINK"},  {17, "AF_PACKET"},  {18, "AF_ASH"},      {19, "AF_ECONET"},
    {20, "AF_ATMSVC"},    {21, "AF_RDS"},      {22, "AF_SNA"},     {23, "AF_IRDA"},     {24, "AF_PPPOX"},
    {25, "AF_WANPIPE"},   {26, "AF_LLC"},      {27, "AF_IB"},      {28, "AF_MPLS"},     {29, "AF_CAN"},
    {30, "AF_TIPC"},      {31, "AF_BLUETOOTH"}, {32, "AF_IUCV"},   {33, "AF_RXRPC"},    {34, "AF_ISDN"},
    {35, "AF_PHONET"},    {36, "AF_IEEE802154"}, {37, "AF_CAIF"},  {38, "AF_ALG"},      {39, "AF_NFC"},
    {40, "AF_VSOCK"},     {41, "AF_KCM"},      {42, "AF_QIPCRTR"}};
constexpr EnumName kSockLevel[] = {{0, "SOL_IP"}, {1, "SOL_SOCKET"}, {6, "SOL_TCP"}, {41, "SOL_IPV6"}, {255, "SOL_RAW"}};
constexpr EnumName kShutdown[] = {{0, "SHUT_RD"}, {1, "SHUT_WR"}, {2, "SHUT_RDWR"}};
constexpr EnumName kFadvise[] = {{0, "POSIX_FADV_NORMAL"},   {1, "POSIX_FADV_RANDOM"},   {2, "POSIX_FADV_SEQUENTIAL"},
                                 {3, "POSIX_FADV_WILLNEED"}, {4, "POSIX_FADV_DONTNEED"}, {5, "POSIX_FADV_NOREUSE"}};
// Commands from 11 up differ between the three IPC families: 11 is MSG_STAT here, GETPID for
// semaphores and SHM_LOCK for shared memory. Each control call therefore needs its own table.
constexpr EnumName kMsgctl[] = {{0, "IPC_RMID"}, {1, "IPC_SET"},  {2, "IPC_STAT"},     {3, "IPC_INFO"},
                                {11, "MSG_STAT"}, {12, "MSG_INFO"}, {13, "MSG_STAT_ANY"}};
constexpr EnumName kSemctl[] = {{0, "IPC_RMID"},  {1, "IPC_SET"},   {2, "IPC_STAT"},   {3, "IPC_INFO"},
                                {11, "GETPID"},   {12, "GETVAL"},   {13, "GETALL"},    {14, "GETNCNT"},
                                {15, "GETZCNT"},  {16, "SETVAL"},   {17, "SETALL"},    {18, "SEM_STAT"},
                                {19, "SEM_INFO"}, {20, "SEM_STAT_ANY"}};
constexpr EnumName kShmctl[] = {{0, "IPC_RMID"},  {1, "IPC_SET"},    {2, "IPC_STAT"},  {3, "IPC_INFO"},
                                {11, "SHM_LOCK"}, {12, "SHM_UNLOCK"}, {13, "SHM_STAT"}, {14, "SHM_INFO"},
                                {15, "SHM_STAT_ANY"}};

// The enumerations by printer index, from 70; indexes 72 (signals), 83 (socket type) and 85
// (socket option) have routines of their own.
constexpr uint32_t kFirstEnum = 70, kLastEnum = 90;
// Rows are found by printer index minus 70, so the order must match the printer indexes and the
// empty rows must stay in place.
constexpr Enum kEnums[kLastEnum - kFirstEnum + 1] = {
    Enumeration(kSeek),                  // 70
    Enumeration(kClock),                 // 71
    {},                                  // 72
    Enumeration(kRlimit, false, true),   // 73
    Enumeration(kArchPrctl),             // 74
    Enumeration(kMadvise),               // 75
    Enumeration(kSyslog),                // 76
    Enumeration(kSigevNotify),           // 77
    Enumeration(kRusage),                // 78
    Enumeration(kSigprocmask),           // 79
    Enumeration(kPriority),              // 80
    Enumeration(kItimer),                // 81
    Enumeration(kFamily),                // 82
    {},                                  // 83
    Enumeration(kSockLevel),             // 84
    {},                                  // 85
    Enumeration(kShutdown),              // 86
    Enumeration(kFadvise),               // 87
    Enumeration(kMsgctl, true),          // 88
    Enumeration(kSemctl, true),          // 89
    Enumeration(kShmctl, true),          // 90
};

void PrintEnum(lkv_StraceBuffer& out, const Enum& e, uint64_t value) {
  // Tables marked low32_ still match when the upper half of the register holds other bits; the
  // rest need the whole value to be equal.
  const uint64_t key = e.low32_ ? value & 0xffffffffu : value;
  for (uint32_t i = 0; i < e.count_; ++i) {
    if (uint64_t(e.names_[i].value_) == key) {
      out.printf("%s", e.names_[i].name_);
      return;
    }
  }
  if (e.unknown_text_) out.printf("???");
  else out.printf("%d", int32_t(value));
}

// Socket type: the type without the two flags by name (the whole value when it is none of
// them), then the flags.
void PrintSocketType(lkv_StraceBuffer& out, uint64_t value) {
  constexpr uint64_t kNonblock = 0x800, kCloexec = 0x80000;
  static const char* const kTypes[11] = {nullptr,    "SOCK_STREAM", "SOCK_DGRAM", "SOCK_RAW", "SOCK_RDM",
                                         "SOCK_SEQPACKET", "SOCK_DCCP", nullptr, nullptr, nullptr,
                                         "SOCK_PACKET"};
  // The flags share the argument with the type and are removed before the lookup: 0x80801 leaves
  // type 1 and prints as "SOCK_STREAM|SOCK_CLOEXEC|SOCK_NONBLOCK".
  const uint64_t type = value & ~(kNonblock | kCloexec);
  // The range test comes first because type indexes the array, and the null test covers the
  // unnamed slots within it. An unknown type shows the whole value and still gets its flags: 0x807
  // prints as "2055|SOCK_NONBLOCK".
  if (type < 11 && kTypes[type] != nullptr) out.printf("%s", kTypes[type]);
  else out.printf("%d", int32_t(value));
  if (value & kCloexec) out.printf("|SOCK_CLOEXEC");
  if (value & kNonblock) out.printf("|SOCK_NONBLOCK");
}

constexpr EnumName kSolIp[] = {
    {1, "IP_TOS"},          {2, "IP_TTL"},           {3, "IP_HDRINCL"},     {5, "IP_ROUTER_ALERT"},
    {6, "IP_RECVOPTS"},     {7, "IP_RETOPTS"},       {8, "IP_PKTINFO"},     {10, "IP_MTU_DISCOVER"},
    {11, "IP_RECVERR"},     {12, "IP_RECVTTL"},      {13, "IP_RECVTOS"},    {14, "IP_MTU"},
    {15, "IP_FREEBIND"},    {18, "IP_PASSSEC"},      {19, "IP_TRANSPARENT"}, {20, "IP_ORIGDSTADDR"},
    {23, "IP_CHECKSUM"},    {24, "IP_BIND_ADDRESS_NO_PORT"}, {25, "IP_RECVFRAGSIZE"}};
constexpr EnumName kSolSocket[] = {
    {1, "SO_DEBUG"},        {2, "SO_REUSEADDR"},     {3, "SO_TYPE"},        {4, "SO_ERROR"},
    {5, "SO_DONTROUTE"},    {6, "SO_BROADCAST"},     {7, "SO_SNDBUF"},      {8, "SO_RCVBUF"},
    {9, "SO_KEEPALIVE"},    {10, "SO_OOBINLINE"},    {11, "SO_NO_CHECK"},   {12, "SO_PRIORITY"},
    {13, "SO_LINGER"},      {14, "SO_BSDCOMPAT"},    {15, "SO_REUSEPORT"},  {16, "SO_PASSCRED"},
    {17, "SO_PEERCRED"},    {18, "SO_RCVLOWAT"},     {19, "SO_SNDLOWAT"},   {20, "SO_RCVTIMEO"},
    {21, "SO_SNDTIMEO"},    {29, "SO_TIMESTAMP"},    {30, "SO_ACCEPTCONN"}, {31, "SO_PEERSEC"},
    {32, "SO_SNDBUFFORCE"}, {33, "SO_RCVBUFFORCE"},  {39, "SO_DOMAIN"},     {59, "SO_PEERGROUPS"}};
constexpr EnumName kSolIpv6[] = {{26, "IPV6_V6ONLY"}};
constexpr EnumName kSolRaw[] = {{1, "ICMP_FILTER"}};

// Socket option name; the companion is the level.
void PrintSocketOption(lkv_StraceBuffer& out, uint64_t value, uint64_t level) {
  // Stays empty for a level without a table, so the option prints as a number: option 1 at level 6
  // prints as "1". The same option is "SO_DEBUG" at level 1 and "IP_TOS" at level 0.
  Enum e{};
  switch (level) {
    case 0: e = Enumeration(kSolIp); break;
    case 1: e = Enumeration(kSolSocket); break;
    case 41: e = Enumeration(kSolIpv6); break;
    case 255: e = Enumeration(kSolRaw); break;
    default: break;
  }
  PrintEnum(out, e, value);
}

// The exact lookup knows every code; the size-free one only the codes whose size field is 0,
// against a request with its size cleared. Both are switches, so the compiler bisects.
#define LKV_IOCTL_SIZED(name, code) \
  static_assert(((code) & 0x3fff0000u) != 0, #name " has a size");
// The mask covers bits 16 to 29, where an ioctl code keeps its argument size. This first pass over
// the list emits only the checks, so an entry under the wrong macro stops the build. The list is
// included again below under other definitions, so it has to expand anew each time.
#define LKV_IOCTL_SIZE_FREE(name, code) \
  static_assert(((code) & 0x3fff0000u) == 0, #name " has no size");
#include "lkv/lkv_strace_ioctl_names.h"
#undef LKV_IOCTL_SIZED
#undef LKV_IOCTL_SIZE_FREE

// Both kinds of entry become cases of one switch, so a code can be listed only once; a second name
// for the same code would be a duplicate case and would not compile.
const char* IoctlExact(uint32_t r) {
  switch (r) {
#define LKV_IOCTL_SIZED(name, code) case code: return #name;
#define LKV_IOCTL_SIZE_FREE(name, code) case code: return #name;
#include "lkv/lkv_strace_ioctl_names.h"
#undef LKV_IOCTL_SIZED
#undef LKV_IOCTL_SIZE_FREE
    default: return nullptr;
  }
}

const char* IoctlSizeFree(uint32_t r) {
  switch (r) {
// Sized entries expand to nothing here: a code with a fixed size must match in full, not with its
// size cleared.
#define LKV_IOCTL_SIZED(name, code)
#define LKV_IOCTL_SIZE_FREE(name, code) case code: return #name;
#include "lkv/lkv_strace_ioctl_names.h"
#undef LKV_IOCTL_SIZED
#undef LKV_IOCTL_SIZE_FREE
    default: return nullptr;
  }
}

}  // namespace

void lkv_StracePrintSignalName(lkv_StraceBuffer& out, uint64_t v, uint64_t, bool) {
  static const char* const kNames[32] = {
      "SIGPSEUDO", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
  if (v < 32) out.printf("%s", kNames[v]);
  else if (v <= 64) out.printf("SIGRT%d", int(v));
  else out.printf("???");
}

void lkv_StracePrintPollFlags(lkv_StraceBuffer& out, uint64_t value) {
  // Events are 16 bits; a negative one shows its sign extension among the other bits.
  const uint32_t events = uint32_t(int32_t(int16_t(value)));
  // Events 0x8001 widen to 0xffff8001 and print as "POLLIN|0xffff8000".
  PrintFlagSet(out, Set(kPoll), events);
}

const char* lkv_StraceIoctlName(uint64_t request) {
  const uint32_t r = uint32_t(request);
  // The exact code goes first so that a request with its own entry keeps that name even if
  // clearing its size would give a size-free code.
  if (const char* name = IoctlExact(r)) return name;
  // The mask keeps the two direction bits and the low 16 bits, so requests that differ only in
  // buffer length share one entry: 0x81004506 is looked up as 0x80004506.
  if (const char* name = IoctlSizeFree(r & 0xc000ffffu)) return name;
  return "UNKNOWN";
}

// The single indexes 49, 61, 64, 72, 83 and 85 lie inside the two table ranges and must be tested
// before them; otherwise their empty rows would be used.
bool lkv_StracePrintNamed(lkv_StraceBuffer& out, uint32_t index, uint64_t value, uint64_t companion) {
  if (index == 34) {
    PrintMode(out, value);
  } else if (index == 49) {
    PrintClone(out, value);
  } else if (index == 61) {
    // The names cover 0x200, 0x400 and 0x800, so outside is the complement of 0xe00.
    PrintIpcGet(out, kIpcGet, 0xfffff1ffu, 0xfffff000u, value);
  } else if (index == 64) {
    // This table also names 0x1000, so both masks give up that bit; with the semget masks it would
    // print as hexadecimal instead of SHM_NORESERVE.
    PrintIpcGet(out, kShmGet, 0xffffe1ffu, 0xffffe000u, value);
  } else if (index >= kFirstFlagSet && index <= kLastFlagSet) {
    PrintFlagSet(out, kFlagSets[index - kFirstFlagSet], value);
  } else if (index == 72) {
    lkv_StracePrintSignalName(out, value, 0, false);
  } else if (index == 83) {
    PrintSocketType(out, value);
  } else if (index == 85) {
    PrintSocketOption(out, value, companion);
  } else if (index >= kFirstEnum && index <= kLastEnum) {
    PrintEnum(out, kEnums[index - kFirstEnum], value);
  } else if (index == 91) {
    // The code is shown beside the name because "UNKNOWN" alone would not identify the request,
    // and a size-free name hides the size.
    out.printf("%s (0x%08x)", lkv_StraceIoctlName(value), uint32_t(value));
  } else {
    // Nothing has been appended at this point, so the caller can still print the value in another
    // way.
    return false;
  }
  return true;
}
