#include "account/lookup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "account/names.hpp"
#include "client/endpoints.hpp"
#include "util/quote.hpp"

namespace morv::account {
namespace {

// What distinguishes the lookups: the list, and the words of the failure.
template <class Record>
struct Kind {
  util::Result<client::List<Record>> (*list)(const client::Client&, const client::Context&);
  std::string_view noun;          // "plan", "ssh key", ...
  std::string_view verb;          // "available" or "you have", for a person
  std::string_view emptyMessage;  // for a person whose account holds none; empty: the usual form
  std::string Record::*name = &Record::Name;  // what a person calls a record
  size_t listed = 0;  // names listed when none matches, the rest counted; 0: all of them
};

// What each kind of record is looked up with; only the kinds below have one.
template <class Record>
extern const Kind<Record> kKind;
template <>
const Kind<client::Plan> kKind<client::Plan>{client::ListPlans, "plan", "available", {}};
template <>
const Kind<client::SSHKey> kKind<client::SSHKey>{
    client::ListSSHKeys, "ssh key", "you have",
    "you have no ssh keys — add one with `morv key add`"};
template <>
const Kind<client::Network> kKind<client::Network>{client::ListNetworks, "network", "you have", {}};
template <>
const Kind<client::SecurityGroup> kKind<client::SecurityGroup>{
    client::ListSecurityGroups, "firewall group", "you have", {}};
// An account may hold thousands of servers: the message names the first few.
template <>
const Kind<client::VM> kKind<client::VM>{client::ListServers,
                                         "server",
                                         "you have",
                                         "you have no servers — create one with `morv vm create`",
                                         &client::VM::Hostname,
                                         20};

}  // namespace

bool looksLikeID(std::string_view s) {
  return s.size() == 36 && std::count(s.begin(), s.end(), '-') == 4;
}

// The record named, or for a person's id-shaped argument a record holding only that id.
template <class Record>
util::Result<Record> Lookup<Record>::Find(const client::Client& c, const client::Context& ctx,
                                          std::string_view arg, Asker who) {
  const Kind<Record>& k = kKind<Record>;
  const bool person = who == Asker::Person;
  if (person && looksLikeID(arg)) {
    Record r;
    r.ID = std::string(arg);
    return r;
  }
  MORV_TRY_ASSIGN(const client::List<Record> list, k.list(c, ctx));
  const auto& items = client::Items(list);
  const auto matches = MatchName(items, arg, k.name);
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) {
    std::string_view advice = "use the id";
    if (!person) {
      advice = matches.front()->*k.name == arg ? "the account holds that name more than once"
                                               : "give the name exactly as listed";
    }
    return AmbiguousName(k.noun, arg, matches, advice, k.name);
  }
  if (person && items.empty() && !k.emptyMessage.empty()) {
    return util::Error(std::string(k.emptyMessage));
  }
  std::string names;
  const size_t listed = k.listed == 0 ? items.size() : std::min(items.size(), k.listed);
  for (size_t i = 0; i < listed; ++i) {
    if (i > 0) names += ", ";
    names += items[i].*k.name;
  }
  if (listed < items.size()) names += fmt::format(", … and {} more", items.size() - listed);
  return util::Errorf("no {} named {} ({}: {})", k.noun, util::Quote(arg),
                      person ? k.verb : "available", names);
}

template struct Lookup<client::Plan>;
template struct Lookup<client::SSHKey>;
template struct Lookup<client::Network>;
template struct Lookup<client::SecurityGroup>;
template struct Lookup<client::VM>;

}  // namespace morv::account
