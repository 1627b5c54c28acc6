// The socket calls: socketpair (stream and datagram), an AF_UNIX server and client on a
// path in /tmp and on an abstract name, message calls with several buffers and a passed
// descriptor, the batch calls, flags, shutdown, names, options, a blocking call cut short
// by a signal, and the errors the calls give for bad descriptors, addresses and pointers;
// then TCP and UDP on the loopback address. Ports, pids and paths with a pid in them are
// never printed: only lengths, families and comparisons. An errno prints by name.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static const char* Err(long r) {
  if (r >= 0) return "ok";
  switch (errno) {
    case EAGAIN: return "EAGAIN";
    case EBADF: return "EBADF";
    case ECONNREFUSED: return "ECONNREFUSED";
    case EFAULT: return "EFAULT";
    case EINTR: return "EINTR";
    case EINVAL: return "EINVAL";
    case EMSGSIZE: return "EMSGSIZE";
    case ENOENT: return "ENOENT";
    case ENOTCONN: return "ENOTCONN";
    case ENOTSOCK: return "ENOTSOCK";
    case EPIPE: return "EPIPE";
    case EADDRINUSE: return "EADDRINUSE";
    default: return strerror(errno);
  }
}

// A result: the value when it succeeded, else the errno's name.
static void Show(const char* what, long r) {
  if (r >= 0) printf("%s: %ld\n", what, r);
  else printf("%s: %s\n", what, Err(r));
}

static char gPath[64];
static char gPath2[64];

static socklen_t UnixAddr(struct sockaddr_un* a, const char* path) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  strcpy(a->sun_path, path);
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1);
}

static void Pairs(void) {
  int sv[2];
  char buf[64];
  Show("socketpair stream", socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 ? 0 : -1);
  Show("send", send(sv[0], "hello", 5, 0));
  Show("write", write(sv[0], " world", 6));
  Show("recv peek", recv(sv[1], buf, 5, MSG_PEEK));
  long n = read(sv[1], buf, sizeof buf);
  printf("read %ld '%.*s'\n", n, (int)(n > 0 ? n : 0), buf);
  Show("recv dontwait empty", recv(sv[1], buf, sizeof buf, MSG_DONTWAIT));
  // Half-closed: the peer reads the end, the writer may not send any more.
  Show("shutdown wr", shutdown(sv[0], SHUT_WR));
  Show("recv after shutdown", recv(sv[1], buf, sizeof buf, 0));
  Show("send after shutdown", send(sv[0], "x", 1, MSG_NOSIGNAL));
  Show("send other way", send(sv[1], "back", 4, 0));
  Show("recv other way", recv(sv[0], buf, sizeof buf, 0));
  Show("shutdown bad how", shutdown(sv[0], 7));
  struct sockaddr_un a;
  socklen_t len = sizeof a;
  Show("getsockname unnamed", getsockname(sv[0], (struct sockaddr*)&a, &len));
  printf("unnamed len %u family %d\n", (unsigned)len, a.sun_family);
  close(sv[0]);
  close(sv[1]);

  Show("socketpair dgram", socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) == 0 ? 0 : -1);
  printf("cloexec %d\n", fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
  Show("send 3", send(sv[0], "abc", 3, 0));
  Show("send 5", send(sv[0], "defgh", 5, 0));
  Show("recv keeps boundary", recv(sv[1], buf, sizeof buf, 0));
  Show("recv short truncates", recv(sv[1], buf, 2, 0));
  Show("recv dontwait", recv(sv[1], buf, sizeof buf, MSG_DONTWAIT));
  len = sizeof a;
  memset(&a, 0x55, sizeof a);
  Show("send for recvfrom", send(sv[0], "q", 1, 0));
  Show("recvfrom", recvfrom(sv[1], buf, sizeof buf, 0, (struct sockaddr*)&a, &len));
  printf("recvfrom len %u\n", (unsigned)len);
  close(sv[0]);
  close(sv[1]);
}

