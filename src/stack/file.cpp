#include "stack/file.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "stack/stack_yaml.hpp"
#include "util/excerpt.hpp"
#include "util/file.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::stack {
namespace {

using yaml::Node;
using yaml::NodeKind;

// Aliases let a short file stand for a huge one. Decoding may visit every node of the text once
// for free; visits through aliases beyond these allowances fail the file.
constexpr size_t kAliasNodeAllowance = 1'000'000;
constexpr size_t kAliasByteAllowance = size_t{16} << 20;

std::string_view kindWord(NodeKind k) {
  switch (k) {
  case NodeKind::kNull:
    return "null";
  case NodeKind::kScalar:
    return "a scalar";
  case NodeKind::kSequence:
    return "a sequence";
  case NodeKind::kMapping:
    return "a mapping";
  }
  return "?";
}

std::string child(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return fmt::format("{}.{}", where, key);
}

bool hasTag(const Node& n, std::string_view type) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  return n.tag.size() == kCore.size() + type.size() && n.tag.starts_with(kCore) &&
         n.tag.ends_with(type);
}

// YAML 1.2 core integers: decimal with an optional sign, 0o octal, 0x hexadecimal.
enum class IntParse { kOk, kNotInt, kRange };
IntParse parseInt(std::string_view s, int64_t& out) {
  int base = 10;
  bool negative = false;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntParse::kNotInt;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + std::min(base, 10)));
    if (!ok) return IntParse::kNotInt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  (void)end;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return IntParse::kRange;
  }
  if (negative) {
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(magnitude);
  } else {
    out = static_cast<int64_t>(magnitude);
  }
  return IntParse::kOk;
}

// Decodes the parsed document into a Stack, refusing every key the stack does not define.
class Decoder {
public:
  Decoder(const yaml::Document& doc, size_t textBytes)
      : doc_(doc), maxVisits_(doc.nodes.size() + kAliasNodeAllowance),
        maxBytes_(textBytes + kAliasByteAllowance) {}

  util::Result<Stack> Decode() {
    Stack s;
    MORV_TRY(
        mapping(doc_.root, "",
                {
                    {"apiVersion", [&](size_t v) { return text(v, "apiVersion", s.APIVersion); }},
                    {"kind", [&](size_t v) { return text(v, "kind", s.Kind); }},
                    {"metadata", [&](size_t v) { return metadata(v, s.Metadata); }},
                    {"spec", [&](size_t v) { return stackSpec(v, s.Spec); }},
                }));
    return s;
  }

private:
  struct Key {
    std::string_view name;
    std::function<util::Status(size_t)> decode;
  };

  util::Error at(const Node& n, std::string_view what) const {
    return util::Errorf("yaml: line {}: {}", n.line, what);
  }

  util::Result<const Node*> visit(size_t index) {
    const Node& n = doc_.nodes[index];
    if (++visits_ > maxVisits_) return tooLarge(n);
    return &n;
  }

  util::Error tooLarge(const Node& n) const {
    return at(n, "the document is too large once its aliases are expanded");
  }

  util::Status mapping(size_t index, const std::string& where, const std::vector<Key>& keys) {
    MORV_TRY_ASSIGN(const Node* n, visit(index));
    if (n->kind == NodeKind::kNull) return util::Ok();
    const std::string name = where.empty() ? "the document" : where;
    if (n->kind != NodeKind::kMapping) {
      return at(*n, fmt::format("{} must be a mapping, not {}", name, kindWord(n->kind)));
    }
    std::vector<int> firstLine(keys.size(), 0);
    for (size_t i = 0; i + 1 < n->items.size(); i += 2) {
      MORV_TRY_ASSIGN(const Node* key, visit(n->items[i]));
      if (key->kind != NodeKind::kScalar) {
        return at(*key,
                  fmt::format("a key in {} must be a string, not {}", name, kindWord(key->kind)));
      }
      size_t k = 0;
      while (k < keys.size() && keys[k].name != key->value) ++k;
      if (k == keys.size()) {
        return at(*key, fmt::format("unknown key {} in {}", util::Quote(util::Excerpt(key->value)),
                                    name));
      }
      if (firstLine[k] != 0) {
        return at(*key, fmt::format("key {} repeated in {} (first on line {})",
                                    util::Quote(util::Excerpt(key->value)), name, firstLine[k]));
      }
      firstLine[k] = key->line;
      MORV_TRY(keys[k].decode(n->items[i + 1]));
    }
    return util::Ok();
  }

  template <class T, class Item>
  util::Status sequence(size_t index, const std::string& where, std::vector<T>& out, Item item) {
    MORV_TRY_ASSIGN(const Node* n, visit(index));
    if (n->kind == NodeKind::kNull) return util::Ok();
    if (n->kind != NodeKind::kSequence) {
      return at(*n, fmt::format("{} must be a sequence, not {}", where, kindWord(n->kind)));
    }
    for (size_t i = 0; i < n->items.size(); ++i) {
      out.emplace_back();
      MORV_TRY(item(n->items[i], fmt::format("{}[{}]", where, i), out.back()));
    }
    return util::Ok();
  }

