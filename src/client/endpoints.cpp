/*
 * Turns operations on servers, networks, firewall groups, keys, tokens and the account into
 * requests sent through a Client. A call first builds its path, escaping any id in it, and returns
 * early if that fails, so nothing is sent for an id that cannot be a path segment. Plain reads
 * then go through `get`, while changes pass their result through `mayHaveHappened`, which adds a
 * hint to an error that leaves the outcome open. No state is kept here: the client and the context
 * come in with each call.
 */
#include "client/endpoints.hpp"

#include <fmt/format.h>

namespace morv::client {
namespace {

// "<collection><segment><suffix>", the id escaped as one path segment.
Result<std::string> idPath(std::string_view collection, std::string_view id,
                           std::string_view suffix = {}) {
  // Nothing inserts slashes between the parts, so the collection has to end with one and the
  // suffix has to begin with one: "vm/", "42" and "/password" give "vm/42/password".
  MORV_TRY_ASSIGN(std::string segment, PathSegment(id));
  return fmt::format("{}{}{}", collection, segment, suffix);
}

// A change whose answer was lost may or may not have been made, and is never sent again: the
// error says what to look at before trying it once more.
template <class T>
Result<T> mayHaveHappened(Result<T> r, std::string_view what) {
  // A success, and an error whose outcome is known, pass through untouched. Otherwise the hint
  // follows the old message after "; ", in a new Error made from that text alone, so
  // `OutcomeUnknown` has to be asked here, of the original error.
  if (r || !OutcomeUnknown(r.error())) return r;
  return Error(fmt::format("{}; {}", r.error().Message(), what));
}

// T appears only in the return type, so each caller has to name it. An error returns before `out`
// does, so a partly filled value never reaches the caller.
template <class T>
Result<T> get(const Client& c, const Context& ctx, std::string_view path) {
  T out{};
  MORV_TRY(c.Get(ctx, path, &out));
  return out;
}

// The reply type T is named by the caller and In is deduced from the body. The hint about a lost
// answer is not added here; callers wrap the result themselves, since the wording depends on what
// was created.
template <class T, class In>
Result<T> post(const Client& c, const Context& ctx, std::string_view path, const In& body) {
  T out{};
  MORV_TRY(c.Post(ctx, path, body, &out));
  return out;
}

Status remove(const Client& c, const Context& ctx, std::string_view collection, std::string_view id,
              std::string_view what) {
  // A failure to build the path returns here, ahead of `mayHaveHappened`: no request went out, so
  // the hint would be misleading.
  MORV_TRY_ASSIGN(std::string path, idPath(collection, id));
  return mayHaveHappened(c.Do(ctx, "DELETE", path), what);
}

// Each ends in a slash because `idPath` appends the id directly. The last three also serve
// unchanged as the path of their list request, so altering one moves both the listing and the
// single items.
constexpr std::string_view kServers = "vm/";
constexpr std::string_view kNetworks = "networks/";
constexpr std::string_view kGroups = "security-groups/";
constexpr std::string_view kKeys = "ssh-keys/";

}  // namespace

Result<List<Plan>> ListPlans(const Client& c, const Context& ctx) {
  return get<List<Plan>>(c, ctx, "public/plans");
}

// Reads the same path as `ListPlans`, but gives the client a callback for the plans instead of
// collecting them in a List.
Result<util::json::ListText<Plan>> EachPlan(const Client& c, const Context& ctx,
                                            const std::function<Status(const Plan&)>& each) {
  return c.GetEach<Plan>(ctx, "public/plans", each);
}

Result<Balance> GetBalance(const Client& c, const Context& ctx) {
  return get<Balance>(c, ctx, "billing/balance");
}

Result<Me> GetMe(const Client& c, const Context& ctx) { return get<Me>(c, ctx, "auth/me"); }

Result<List<APIToken>> ListTokens(const Client& c, const Context& ctx) {
  return get<List<APIToken>>(c, ctx, "tokens");
}

Status RevokeToken(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, "tokens/", id,
                "the token may have been revoked — check with `morv auth tokens ls`");
}

Result<List<VM>> ListServers(const Client& c, const Context& ctx) {
  return get<List<VM>>(c, ctx, "vm/list");
}

Result<VM> GetServer(const Client& c, const Context& ctx, std::string_view id) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id));
  return get<VM>(c, ctx, path);
}

Status CreateServer(const Client& c, const Context& ctx, const CreateVMRequest& req, VM* created) {
  constexpr std::string_view what = "the server may have been created — check with `morv vm ls`";
  // A null `created` means the caller has no use for the reply, so the request goes out without a
  // place to put one. Both branches carry the same hint, as the server may exist either way.
  if (created == nullptr) return mayHaveHappened(c.DoBody(ctx, "POST", "vm/create", req), what);
  return mayHaveHappened(c.Do(ctx, "POST", "vm/create", req, created), what);
}

Status DeleteServer(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kServers, id, "the server may have been deleted — check with `morv vm ls`");
}