static void Messages(void) {
  int sv[2], p[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  if (pipe(p) != 0) return;
  // Three buffers out, a passed pipe end alongside.
  struct iovec out[3] = {{"one,", 4}, {"two,", 4}, {"three", 5}};
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } ctl;
  memset(&ctl, 0, sizeof ctl);
  struct msghdr m = {0};
  m.msg_iov = out;
  m.msg_iovlen = 3;
  m.msg_control = ctl.bytes;
  m.msg_controllen = sizeof ctl.bytes;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &p[1], sizeof(int));
  Show("sendmsg", sendmsg(sv[0], &m, 0));

  char a[6], b[20];
  struct iovec in[2] = {{a, sizeof a}, {b, sizeof b}};
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } got;
  memset(&got, 0, sizeof got);
  struct msghdr r = {0};
  r.msg_iov = in;
  r.msg_iovlen = 2;
  r.msg_control = got.bytes;
  r.msg_controllen = sizeof got.bytes;
  long n = recvmsg(sv[1], &r, MSG_CMSG_CLOEXEC);
  Show("recvmsg", n);
  printf("parts '%.6s' '%.*s' controllen %zu flags %d\n", a, (int)(n > 6 ? n - 6 : 0), b,
         (size_t)r.msg_controllen, r.msg_flags);
  struct cmsghdr* rc = CMSG_FIRSTHDR(&r);
  if (rc != NULL && rc->cmsg_level == SOL_SOCKET && rc->cmsg_type == SCM_RIGHTS) {
    int fd;
    memcpy(&fd, CMSG_DATA(rc), sizeof fd);
    printf("passed fd cloexec %d\n", fcntl(fd, F_GETFD) & FD_CLOEXEC);
    Show("write passed fd", write(fd, "via", 3));
    char t[8];
    n = read(p[0], t, sizeof t);
    printf("pipe read %ld '%.*s'\n", n, (int)(n > 0 ? n : 0), t);
    close(fd);
  } else {
    printf("no descriptor passed\n");
  }

  // Header errors: too many buffers, a buffer the receiver cannot write (nothing is
  // taken off the socket then), a header in unmapped memory.
  Show("send more", send(sv[0], "kept", 4, 0));
  static struct iovec many[1025];
  for (int i = 0; i < 1025; ++i) many[i] = (struct iovec){b, 1};
  r.msg_control = NULL;
  r.msg_controllen = 0;
  r.msg_iov = many;
  r.msg_iovlen = 1025;
  Show("recvmsg 1025 buffers", recvmsg(sv[1], &r, 0));
  char* ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  struct iovec rov = {ro, 16};
  r.msg_iov = &rov;
  r.msg_iovlen = 1;
  Show("recvmsg read-only buffer", recvmsg(sv[1], &r, 0));
  Show("recvmsg bad header", recvmsg(sv[1], (struct msghdr*)16, 0));
  n = recv(sv[1], b, sizeof b, 0);
  printf("still there %ld '%.*s'\n", n, (int)(n > 0 ? n : 0), b);
  munmap(ro, 4096);
  close(p[0]);
  close(p[1]);
  close(sv[0]);
  close(sv[1]);
}

