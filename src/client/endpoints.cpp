#include "client/endpoints.hpp"

#include <fmt/format.h>

namespace morv::client {
namespace {

// "<collection><segment><suffix>", the id escaped as one path segment.
Result<std::string> idPath(std::string_view collection, std::string_view id,
                           std::string_view suffix = {}) {
  MORV_TRY_ASSIGN(std::string segment, PathSegment(id));
  return fmt::format("{}{}{}", collection, segment, suffix);
}

template <class T>
Result<T> get(const Client& c, const Context& ctx, std::string_view path) {
  T out{};
  MORV_TRY(c.Get(ctx, path, &out));
  return out;
}

template <class T, class In>
Result<T> post(const Client& c, const Context& ctx, std::string_view path, const In& body) {
  T out{};
  MORV_TRY(c.Post(ctx, path, body, &out));
  return out;
}

Status remove(const Client& c, const Context& ctx, std::string_view collection,
              std::string_view id) {
  MORV_TRY_ASSIGN(std::string path, idPath(collection, id));
  return c.Do(ctx, "DELETE", path);
}

constexpr std::string_view kServers = "vm/";
constexpr std::string_view kNetworks = "networks/";
constexpr std::string_view kGroups = "security-groups/";
constexpr std::string_view kKeys = "ssh-keys/";

}  // namespace

Result<List<Plan>> ListPlans(const Client& c, const Context& ctx) {
  return get<List<Plan>>(c, ctx, "public/plans");
}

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
  return remove(c, ctx, "tokens/", id);
}

Result<List<VM>> ListServers(const Client& c, const Context& ctx) {
  return get<List<VM>>(c, ctx, "vm/list");
}

Result<VM> GetServer(const Client& c, const Context& ctx, std::string_view id) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id));
  return get<VM>(c, ctx, path);
}

Status CreateServer(const Client& c, const Context& ctx, const CreateVMRequest& req, VM* created) {
  if (created == nullptr) return c.DoBody(ctx, "POST", "vm/create", req);
  return c.Do(ctx, "POST", "vm/create", req, created);
}

Status DeleteServer(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kServers, id);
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
  return "restart";
}

Status PowerServer(const Client& c, const Context& ctx, std::string_view id, Power p) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, fmt::format("/{}", PowerName(p))));
  return c.Do(ctx, "POST", path);
}

Result<passwordReply> ServerPassword(const Client& c, const Context& ctx, std::string_view id,
                                     bool reset) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, "/password"));
  passwordReply reply;
  MORV_TRY(c.Do(ctx, reset ? "POST" : "GET", path, &reply));
  return reply;
}

Status SetRDNS(const Client& c, const Context& ctx, std::string_view id, const RDNSRequest& req) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, "/rdns"));
  return c.DoBody(ctx, "PATCH", path, req);
}

Result<consoleTicket> ConsoleTicket(const Client& c, const Context& ctx, std::string_view id) {
  MORV_TRY_ASSIGN(std::string path, idPath(kServers, id, "/vnc"));
  return get<consoleTicket>(c, ctx, path);
}

std::string ConsoleSocketURL(const Client& c, std::string_view id, std::string_view session) {
  return fmt::format("{}/api/v1/vm/{}/vnc/ws?session={}", c.Endpoint(), id, session);
}

Result<List<Network>> ListNetworks(const Client& c, const Context& ctx) {
  return get<List<Network>>(c, ctx, kNetworks);
}

Result<Network> CreateNetwork(const Client& c, const Context& ctx,
                              const CreateNetworkRequest& req) {
  return post<Network>(c, ctx, "networks/create", req);
}

Status DeleteNetwork(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kNetworks, id);
}

Result<List<SecurityGroup>> ListSecurityGroups(const Client& c, const Context& ctx) {
  return get<List<SecurityGroup>>(c, ctx, kGroups);
}

Result<SecurityGroup> CreateSecurityGroup(const Client& c, const Context& ctx,
                                          const CreateSecurityGroupRequest& req) {
  return post<SecurityGroup>(c, ctx, kGroups, req);
}

Status DeleteSecurityGroup(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kGroups, id);
}

Status AddRule(const Client& c, const Context& ctx, std::string_view groupID,
               const AddRuleRequest& req, SecurityGroupRule* added) {
  MORV_TRY_ASSIGN(std::string path, idPath(kGroups, groupID, "/rules"));
  if (added == nullptr) return c.DoBody(ctx, "POST", path, req);
  return c.Do(ctx, "POST", path, req, added);
}

Status DeleteRule(const Client& c, const Context& ctx, std::string_view groupID,
                  std::string_view ruleID) {
  MORV_TRY_ASSIGN(std::string group, PathSegment(groupID));
  MORV_TRY_ASSIGN(std::string path, idPath(fmt::format("{}{}/rules/", kGroups, group), ruleID));
  return c.Do(ctx, "DELETE", path);
}

Result<List<SSHKey>> ListSSHKeys(const Client& c, const Context& ctx) {
  return get<List<SSHKey>>(c, ctx, kKeys);
}

Result<SSHKey> AddSSHKey(const Client& c, const Context& ctx, const AddSSHKeyRequest& req) {
  return post<SSHKey>(c, ctx, kKeys, req);
}

Status DeleteSSHKey(const Client& c, const Context& ctx, std::string_view id) {
  return remove(c, ctx, kKeys, id);
}

}  // namespace morv::client
