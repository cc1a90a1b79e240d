#pragma once

// The changes that make an account match a stack, in the order they are carried out.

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
  stack::Payload Payload;

  /// The verb padded to 7 characters, a blank, the kind padded to 9, a blank, the name, and
  /// two blanks and the detail when there is one; nothing is cut.
  [[nodiscard]] std::string String() const;
};

struct Changes {
  std::vector<Change> Items;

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