static void Batches(void) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  struct iovec iv[3] = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
  struct mmsghdr out[3];
  memset(out, 0, sizeof out);
  for (int i = 0; i < 3; ++i) {
    out[i].msg_hdr.msg_iov = &iv[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  Show("sendmmsg", sendmmsg(sv[0], out, 3, 0));
  printf("sent lengths %u %u %u\n", out[0].msg_len, out[1].msg_len, out[2].msg_len);
  char bufs[4][8];
  struct iovec riv[4];
  struct mmsghdr in[4];
  memset(in, 0, sizeof in);
  for (int i = 0; i < 4; ++i) {
    riv[i] = (struct iovec){bufs[i], sizeof bufs[i]};
    in[i].msg_hdr.msg_iov = &riv[i];
    in[i].msg_hdr.msg_iovlen = 1;
    in[i].msg_len = 99;
  }
  Show("recvmmsg", recvmmsg(sv[1], in, 4, MSG_DONTWAIT, NULL));
  for (int i = 0; i < 4; ++i) printf("msg %d len %u '%.*s'\n", i, in[i].msg_len, i < 3 ? (int)in[i].msg_len : 0, bufs[i]);
  struct timespec ts = {0, 1000000};
  Show("recvmmsg empty with timeout", recvmmsg(sv[1], in, 4, MSG_DONTWAIT, &ts));
  // What the kernel writes into each header besides the length: a datagram cut short.
  Show("send long", send(sv[0], "truncated", 9, 0));
  char small[4];
  struct iovec siv = {small, sizeof small};
  struct mmsghdr t;
  memset(&t, 0, sizeof t);
  t.msg_hdr.msg_iov = &siv;
  t.msg_hdr.msg_iovlen = 1;
  Show("recvmmsg truncated", recvmmsg(sv[1], &t, 1, MSG_DONTWAIT, NULL));
  printf("truncated len %u flags trunc %d\n", t.msg_len, (t.msg_hdr.msg_flags & MSG_TRUNC) != 0);
  Show("sendmmsg none", sendmmsg(sv[0], out, 0, 0));
  Show("sendmmsg bad vector", sendmmsg(sv[0], (struct mmsghdr*)16, 2, 0));
  close(sv[0]);
  close(sv[1]);
}

static void Options(void) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  int v = 4096;
  socklen_t len = sizeof v;
  Show("set SO_RCVBUF", setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof v));
  v = 0;
  Show("get SO_RCVBUF", getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len));
  printf("SO_RCVBUF %d len %u\n", v, (unsigned)len);
  struct timeval tv = {1, 500000}, back = {0, 0};
  Show("set SO_RCVTIMEO", setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
  len = sizeof back;
  Show("get SO_RCVTIMEO", getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &back, &len));
  printf("SO_RCVTIMEO %ld.%06ld len %u\n", (long)back.tv_sec, (long)back.tv_usec, (unsigned)len);
  Show("set SO_RCVTIMEO short", setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, 8));
  Show("set SO_SNDTIMEO bad pointer", setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (void*)16, sizeof tv));
  struct linger l = {1, 5}, lb = {0, 0};
  Show("set SO_LINGER", setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l));
  len = sizeof lb;
  Show("get SO_LINGER", getsockopt(s, SOL_SOCKET, SO_LINGER, &lb, &len));
  printf("SO_LINGER %d %d len %u\n", lb.l_onoff, lb.l_linger, (unsigned)len);
  len = sizeof v;
  Show("get SO_TYPE", getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len));
  printf("SO_TYPE %d\n", v);
  Show("get bad length pointer", getsockopt(s, SOL_SOCKET, SO_TYPE, &v, (socklen_t*)16));
  close(s);

  // A receive timeout ends a blocking receive.
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  struct timeval quick = {0, 20000};
  setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
  char c;
  Show("recv with timeout", recv(sv[1], &c, 1, 0));
  close(sv[0]);
  close(sv[1]);
}

static void OnAlarm(int sig) { (void)sig; }

