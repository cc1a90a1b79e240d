#include "config/profiles_yaml.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "util/excerpt.hpp"
#include "util/quote.hpp"
#include "util/yaml.hpp"
#include "util/yaml_records.hpp"

namespace morv::config::detail {
namespace {

using util::yaml::Scalar;

// YAML caps implicit keys at 1024 characters; a longer name is written as an explicit "? " key.
// The margin leaves room for the quotes and escapes counted by some readers.
constexpr std::size_t kMaxImplicitKey = 1000;

struct Repeated {
  std::string name;
  int first = 0;
  int second = 0;
};

// The first profile name given twice within one "profiles" mapping, names read as the decoder
// reads them (a !!binary key by its bytes).
std::optional<Repeated> repeatedProfile(const util::yaml::Document& doc) {
  using util::yaml::NodeKind;
  const util::yaml::Node& root = doc.nodes[doc.root];
  if (root.kind != NodeKind::kMapping) return std::nullopt;
  const auto keyText = [&doc](size_t index) -> std::optional<std::string> {
    const util::yaml::Node& key = doc.nodes[index];
    if (key.kind == NodeKind::kNull) return std::string();
    if (key.kind != NodeKind::kScalar) return std::nullopt;
    if (key.tag == util::yaml::kBinaryTag) return util::yaml::DecodeBase64(key.value);
    return key.value;
  };
  for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
    if (keyText(root.items[i]) != "profiles") continue;
    const util::yaml::Node& profiles = doc.nodes[root.items[i + 1]];
    if (profiles.kind != NodeKind::kMapping) continue;
    std::map<std::string, int> seen;
    for (size_t k = 0; k + 1 < profiles.items.size(); k += 2) {
      std::optional<std::string> name = keyText(profiles.items[k]);
      if (!name) continue;
      const int line = doc.nodes[profiles.items[k]].line;
      auto [it, fresh] = seen.emplace(*name, line);
      if (!fresh) return Repeated{std::move(*name), it->second, line};
    }
  }
  return std::nullopt;
}

}  // namespace

util::Result<File> decodeProfiles(std::string_view text, std::string_view path) {
  const auto invalid = [path](util::Error err) {
    return util::Wrapf(std::move(err), "{} is not valid YAML", path);
  };
  // The file is ours, but a person may have edited it: binary text is allowed where the writer
  // puts it, and nesting is bounded only by the parser's own guard.
  auto parsed = util::yaml::Parse(text, util::yaml::Limits{});
  if (!parsed) return invalid(std::move(parsed).error());
  const util::yaml::Document& doc = *parsed;
  File f;
  if (doc.Empty()) return f;
  if (util::Status st =
          util::yaml::DecodeRecord(doc, text.size(), f, util::yaml::Reading::kLenient);
      !st) {
    return invalid(std::move(st).error());
  }
  if (auto twice = repeatedProfile(doc)) {
    return util::Errorf("{}: profile {} is named twice (lines {} and {})", path,
                        util::Quote(util::Excerpt(twice->name)), twice->first, twice->second);
  }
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
