#include "account/lookup.hpp"

#include <algorithm>

#include "account/names.hpp"
#include "client/endpoints.hpp"
#include "util/quote.hpp"

namespace morv::account {
namespace {

// What distinguishes the four lookups: the list, and the words of the failure.
template <class Record>
struct Kind {
  util::Result<client::List<Record>> (*list)(const client::Client&, const client::Context&);
  std::string_view noun;          // "plan", "ssh key", ...
  std::string_view verb;          // "available" or "you have", for a person
  std::string_view emptyMessage;  // for a person whose account holds none; empty: the usual form
};

template <class Record>
util::Result<std::string> resolve(const client::Client& c, const client::Context& ctx,
                                  std::string_view arg, Asker who, const Kind<Record>& k) {
  const bool person = who == Asker::Person;
  if (person && looksLikeID(arg)) return std::string(arg);
  MORV_TRY_ASSIGN(const client::List<Record> list, k.list(c, ctx));
  const auto& items = client::Items(list);
  const auto matches = MatchName(items, arg);
  if (matches.size() == 1) return matches.front()->ID;
  if (matches.size() > 1) {
    std::string_view advice = "use the id";
    if (!person) {
      advice = matches.front()->Name == arg ? "the account holds that name more than once"
                                            : "give the name exactly as listed";
    }
    return AmbiguousName(k.noun, arg, matches, advice);
  }
  if (person && items.empty() && !k.emptyMessage.empty()) {
    return util::Error(std::string(k.emptyMessage));
  }
  std::string names;
  for (const auto& r : items) {
    if (!names.empty()) names += ", ";
    names += r.Name;
  }
  return util::Errorf("no {} named {} ({}: {})", k.noun, util::Quote(arg),
                      person ? k.verb : "available", names);
}

const Kind<client::Plan> kPlan{client::ListPlans, "plan", "available", {}};
const Kind<client::SSHKey> kSSHKey{client::ListSSHKeys, "ssh key", "you have",
                                   "you have no ssh keys — add one with `morv key add`"};
const Kind<client::Network> kNetwork{client::ListNetworks, "network", "you have", {}};
const Kind<client::SecurityGroup> kGroup{
    client::ListSecurityGroups, "firewall group", "you have", {}};

}  // namespace

bool looksLikeID(std::string_view s) {
  return s.size() == 36 && std::count(s.begin(), s.end(), '-') == 4;
}

util::Result<std::string> resolvePlan(const client::Client& c, const client::Context& ctx,
                                      std::string_view nameOrID, Asker who) {
  return resolve(c, ctx, nameOrID, who, kPlan);
}

util::Result<std::string> resolveSSHKey(const client::Client& c, const client::Context& ctx,
                                        std::string_view nameOrID, Asker who) {
  return resolve(c, ctx, nameOrID, who, kSSHKey);
}

util::Result<std::string> resolveNetwork(const client::Client& c, const client::Context& ctx,
                                         std::string_view nameOrID, Asker who) {
  return resolve(c, ctx, nameOrID, who, kNetwork);
}

util::Result<std::string> resolveSecurityGroup(const client::Client& c, const client::Context& ctx,
                                               std::string_view nameOrID, Asker who) {
  return resolve(c, ctx, nameOrID, who, kGroup);
}

util::Result<std::string> resolvePlan(const client::Client& c, std::string_view nameOrID) {
  return resolvePlan(c, client::Context::Background(), nameOrID, Asker::Person);
}

util::Result<std::string> resolveSSHKey(const client::Client& c, std::string_view nameOrID) {
  return resolveSSHKey(c, client::Context::Background(), nameOrID, Asker::Person);
}

util::Result<std::string> resolveNetwork(const client::Client& c, std::string_view nameOrID) {
  return resolveNetwork(c, client::Context::Background(), nameOrID, Asker::Person);
}

util::Result<std::string> resolveSecurityGroup(const client::Client& c, std::string_view nameOrID) {
  return resolveSecurityGroup(c, client::Context::Background(), nameOrID, Asker::Person);
}

}  // namespace morv::account
