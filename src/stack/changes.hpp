#pragma once

// The changes that make an account match a stack, in the order they are carried out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "client/types.hpp"
#include "stack/file.hpp"
#include "util/json_writer.hpp"
#include "util/wire.hpp"

namespace morv::stack {

enum class Verb { Create, Delete };
enum class Kind { Network, Firewall, Rule, Server };

/// "create" or "delete".
std::string_view Name(Verb v);
/// "network", "firewall", "rule" or "server".
std::string_view Name(Kind k);

/// What a server creation carries: the whole stack entry and the one hostname it creates.
struct serverPayload {
  stack::Server Server;
  std::string Hostname;

  static constexpr std::string_view kName = "serverPayload";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Server", &serverPayload::Server),
                      util::wire::Field("Hostname", &serverPayload::Hostname));
};

/// What a change carries to the executor: the stack entry of a network or firewall creation,
/// the rule body of a rule, the entry and hostname of a server; nothing for a deletion.
using Payload =
    std::variant<std::monostate, Network, Firewall, client::AddRuleRequest, serverPayload>;

/// One change.
struct Change {
  stack::Verb Verb = Verb::Create;
  stack::Kind Kind = Kind::Network;
  std::string Name;     ///< network, group (for a rule: the receiving group) or server hostname
  std::string Detail;   ///< shown after the name: the rule text, or the server's plan and image
  std::string ID;       ///< the existing resource a deletion removes
  std::string GroupID;  ///< a rule's group when that group existed at planning time
  /// A rule's group when this plan creates it: the index of that group's creation among the
  /// changes. Groups are told apart by this, never by name: `web` and `WEB` are two groups.
  std::optional<size_t> GroupCreation;
  stack::Payload Payload;

  /// The verb padded to 7 characters, a blank, the kind padded to 9, a blank, the name, and
  /// two blanks and the detail when there is one; nothing is cut.
  [[nodiscard]] std::string String() const;
};

/// A server that the file names and the account holds with another plan or image than the
/// file's. The planner never changes an existing server; this tells a person so.
struct Drift {
  std::string Hostname;
  std::string AccountPlan, FilePlan;  ///< both empty when the plans agree
  std::string AccountOS, FileOS;      ///< both empty when the images agree

  /// "~ server web-1: plan Cinder in the account, Pewter in the file (not changed; delete and
  /// re-create it to change)", with "; os <a> in the account, <f> in the file" or that part
  /// alone for an image.
  [[nodiscard]] std::string String() const;
};

/// The monthly price of the servers that a plan creates and of those it deletes.
struct Cost {
  int64_t createdCents = 0;
  size_t created = 0;   ///< servers created on a plan the catalogue prices
  size_t unpriced = 0;  ///< servers created on a plan the catalogue does not hold
  int64_t deletedCents = 0;
  size_t deleted = 0;          ///< servers deleted whose plan the account reports
  size_t deletedUnpriced = 0;  ///< servers deleted that the account lists without a plan

  /// "cost: +$40.00/month for 4 servers; -$10.00/month for 1 deleted", each half only when it
  /// has servers, with " and <n> at an unknown price" (or "<n> server(s) at an unknown price",
  /// "<n> deleted at an unknown price") for those without one; the amounts written as the plans
  /// table writes monthly prices. Empty when no server is created or deleted.
  [[nodiscard]] std::string String() const;
};

struct Changes {
  std::vector<Change> Items;
  /// For people only (the JSON form leaves them out): the servers left as they are although
  /// the file says otherwise, and what the servers of the plan cost.
  std::vector<Drift> Drifts;
  stack::Cost Cost;

  void Add(Change c) { Items.push_back(std::move(c)); }
  [[nodiscard]] bool Empty() const { return Items.empty(); }
  [[nodiscard]] size_t Deletions() const;
};

/// A change as an object with the members "Verb", "Kind", "Name", "Detail", "ID", "GroupID" and
/// "Payload" (the carried record by field name, or null), always all of them, in that order.
void WriteJSON(util::json::Writer& w, const Change& c);
/// The changes as an array, or null when there are none.
void WriteJSON(util::json::Writer& w, const Changes& changes);

}  // namespace morv::stack
