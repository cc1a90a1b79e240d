// Responses come from whatever answers on the network, and Location headers with them: whatever
// the bytes and however they are split into reads, reading a response must end, stay within its
// bounds, and read the same as when the bytes come all at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/http1.hpp"
#include "client/url.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  bool truncated = false;
};

Outcome readAll(std::string_view text, size_t step) {
  size_t at = 0;
  morv::client::Source src([&](char* into, size_t size) -> morv::client::NetResult<size_t> {
    const size_t n = std::min({step, size, text.size() - at});
    std::copy_n(text.data() + at, n, into);
    at += n;
    return n;
  });
  Outcome o;
  auto head = morv::client::ReadHead(src);
  for (int interim = 0; head && head->status < 200 && interim < 8; ++interim) {
    head = morv::client::ReadHead(src);
  }
  if (!head) return o;
  require(head->status >= 100 && head->status <= 999);
  morv::util::json::Buffer body;
  auto how = morv::client::ReadBody(src, *head, "GET", body);
  require(body.Size() <= morv::client::kMaxBodyBytes);
  if (!how) return o;
  o.ok = true;
  o.status = head->status;
  o.body = body.View();
  o.truncated = how->truncated;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how many bytes each read hands out.
  const size_t step = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome split = readAll(text, step);
  const Outcome whole = readAll(text, text.size() + 1);
  require(split.ok == whole.ok && split.status == whole.status && split.body == whole.body &&
          split.truncated == whole.truncated);

  // The same bytes as a redirect's Location: what it resolves to is an absolute URL, or nothing.
  static const morv::client::Url base = *morv::client::ParseUrl("https://h.test:8443/a/b?c");
  if (auto next = morv::client::ResolveReference(base, text)) {
    if (auto u = morv::client::ParseUrl(*next)) {
      require(!u->target.empty() && u->target[0] == '/');
      require(u->target.find_first_of(" \r\n") == std::string::npos);
    }
  }
  return 0;
}
