// The profiles file is read by every command, so no text in it may crash or hang the program.
// Whatever the loader accepts must also survive the writer: the saved text loads back as the
// same profiles, and saving those again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/profiles_yaml.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace detail = morv::config::detail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = detail::decodeProfiles(input, "f");
  if (!first) {
    const std::string& message = first.error().Message();
    require(message.starts_with("f is not valid YAML: yaml: ") ||
            (message.starts_with("f: profile ") &&
             message.find(" is named twice (lines ") != std::string::npos));
    return 0;
  }

  const std::string saved = detail::encodeProfiles(*first);
  const auto again = detail::decodeProfiles(saved, "f");
  require(again.has_value());
  require(*again == *first);
  require(detail::encodeProfiles(*again) == saved);
  return 0;
}