static void Server(void) {
  struct sockaddr_un a, got;
  socklen_t len;
  int srv = socket(AF_UNIX, SOCK_STREAM, 0);
  socklen_t alen = UnixAddr(&a, gPath);
  Show("bind", bind(srv, (struct sockaddr*)&a, alen));
  Show("bind again", bind(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr*)&a, alen));
  Show("listen", listen(srv, 4));
  len = sizeof got;
  Show("getsockname", getsockname(srv, (struct sockaddr*)&got, &len));
  printf("name len %s path %s\n", len == alen ? "full" : "differs",
         strcmp(got.sun_path, gPath) == 0 ? "same" : "differs");
  // A short buffer takes the start of the address; the length word tells the whole.
  char small[8];
  memset(small, 0x55, sizeof small);
  len = 4;
  Show("getsockname short", getsockname(srv, (struct sockaddr*)small, &len));
  printf("short len %s bytes %d %d %c %c untouched %d\n", len == alen ? "full" : "differs", small[0],
         small[1], small[2], small[3], small[4] == 0x55);

  // With no room at all the buffer is never touched, whatever it points at.
  len = 0;
  Show("getsockname zero length", getsockname(srv, (struct sockaddr*)16, &len));
  printf("zero length gives %s\n", len == alen ? "full" : "differs");

  int cl = socket(AF_UNIX, SOCK_STREAM, 0);
  Show("connect", connect(cl, (struct sockaddr*)&a, alen));
  len = sizeof got;
  Show("getpeername", getpeername(cl, (struct sockaddr*)&got, &len));
  printf("peer len %s path %s\n", len == alen ? "full" : "differs",
         strcmp(got.sun_path, gPath) == 0 ? "same" : "differs");
  len = sizeof got;
  memset(&got, 0x55, sizeof got);
  int acc = accept4(srv, (struct sockaddr*)&got, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  Show("accept4", acc >= 0 ? 0 : -1);
  printf("accepted peer len %u family %d cloexec %d nonblock %d\n", (unsigned)len, got.sun_family,
         fcntl(acc, F_GETFD) & FD_CLOEXEC, (fcntl(acc, F_GETFL) & O_NONBLOCK) != 0);
  len = sizeof got;
  Show("getsockname accepted", getsockname(acc, (struct sockaddr*)&got, &len));
  printf("accepted name %s\n", strcmp(got.sun_path, gPath) == 0 ? "same" : "differs");
  Show("send to server", send(cl, "ping", 4, 0));
  char buf[16];
  Show("recv on accepted", recv(acc, buf, sizeof buf, 0));
  Show("recv on accepted empty", recv(acc, buf, sizeof buf, 0));
  Show("getpeername unconnected", getpeername(srv, (struct sockaddr*)&got, &len));
  close(acc);
  close(cl);
  // The connection is taken and dropped when the length word cannot be read.
  cl = socket(AF_UNIX, SOCK_STREAM, 0);
  connect(cl, (struct sockaddr*)&a, alen);
  Show("accept bad length pointer", accept(srv, (struct sockaddr*)&got, (socklen_t*)16));
  Show("recv after dropped accept", recv(cl, buf, sizeof buf, MSG_DONTWAIT));
  close(cl);

  // A blocking accept gives way to a signal whose handler does not restart calls.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnAlarm;
  sigaction(SIGALRM, &sa, NULL);
  struct itimerval it = {{0, 0}, {0, 30000}};
  setitimer(ITIMER_REAL, &it, NULL);
  Show("accept interrupted", accept(srv, NULL, NULL));
  close(srv);
  Show("connect after close", connect(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr*)&a, alen));
  unlink(gPath);

  // A bound socket that does not listen refuses connections.
  int quiet = socket(AF_UNIX, SOCK_STREAM, 0);
  alen = UnixAddr(&a, gPath2);
  bind(quiet, (struct sockaddr*)&a, alen);
  Show("connect not listening", connect(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr*)&a, alen));
  close(quiet);
  unlink(gPath2);

  // Datagrams to a named socket.
  int d = socket(AF_UNIX, SOCK_DGRAM, 0);
  alen = UnixAddr(&a, gPath);
  Show("bind dgram", bind(d, (struct sockaddr*)&a, alen));
  int ds = socket(AF_UNIX, SOCK_DGRAM, 0);
  Show("sendto path", sendto(ds, "dg", 2, 0, (struct sockaddr*)&a, alen));
  Show("recv dgram", recv(d, buf, sizeof buf, 0));
  close(ds);
  close(d);
  unlink(gPath);

  // An abstract name passes as it is, both ways.
  struct sockaddr_un ab;
  memset(&ab, 0, sizeof ab);
  ab.sun_family = AF_UNIX;
  int an = snprintf(ab.sun_path + 1, sizeof ab.sun_path - 1, "zsock-abstract-%d", (int)getpid());
  socklen_t ablen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + an);
  int as = socket(AF_UNIX, SOCK_STREAM, 0);
  Show("bind abstract", bind(as, (struct sockaddr*)&ab, ablen));
  len = sizeof got;
  Show("getsockname abstract", getsockname(as, (struct sockaddr*)&got, &len));
  printf("abstract len %s name %s\n", len == ablen ? "same" : "differs",
         memcmp(&got, &ab, ablen) == 0 ? "same" : "differs");
  listen(as, 1);
  int ac = socket(AF_UNIX, SOCK_STREAM, 0);
  Show("connect abstract", connect(ac, (struct sockaddr*)&ab, ablen));
  close(ac);
  close(as);
}

