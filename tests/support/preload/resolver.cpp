// Name lookups the end-to-end tests steer without any DNS server: loaded into morv with
// LD_PRELOAD, it answers getaddrinfo for names under the reserved .test domain, by suffix:
//
//   .hang.test   never answers in time: the lookup sleeps for two minutes, then fails;
//   .race.test   ::1, then 127.0.0.1 (in that order, so IPv6 is tried first);
//   .loop.test   127.0.0.1;
//   other .test  no such name, so no query for a test name ever leaves the machine.
//
// Every other name goes to the C library's getaddrinfo. The addresses are made by that same
// function from numeric text, so the C library's freeaddrinfo frees them as usual.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <cstring>
#include <ctime>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo next() {
  static const auto fn = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return fn;
}

bool under(const char* name, const char* suffix) {
  std::size_t n = std::strlen(name);
  if (n > 0 && name[n - 1] == '.') --n;  // a fully qualified name
  const std::size_t s = std::strlen(suffix);
  return n >= s && ::strncasecmp(name + n - s, suffix, s) == 0;
}

// The address `text` for the caller's service and hints. AI_ADDRCONFIG is dropped: a machine
// with loopback alone would otherwise get no ::1.
int numeric(const char* text, const char* service, const addrinfo* hints, addrinfo** res) {
  addrinfo h{};
  if (hints != nullptr) h = *hints;
  h.ai_flags = (h.ai_flags & ~(AI_ADDRCONFIG | AI_CANONNAME)) | AI_NUMERICHOST;
  return next()(text, service, &h, res);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node == nullptr || !under(node, ".test")) return next()(node, service, hints, res);
  if (under(node, ".hang.test")) {
    timespec left{120, 0};
    while (::nanosleep(&left, &left) != 0) {
    }
    return EAI_AGAIN;
  }
  if (under(node, ".loop.test")) return numeric("127.0.0.1", service, hints, res);
  if (!under(node, ".race.test")) return EAI_NONAME;

  addrinfo* v6 = nullptr;
  addrinfo* v4 = nullptr;
  const int v6err = numeric("::1", service, hints, &v6);
  const int v4err = numeric("127.0.0.1", service, hints, &v4);
  if (v6err != 0 && v4err != 0) return v4err;  // e.g. a family the hints rule out
  if (v6err != 0 || v4err != 0) {
    *res = v6err == 0 ? v6 : v4;
    return 0;
  }
  addrinfo* last = v6;
  while (last->ai_next != nullptr) last = last->ai_next;
  last->ai_next = v4;
  *res = v6;
  return 0;
}
