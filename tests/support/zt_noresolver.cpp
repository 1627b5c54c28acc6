// GoogleTest can stream results to a network peer, which links the C library's name
// resolver into static test programs (with a link-time warning, since a static resolver
// needs shared libraries at run time). Unit tests never stream: these stand in for it.
#include <netdb.h>

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  *res = nullptr;
  return EAI_FAIL;
}

extern "C" void freeaddrinfo(addrinfo*) {}

extern "C" const char* gai_strerror(int) { return "name resolution is not available in unit tests"; }