static void Errors(void) {
  int p[2];
  if (pipe(p) != 0) return;
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  int closed = dup(0);
  close(closed);
  struct sockaddr_un a;
  socklen_t alen = UnixAddr(&a, "/tmp/zsock-no-such-socket");
  Show("connect missing path", connect(s, (struct sockaddr*)&a, alen));
  struct sockaddr bt = {.sa_family = 31};
  // An address family this system does not pass: refused as the kernel refuses it, or
  // as the descriptor deserves.
  const struct {
    const char* what;
    int fd;
  } kFds[] = {{"socket", s}, {"pipe", p[0]}, {"closed", closed}};
  for (int i = 0; i < 3; ++i) {
    char what[64];
    snprintf(what, sizeof what, "connect family 31 on %s", kFds[i].what);
    Show(what, connect(kFds[i].fd, &bt, sizeof bt));
    snprintf(what, sizeof what, "send on %s", kFds[i].what);
    Show(what, send(kFds[i].fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL));
    snprintf(what, sizeof what, "listen on %s", kFds[i].what);
    Show(what, listen(kFds[i].fd, 1));
    snprintf(what, sizeof what, "getsockopt on %s", kFds[i].what);
    int v;
    socklen_t vl = sizeof v;
    Show(what, getsockopt(kFds[i].fd, SOL_SOCKET, SO_TYPE, &v, &vl));
  }
  char big[200];
  memset(big, 0, sizeof big);
  ((struct sockaddr*)big)->sa_family = AF_UNIX;
  Show("bind length 200", bind(s, (struct sockaddr*)big, sizeof big));
  Show("bind length 1", bind(s, (struct sockaddr*)big, 1));
  Show("bind bad address", bind(s, (struct sockaddr*)16, sizeof a));
  Show("connect bad address", connect(s, (struct sockaddr*)16, sizeof a));
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Show("send bad buffer", send(sv[0], (void*)16, 4, 0));
  int* volatile bad_vector = (int*)16;
  Show("socketpair bad vector", socketpair(AF_UNIX, SOCK_STREAM, 0, bad_vector));
  Show("socketpair bad family", socketpair(AF_INET, SOCK_STREAM, 0, sv));
  close(sv[0]);
  close(sv[1]);
  close(s);
  close(p[0]);
  close(p[1]);
}

