#include "config/profiles_yaml.hpp"

#include <optional>
#include <utility>

#include <fmt/core.h>

#include "util/yaml.hpp"

namespace morv::config::detail {
namespace {

using util::yaml::Document;
using util::yaml::Node;
using util::yaml::NodeKind;
using util::yaml::Scalar;

// YAML caps implicit keys at 1024 characters; a longer name is written as an explicit "? " key.
// The margin leaves room for the quotes and escapes counted by some readers.
constexpr std::size_t kMaxImplicitKey = 1000;

// ---- decoding --------------------------------------------------------------------------------

util::Error yamlError(const Node& node, std::string_view what) {
  return util::Errorf("yaml: line {}: {}", node.line, what);
}

std::string_view kindName(const Node& node) {
  switch (node.kind) {
  case NodeKind::kScalar:
    return "scalar";
  case NodeKind::kSequence:
    return "sequence";
  case NodeKind::kMapping:
    return "mapping";
  case NodeKind::kNull:
    break;
  }
  return "null";
}

// Reads a mapping's entries; every node is reached by index from the document.
class Decoder {
public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  util::Result<File> root() const {
    File f;
    const Node& root = doc_.nodes[doc_.root];
    if (root.kind == NodeKind::kNull) return f;
    if (root.kind != NodeKind::kMapping) {
      return yamlError(root,
                       fmt::format("the document must be a mapping, not a {}", kindName(root)));
    }
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      const Node& key = at(root.items[i]);
      const Node& value = at(root.items[i + 1]);
      if (key.kind != NodeKind::kScalar) continue;
      if (key.value == "current") {
        MORV_TRY_ASSIGN(f.Current, text(value, "current"));
      } else if (key.value == "profiles") {
        MORV_TRY(profileMap(value, f.Profiles));
      }
    }
    return f;
  }

private:
  const Node& at(size_t index) const { return doc_.nodes[index]; }

  // Null reads as the empty text; a !!binary scalar as its decoded bytes.
  static util::Result<std::string> text(const Node& node, std::string_view what) {
    if (node.kind == NodeKind::kNull) return std::string();
    if (node.kind != NodeKind::kScalar) {
      return yamlError(node, fmt::format("{} must be a string, not a {}", what, kindName(node)));
    }
    if (node.tag != util::yaml::kBinaryTag) return node.value;
    std::optional<std::string> bytes = util::yaml::DecodeBase64(node.value);
    if (!bytes) return yamlError(node, fmt::format("{} is not valid base64", what));
    return std::move(*bytes);
  }

  util::Result<Profile> profile(const Node& node, std::string_view name) const {
    Profile p;
    if (node.kind == NodeKind::kNull) return p;
    if (node.kind != NodeKind::kMapping) {
      return yamlError(node,
                       fmt::format("profile {} must be a mapping, not a {}", name, kindName(node)));
    }
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const Node& key = at(node.items[i]);
      const Node& value = at(node.items[i + 1]);
      if (key.kind != NodeKind::kScalar) continue;
      if (key.value == "endpoint") {
        MORV_TRY_ASSIGN(p.Endpoint, text(value, "endpoint"));
      } else if (key.value == "token") {
        MORV_TRY_ASSIGN(p.Token, text(value, "token"));
      }
    }
    return p;
  }

  util::Status profileMap(const Node& node, std::map<std::string, Profile>& out) const {
    out.clear();
    if (node.kind == NodeKind::kNull) return util::Ok();
    if (node.kind != NodeKind::kMapping) {
      return yamlError(node, fmt::format("profiles must be a mapping, not a {}", kindName(node)));
    }
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      MORV_TRY_ASSIGN(std::string name, text(at(node.items[i]), "a profile name"));
      MORV_TRY_ASSIGN(Profile p, profile(at(node.items[i + 1]), name));
      out.insert_or_assign(std::move(name), std::move(p));
    }
    return util::Ok();
  }

  const Document& doc_;
};

}  // namespace

util::Result<File> decodeProfiles(std::string_view text) {
  // The file is ours, but a person may have edited it: binary text is allowed where the writer
  // puts it, and nesting is bounded only by the parser's own guard.
  MORV_TRY_ASSIGN(const Document doc, util::yaml::Parse(text, util::yaml::Limits{}));
  if (doc.Empty()) return File{};
  return Decoder(doc).root();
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