  util::Status text(size_t index, std::string_view what, std::string& out) {
    MORV_TRY_ASSIGN(const Node* n, visit(index));
    if (n->kind == NodeKind::kNull) return util::Ok();
    if (n->kind != NodeKind::kScalar) {
      return at(*n, fmt::format("{} must be a string, not {}", what, kindWord(n->kind)));
    }
    bytes_ += n->value.size();
    if (bytes_ > maxBytes_) return tooLarge(*n);
    out = n->value;
    return util::Ok();
  }

  util::Status integer(size_t index, std::string_view what, int64_t& out) {
    MORV_TRY_ASSIGN(const Node* n, visit(index));
    if (n->kind == NodeKind::kNull) return util::Ok();
    if (n->kind != NodeKind::kScalar) {
      return at(*n, fmt::format("{} must be an integer, not {}", what, kindWord(n->kind)));
    }
    if (!n->plain && !hasTag(*n, "int")) {
      return at(*n, fmt::format("{} must be an integer, not the string {}", what,
                                util::Quote(util::Excerpt(n->value))));
    }
    switch (parseInt(n->value, out)) {
    case IntParse::kOk:
      return util::Ok();
    case IntParse::kRange:
      return at(*n, fmt::format("{} {} is out of range", what, util::Excerpt(n->value)));
    case IntParse::kNotInt:
      break;
    }
    return at(*n, fmt::format("{} must be an integer, got {}", what,
                              util::Quote(util::Excerpt(n->value))));
  }

  util::Status boolean(size_t index, std::string_view what, std::optional<bool>& out) {
    MORV_TRY_ASSIGN(const Node* n, visit(index));
    if (n->kind == NodeKind::kNull) return util::Ok();
    if (n->kind != NodeKind::kScalar) {
      return at(*n, fmt::format("{} must be true or false, not {}", what, kindWord(n->kind)));
    }
    if (n->plain || hasTag(*n, "bool")) {
      const std::string& v = n->value;
      if (v == "true" || v == "True" || v == "TRUE") {
        out = true;
        return util::Ok();
      }
      if (v == "false" || v == "False" || v == "FALSE") {
        out = false;
        return util::Ok();
      }
    }
    return at(*n, fmt::format("{} must be true or false, got {}", what,
                              util::Quote(util::Excerpt(n->value))));
  }

  util::Status metadata(size_t index, Metadata& m) {
    return mapping(index, "metadata",
                   {{"name", [&](size_t v) { return text(v, "metadata.name", m.Name); }}});
  }

  auto networkEntry() {
    return [this](size_t index, const std::string& where, Network& n) {
      return mapping(index, where,
                     {
                         {"name", [&](size_t v) { return text(v, child(where, "name"), n.Name); }},
                         {"mode", [&](size_t v) { return text(v, child(where, "mode"), n.Mode); }},
                     });
    };
  }

  auto ruleEntry() {
    return [this](size_t index, const std::string& where, Rule& r) {
      return mapping(
          index, where,
          {
              {"allow", [&](size_t v) { return text(v, child(where, "allow"), r.Allow); }},
              {"deny", [&](size_t v) { return text(v, child(where, "deny"), r.Deny); }},
              {"from", [&](size_t v) { return text(v, child(where, "from"), r.From); }},
              {"direction",
               [&](size_t v) { return text(v, child(where, "direction"), r.Direction); }},
          });
    };
  }

  auto firewallEntry() {
    return [this](size_t index, const std::string& where, Firewall& f) {
      return mapping(
          index, where,
          {
              {"name", [&](size_t v) { return text(v, child(where, "name"), f.Name); }},
              {"description",
               [&](size_t v) { return text(v, child(where, "description"), f.Description); }},
              {"rules",
               [&](size_t v) -> util::Status {
                 f.Rules.emplace();
                 MORV_TRY(sequence(v, child(where, "rules"), *f.Rules, ruleEntry()));
                 // An empty "rules:" says as little as leaving the key out.
                 if (doc_.nodes[v].kind == NodeKind::kNull) f.Rules.reset();
                 return util::Ok();
               }},
          });
    };
  }

  auto serverEntry() {
    return [this](size_t index, const std::string& where, Server& s) {
      return mapping(
          index, where,
          {
              {"name", [&](size_t v) { return text(v, child(where, "name"), s.Name); }},
              {"plan", [&](size_t v) { return text(v, child(where, "plan"), s.Plan); }},
              {"os", [&](size_t v) { return text(v, child(where, "os"), s.OS); }},
              {"sshKey", [&](size_t v) { return text(v, child(where, "sshKey"), s.SSHKey); }},
              {"network", [&](size_t v) { return text(v, child(where, "network"), s.Network); }},
              {"firewall", [&](size_t v) { return text(v, child(where, "firewall"), s.Firewall); }},
              {"count", [&](size_t v) { return integer(v, child(where, "count"), s.Count); }},
              {"publicIPv6",
               [&](size_t v) { return boolean(v, child(where, "publicIPv6"), s.PublicIPv6); }},
          });
    };
  }

