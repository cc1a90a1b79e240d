/*
 * Turns a plan, ssh key, network or firewall group given by name into its id. The four public
 * functions differ in the record type and the Kind they pass to resolve, which returns an
 * id-shaped text at once and otherwise fetches the list and matches the name against it. Nothing
 * is cached here, so each lookup by name costs a request.
 */
#include "cmd/lookup.hpp"

#include <algorithm>

#include "client/names.hpp"
#include "client/types.hpp"
#include "util/quote.hpp"

namespace morv::cmd {
namespace {

// What distinguishes the four lookups: the list, and the words of the failure.
struct Kind {
  std::string_view path;
  std::string_view noun;          // "plan", "ssh key", ...
  std::string_view verb;          // "available" or "you have"
  std::string_view emptyMessage;  // when the account holds none at all; empty: the usual form
};

template <class Record>
util::Result<std::string> resolve(const client::Client& c, std::string_view arg, const Kind& k) {
  // The id is not checked for existence, so a wrong one surfaces only in the request that uses it.
  // A record whose own name has this shape cannot be found by name.
  if (looksLikeID(arg)) return std::string(arg);
  client::List<Record> list;
  MORV_TRY(c.Get(client::Context::Background(), k.path, &list));
  const auto& items = client::Items(list);
  const auto matches = client::MatchName(items, arg);
  if (matches.size() == 1) return matches.front()->ID;
  if (matches.size() > 1) return client::AmbiguousName(k.noun, arg, matches, "use the id");
  // Without such a message an empty list falls through to the form below, with nothing after the
  // colon: "(available: )".
  if (items.empty() && !k.emptyMessage.empty()) return util::Error(std::string(k.emptyMessage));
  std::string names;
  for (const auto& r : items) {
    if (!names.empty()) names += ", ";
    names += r.Name;
  }
  return util::Errorf("no {} named {} ({}: {})", k.noun, util::Quote(arg), k.verb, names);
}

}  // namespace

bool looksLikeID(std::string_view s) {
  return s.size() == 36 && std::count(s.begin(), s.end(), '-') == 4;
}

util::Result<std::string> resolvePlan(const client::Client& c, std::string_view nameOrID) {
  return resolve<client::Plan>(c, nameOrID, {"public/plans", "plan", "available", {}});
}

util::Result<std::string> resolveSSHKey(const client::Client& c, std::string_view nameOrID) {
  return resolve<client::SSHKey>(
      c, nameOrID,
      {"ssh-keys/", "ssh key", "you have", "you have no ssh keys — add one with `morv key add`"});
}

util::Result<std::string> resolveNetwork(const client::Client& c, std::string_view nameOrID) {
  return resolve<client::Network>(c, nameOrID, {"networks/", "network", "you have", {}});
}

util::Result<std::string> resolveSecurityGroup(const client::Client& c, std::string_view nameOrID) {
  return resolve<client::SecurityGroup>(c, nameOrID,
                                        {"security-groups/", "firewall group", "you have", {}});
}

}  // namespace morv::cmd
