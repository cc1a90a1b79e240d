#pragma once

// The requests of the API, one typed function each. Paths are written here and nowhere else;
// every id that becomes part of a path goes through PathSegment.

#include <functional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "client/types.hpp"

namespace morv::client {

// The catalogue and the account.
Result<List<Plan>> ListPlans(const Client& c, const Context& ctx);
/// The catalogue as ListPlans reads it, one plan at a time: `each` sees every plan, in the
/// service's order, and the text is kept for further passes instead of the decoded plans.
Result<util::json::ListText<Plan>> EachPlan(const Client& c, const Context& ctx,
                                            const std::function<Status(const Plan&)>& each);
Result<Balance> GetBalance(const Client& c, const Context& ctx);
Result<Me> GetMe(const Client& c, const Context& ctx);

// API tokens.
Result<List<APIToken>> ListTokens(const Client& c, const Context& ctx);
Status RevokeToken(const Client& c, const Context& ctx, std::string_view id);

// Servers.
Result<List<VM>> ListServers(const Client& c, const Context& ctx);
Result<VM> GetServer(const Client& c, const Context& ctx, std::string_view id);
/// Creates a server; the answer is decoded into `created` only when one is given.
Status CreateServer(const Client& c, const Context& ctx, const CreateVMRequest& req,
                    VM* created = nullptr);
Status DeleteServer(const Client& c, const Context& ctx, std::string_view id);

enum class Power { Start, Stop, Restart };
/// "start", "stop" or "restart".
std::string_view PowerName(Power p);
Status PowerServer(const Client& c, const Context& ctx, std::string_view id, Power p);
/// Reads the root password, or sets a new one when `reset`.
Result<passwordReply> ServerPassword(const Client& c, const Context& ctx, std::string_view id,
                                     bool reset);
Status SetRDNS(const Client& c, const Context& ctx, std::string_view id, const RDNSRequest& req);
Result<consoleTicket> ConsoleTicket(const Client& c, const Context& ctx, std::string_view id);
/// Where a console ticket's websocket is opened: beside the API of the client's endpoint, the
/// id and session as given.
std::string ConsoleSocketURL(const Client& c, std::string_view id, std::string_view session);

// Private networks.
Result<List<Network>> ListNetworks(const Client& c, const Context& ctx);
Result<Network> CreateNetwork(const Client& c, const Context& ctx, const CreateNetworkRequest& req);
Status DeleteNetwork(const Client& c, const Context& ctx, std::string_view id);

// Firewall groups and their rules.
Result<List<SecurityGroup>> ListSecurityGroups(const Client& c, const Context& ctx);
Result<SecurityGroup> CreateSecurityGroup(const Client& c, const Context& ctx,
                                          const CreateSecurityGroupRequest& req);
Status DeleteSecurityGroup(const Client& c, const Context& ctx, std::string_view id);
/// Adds a rule; the answer is decoded into `added` only when one is given.
Status AddRule(const Client& c, const Context& ctx, std::string_view groupID,
               const AddRuleRequest& req, SecurityGroupRule* added = nullptr);
Status DeleteRule(const Client& c, const Context& ctx, std::string_view groupID,
                  std::string_view ruleID);

// SSH keys.
Result<List<SSHKey>> ListSSHKeys(const Client& c, const Context& ctx);
Result<SSHKey> AddSSHKey(const Client& c, const Context& ctx, const AddSSHKeyRequest& req);
Status DeleteSSHKey(const Client& c, const Context& ctx, std::string_view id);

}  // namespace morv::client