  util::Status stackSpec(size_t index, StackSpec& s) {
    return mapping(
        index, "spec",
        {
            {"networks",
             [&](size_t v) { return sequence(v, "spec.networks", s.Networks, networkEntry()); }},
            {"firewalls",
             [&](size_t v) { return sequence(v, "spec.firewalls", s.Firewalls, firewallEntry()); }},
            {"servers",
             [&](size_t v) { return sequence(v, "spec.servers", s.Servers, serverEntry()); }},
        });
  }

  const yaml::Document& doc_;
  size_t visits_ = 0;
  size_t maxVisits_;
  size_t bytes_ = 0;
  size_t maxBytes_;
};

}  // namespace

std::vector<std::string> Server::Hostnames() const {
  if (Count <= 1) return {Name};
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(Count));
  for (int64_t i = 1; i <= Count; ++i) names.push_back(fmt::format("{}-{}", Name, i));
  return names;
}

util::Status Stack::validate() const {
  if (!Kind.empty() && Kind != kStackKind) {
    return util::Errorf("kind must be Stack, got {}", util::Quote(util::Excerpt(Kind)));
  }
  if (!APIVersion.empty() && APIVersion != kAPIVersion) {
    return util::Errorf("apiVersion must be morvane/v1, got {}",
                        util::Quote(util::Excerpt(APIVersion)));
  }
  const auto& servers = Spec.Servers;
  // The bound is checked on the counts alone, so no entry's hostnames are ever made for a
  // stack past it.
  int64_t total = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    const int64_t n = servers[i].Count > 1 ? servers[i].Count : 1;
    if (n > kMaxServers - total) {
      return util::Errorf("servers[{}] ({}): the stack would describe more than {} servers", i,
                          servers[i].Name, kMaxServers);
    }
    total += n;
  }
  std::unordered_set<std::string> hostnames;
  for (size_t i = 0; i < servers.size(); ++i) {
    const Server& s = servers[i];
    if (util::IsBlank(s.Name)) return util::Errorf("servers[{}]: name is required", i);
    if (util::IsBlank(s.Plan)) return util::Errorf("servers[{}] ({}): plan is required", i, s.Name);
    if (util::IsBlank(s.SSHKey)) {
      return util::Errorf("servers[{}] ({}): sshKey is required", i, s.Name);
    }
    if (s.SSHKey == kKeyPlaceholder) {
      return util::Errorf("servers[{}] ({}): sshKey is still the placeholder that `morv export` "
                          "wrote — put the name of one of the account's ssh keys in its place",
                          i, s.Name);
    }
    if (s.Count < 0) return util::Errorf("servers[{}] ({}): count cannot be negative", i, s.Name);
    for (std::string& h : s.Hostnames()) {
      if (hostnames.count(h) != 0) {
        return util::Errorf("two servers would both be called {}", util::Quote(h));
      }
      hostnames.insert(std::move(h));
    }
  }
  const auto& firewalls = Spec.Firewalls;
  for (size_t j = 0; j < firewalls.size(); ++j) {
    if (util::IsBlank(firewalls[j].Name)) {
      return util::Errorf("firewalls[{}]: name is required", j);
    }
    if (!firewalls[j].Rules) continue;
    const auto& rules = *firewalls[j].Rules;
    for (size_t k = 0; k < rules.size(); ++k) {
      if (rules[k].Allow.empty() == rules[k].Deny.empty()) {
        return util::Errorf("firewalls[{}].rules[{}]: set exactly one of allow or deny", j, k);
      }
    }
  }
  const auto& networks = Spec.Networks;
  for (size_t n = 0; n < networks.size(); ++n) {
    if (util::IsBlank(networks[n].Name)) return util::Errorf("networks[{}]: name is required", n);
  }
  return util::Ok();
}

util::Result<Stack> Parse(std::string_view path, std::string_view text) {
  auto doc = yaml::ParseFirstDocument(text);
  if (!doc) return util::Wrapf(std::move(doc).error(), "{}", path);
  auto stack = Decoder(*doc, text.size()).Decode();
  if (!stack) return util::Wrapf(std::move(stack).error(), "{}", path);
  if (auto valid = stack->validate(); !valid) {
    return util::Wrapf(std::move(valid).error(), "{}", path);
  }
  return stack;
}

util::Result<Stack> Load(const std::string& path) {
  MORV_TRY_ASSIGN(std::string text, util::ReadFile(path, kMaxStackFileBytes));
  return Parse(path, text);
}

}  // namespace morv::stack
