#include "util/excerpt.hpp"

namespace morv::util {
namespace {

// A UTF-8 character has at most three continuation bytes; past that the text is not UTF-8 and
// any cut is as good as another.
constexpr size_t kMaxBackoff = 3;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s.size();
  size_t cut = maxBytes;
  while (cut > 0 && maxBytes - cut < kMaxBackoff && continuation(s[cut])) --cut;
  return continuation(s[cut]) ? maxBytes : cut;
}

std::string Excerpt(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(s.substr(0, CutUTF8(s, maxBytes)));
  out += "…";
  return out;
}

}  // namespace morv::util