std::string_view PowerName(Power p) {
  switch (p) {
  case Power::Start:
    return "start";
  case Power::Stop:
    return "stop";
  case Power::Restart:
    return "restart";
  }
  // Reached only by a value that none of the cases names; it keeps every path returning a word.
  return "restart";
}

Status PowerServer(const Client& c, const Context& ctx, std::string_view id, Power p) {
  // The action is the last part of the path and the request has no body: Power::Stop on id "42"
  // posts to "vm/42/stop".
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, fmt::format("/{}", PowerName(p))));
  return mayHaveHappened(c.Do(ctx, "POST", path),
                         "the server's power may have changed — check with `morv vm ls`");
}

Result<passwordReply> ServerPassword(const Client& c, const Context& ctx, std::string_view id,
                                     bool reset) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, "/password"));
  passwordReply reply;
  // Both uses share one path and one reply type, and the method alone decides: POST resets the
  // password, GET reads the present one.
  MORV_TRY(mayHaveHappened(c.Do(ctx, reset ? "POST" : "GET", path, &reply),
                           "the password may have been reset"));
  return reply;
}

Status SetRDNS(const Client& c, const Context& ctx, std::string_view id, const RDNSRequest& req) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, "/rdns"));
  return mayHaveHappened(c.DoBody(ctx, "PATCH", path, req),
                         "the reverse DNS name may have been set — check with `morv vm show`");
}

Result<consoleTicket> ConsoleTicket(const Client& c, const Context& ctx, std::string_view id) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, "/vnc"));
  return get<consoleTicket>(c, ctx, path);
}

// Only builds text and sends nothing, hence the plain string instead of a Result. It spells out
// "/api/v1" itself, which the paths handed to the client in these functions leave out.
std::string ConsoleSocketURL(const Client& c, std::string_view id, std::string_view session) {
  return fmt::format("{}/api/v1/vm/{}/vnc/ws?session={}", c.Endpoint(), id, session);
}

Result<List<Network>> ListNetworks(const Client& c, const Context& ctx) {
  return get<List<Network>>(c, ctx, kNetworks);
}

Result<Network> CreateNetwork(const Client& c, const Context& ctx,
                              const CreateNetworkRequest& req) {
  // The wrapper sits outside `post`, so a created network comes back as it is and only a doubtful
  // error gains the hint.
  return mayHaveHappened(post<Network>(c, ctx, "networks/create", req),
                         "the network may have been created — check with `morv net ls`");
}

Status DeleteNetwork(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kNetworks, id,
                "the network may have been deleted — check with `morv net ls`");
}

Result<List<SecurityGroup>> ListSecurityGroups(const Client& c, const Context& ctx) {
  return get<List<SecurityGroup>>(c, ctx, kGroups);
}

Result<SecurityGroup> CreateSecurityGroup(const Client& c, const Context& ctx,
                                          const CreateSecurityGroupRequest& req) {
  // Posts to the very path that `ListSecurityGroups` reads; the method alone tells creating from
  // listing.
  return mayHaveHappened(post<SecurityGroup>(c, ctx, kGroups, req),
                         "the firewall group may have been created — check with `morv fw ls`");
}

Status DeleteSecurityGroup(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kGroups, id,
                "the firewall group may have been deleted — check with `morv fw ls`");
}

Status AddRule(const Client& c, const Context& ctx, std::string_view groupID,
               const AddRuleRequest& req, SecurityGroupRule* added) {
  MORV_TRY_ASSIGN(std::string path, idPath(kGroups, groupID, "/rules"));
  constexpr std::string_view what = "the rule may have been added — check with `morv fw ls`";
  // As in `CreateServer`, a null `added` sends the rule without a place for the reply.
  if (added == nullptr) return mayHaveHappened(c.DoBody(ctx, "POST", path, req), what);
  return mayHaveHappened(c.Do(ctx, "POST", path, req, added), what);
}

Status DeleteRule(const Client& c, const Context& ctx, std::string_view groupID,
                  std::string_view ruleID) {
  // Two ids go into this path and each is escaped separately. Group "7" makes the collection
  // "security-groups/7/rules/", and rule "9" then completes it to "security-groups/7/rules/9".
  // Passing the joined ids through one `idPath` call would treat the slashes between them as part
  // of an id.
  MORV_TRY_ASSIGN(std::string group, PathSegment(groupID));
  MORV_TRY_ASSIGN(std::string path, idPath(fmt::format("{}{}/rules/", kGroups, group), ruleID));
  return mayHaveHappened(c.Do(ctx, "DELETE", path),
                         "the rule may have been deleted — check with `morv fw ls`");
}

Result<List<SSHKey>> ListSSHKeys(const Client& c, const Context& ctx) {
  return get<List<SSHKey>>(c, ctx, kKeys);
}

Result<SSHKey> AddSSHKey(const Client& c, const Context& ctx, const AddSSHKeyRequest& req) {
  return mayHaveHappened(post<SSHKey>(c, ctx, kKeys, req),
                         "the key may have been added — check with `morv key ls`");
}

Status DeleteSSHKey(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kKeys, id, "the key may have been deleted — check with `morv key ls`");
}

}  // namespace morv::client
