/*
 * Reads a stack file into a Stack and refuses one that breaks the stack's rules. Load reads the
 * text up to a size limit and passes it to Parse, which takes the first document, decodes it and
 * runs validate, so a Stack returned by either has passed the checks. Errors found by Parse carry
 * the path in front. Checking stops at the first problem, with servers before firewalls and
 * firewalls before networks.
 */
#include "stack/file.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "stack/stack_yaml.hpp"
#include "util/excerpt.hpp"
#include "util/file.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"
#include "util/yaml_records.hpp"

namespace morv::stack {

// A count of 0 or 1 gives the plain name, while web with a count of 3 gives web-1, web-2 and
// web-3. The list is as long as Count, so validate bounds the total before calling this.
std::vector<std::string> Server::Hostnames() const {
  if (Count <= 1) return {Name};
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(Count));
  for (int64_t i = 1; i <= Count; ++i) names.push_back(fmt::format("{}-{}", Name, i));
  return names;
}

util::Status Stack::validate() const {
  // An empty kind or apiVersion is accepted; only a different value is refused.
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
    // A negative count is taken as one here and gets its own message in the loop below.
    const int64_t n = servers[i].Count > 1 ? servers[i].Count : 1;
    // Subtracting keeps a huge count from overflowing, as adding it to `total` could, and `total`
    // never passes the limit. Were the limit 10 with 8 counted, a count of 3 would exceed the 2
    // left and be refused.
    if (n > kMaxServers - total) {
      return util::Errorf("servers[{}] ({}): the stack would describe more than {} servers", i,
                          servers[i].Name, kMaxServers);
    }
    total += n;
  }
  // Shared by all entries, so web with a count of 2 also clashes with another entry called web-1.
  std::unordered_set<std::string> hostnames;
  for (size_t i = 0; i < servers.size(); ++i) {
    const Server& s = servers[i];
    // The name is checked first because the later messages quote it to point at the entry.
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
      // The two are equal both when neither is set and when both are, so one test catches either
      // case.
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
  // Only the first document is read. JSON text takes this path too, which is how the output of
  // ExportJSON loads.
  auto doc = yaml::ParseFirstDocument(text);
  if (!doc) return util::Wrapf(std::move(doc).error(), "{}", path);
  Stack stack;
  if (auto st = util::yaml::DecodeRecord(*doc, text.size(), stack, util::yaml::Reading::kStrict);
      !st) {
    return util::Wrapf(std::move(st).error(), "{}", path);
  }
  if (auto valid = stack.validate(); !valid) {
    return util::Wrapf(std::move(valid).error(), "{}", path);
  }
  return stack;
}

util::Result<Stack> Load(const std::string& path) {
  MORV_TRY_ASSIGN(std::string text, util::ReadFile(path, kMaxStackFileBytes));
  return Parse(path, text);
}

}  // namespace morv::stack
