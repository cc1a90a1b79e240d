#include "config/profiles_yaml.hpp"

#include "util/yaml.hpp"
#include "util/yaml_records.hpp"

namespace morv::config::detail {
namespace {

using util::yaml::Scalar;

// YAML caps implicit keys at 1024 characters; a longer name is written as an explicit "? " key.
// The margin leaves room for the quotes and escapes counted by some readers.
constexpr std::size_t kMaxImplicitKey = 1000;

}  // namespace

util::Result<File> decodeProfiles(std::string_view text) {
  // The file is ours, but a person may have edited it: binary text is allowed where the writer
  // puts it, and nesting is bounded only by the parser's own guard.
  MORV_TRY_ASSIGN(const util::yaml::Document doc, util::yaml::Parse(text, util::yaml::Limits{}));
  File f;
  if (doc.Empty()) return f;
  MORV_TRY(util::yaml::DecodeRecord(doc, text.size(), f, util::yaml::Reading::kLenient));
  return f;
}

std::string encodeProfiles(const File& file) {
  std::string out = "current: " + Scalar(file.Current) + "\n";
  if (file.Profiles.empty()) return out + "profiles: {}\n";
  out += "profiles:\n";
  for (const auto& [name, profile] : file.Profiles) {
    std::string key = Scalar(name);
    if (key.size() > kMaxImplicitKey) {
      out += "    ? " + key + "\n    :\n";
    } else {
      out += "    " + key + ":\n";
    }
    out += "        endpoint: " + Scalar(profile.Endpoint) + "\n";
    out += "        token: " + Scalar(profile.Token) + "\n";
  }
  return out;
}

}  // namespace morv::config::detail