static void Inet(void) {
  struct sockaddr_in a, b, peer;
  socklen_t len;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  Show("tcp SO_REUSEADDR", setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
  Show("tcp bind port 0", bind(srv, (struct sockaddr*)&a, sizeof a));
  len = sizeof b;
  Show("tcp getsockname", getsockname(srv, (struct sockaddr*)&b, &len));
  printf("tcp name len %u family %d port set %d addr %s\n", (unsigned)len, b.sin_family, b.sin_port != 0,
         inet_ntoa(b.sin_addr));
  Show("tcp listen", listen(srv, 2));
  int cl = socket(AF_INET, SOCK_STREAM, 0);
  Show("tcp connect", connect(cl, (struct sockaddr*)&b, sizeof b));
  len = sizeof peer;
  int acc = accept(srv, (struct sockaddr*)&peer, &len);
  Show("tcp accept", acc >= 0 ? 0 : -1);
  struct sockaddr_in cn;
  socklen_t cl_len = sizeof cn;
  getsockname(cl, (struct sockaddr*)&cn, &cl_len);
  printf("tcp peer len %u matches client %d\n", (unsigned)len,
         peer.sin_port == cn.sin_port && peer.sin_addr.s_addr == cn.sin_addr.s_addr);
  Show("tcp send", send(cl, "tcp data", 8, 0));
  char buf[32];
  long n = recv(acc, buf, 8, MSG_WAITALL);
  printf("tcp recv %ld '%.*s'\n", n, (int)(n > 0 ? n : 0), buf);
  Show("tcp shutdown", shutdown(acc, SHUT_RDWR));
  Show("tcp recv at end", recv(cl, buf, sizeof buf, 0));
  close(acc);
  close(cl);
  close(srv);
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  Show("tcp connect refused", connect(closed, (struct sockaddr*)&b, sizeof b));
  close(closed);

  int u1 = socket(AF_INET, SOCK_DGRAM, 0), u2 = socket(AF_INET, SOCK_DGRAM, 0);
  Show("udp bind", bind(u1, (struct sockaddr*)&a, sizeof a));
  len = sizeof b;
  getsockname(u1, (struct sockaddr*)&b, &len);
  Show("udp sendto", sendto(u2, "datagram", 8, 0, (struct sockaddr*)&b, sizeof b));
  struct sockaddr_in from, u2n;
  socklen_t flen = sizeof from, u2len = sizeof u2n;
  n = recvfrom(u1, buf, sizeof buf, 0, (struct sockaddr*)&from, &flen);
  getsockname(u2, (struct sockaddr*)&u2n, &u2len);
  printf("udp recvfrom %ld '%.*s' from len %u port of sender %d\n", n, (int)(n > 0 ? n : 0), buf,
         (unsigned)flen, from.sin_port == u2n.sin_port);
  // A batch receive names each sender and says how long the name is.
  Show("udp sendto again", sendto(u2, "second", 6, 0, (struct sockaddr*)&b, sizeof b));
  struct sockaddr_storage names[2];
  char bufs[2][16];
  struct iovec uiv[2] = {{bufs[0], sizeof bufs[0]}, {bufs[1], sizeof bufs[1]}};
  struct mmsghdr um[2];
  memset(um, 0, sizeof um);
  memset(names, 0, sizeof names);
  for (int i = 0; i < 2; ++i) {
    um[i].msg_hdr.msg_name = &names[i];
    um[i].msg_hdr.msg_namelen = sizeof names[i];
    um[i].msg_hdr.msg_iov = &uiv[i];
    um[i].msg_hdr.msg_iovlen = 1;
  }
  Show("udp recvmmsg", recvmmsg(u1, um, 2, MSG_WAITFORONE, NULL));
  printf("udp batch len %u namelen %u port of sender %d second namelen %u\n", um[0].msg_len,
         (unsigned)um[0].msg_hdr.msg_namelen, ((struct sockaddr_in*)&names[0])->sin_port == u2n.sin_port,
         (unsigned)um[1].msg_hdr.msg_namelen);
  close(u1);
  close(u2);
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  snprintf(gPath, sizeof gPath, "/tmp/zsock-%d", (int)getpid());
  snprintf(gPath2, sizeof gPath2, "/tmp/zsock-%d-quiet", (int)getpid());
  Pairs();
  Messages();
  Batches();
  Options();
  Server();
  Errors();
  Inet();
  return 0;
}
