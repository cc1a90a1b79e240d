#pragma once

// A plan: the ordered changes that make an account match a stack.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/wire.hpp"

namespace morv::spec {

inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kNetworkKind = "network";
inline constexpr std::string_view kFirewallKind = "firewall";
inline constexpr std::string_view kRuleKind = "rule";
inline constexpr std::string_view kServerKind = "server";

/// One record of any type that declares its wire fields, or nothing. Copies share the record,
/// which is never changed after it is wrapped.
class AnyRecord {
public:
  AnyRecord() = default;
  template <class T>
  explicit AnyRecord(T value)
      : value_(std::make_shared<const T>(std::move(value))), type_(&util::wire::TypeOf<T>()) {}

  [[nodiscard]] bool Empty() const { return value_ == nullptr; }
  /// The record when it is a T, else nullptr.
  template <class T>
  [[nodiscard]] const T* As() const {
    if (type_ != &util::wire::TypeOf<T>()) return nullptr;
    return static_cast<const T*>(value_.get());
  }
  /// Writes the record's JSON form, or null when there is none.
  void WriteJSON(util::json::Writer& w) const;

private:
  std::shared_ptr<const void> value_;
  const util::wire::TypeInfo* type_ = nullptr;
};

/// One planned change.
struct Action {
  std::string Verb;     ///< "create" or "delete"
  std::string Kind;     ///< "network", "firewall", "rule" or "server"
  std::string Name;     ///< network, group (for a rule: the receiving group) or server hostname
  std::string Detail;   ///< shown after the name: the rule text, or the server's plan and image
  std::string ID;       ///< the existing resource a deletion removes
  std::string GroupID;  ///< a rule's group when that group existed at planning time
  AnyRecord Payload;    ///< what the executor sends or reads; nothing for deletions

  /// The verb padded to 7 characters, a blank, the kind padded to 9, a blank, the name, and
  /// two blanks and the detail when there is one; nothing is cut.
  [[nodiscard]] std::string String() const;
};

struct Plan {
  std::vector<Action> Actions;

  void Add(Action a) { Actions.push_back(std::move(a)); }
  [[nodiscard]] bool Empty() const { return Actions.empty(); }
};

/// An action as an object with the members "Verb", "Kind", "Name", "Detail", "ID", "GroupID" and
/// "Payload", always all of them, in that order.
void WriteJSON(util::json::Writer& w, const Action& a);
/// The plan's actions as an array, or null for an empty plan.
void WriteJSON(util::json::Writer& w, const Plan& p);

}  // namespace morv::spec
