// Stand-ins for the C library's name resolver: linked into a static program it brings a
// link-time warning (a static resolver needs shared libraries at run time), and unit tests
// never resolve names.
#include <netdb.h>

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  *res = nullptr;
  return EAI_FAIL;
}

extern "C" void freeaddrinfo(addrinfo*) {}

extern "C" const char* gai_strerror(int) { return "name resolution is not available in unit tests"; }
