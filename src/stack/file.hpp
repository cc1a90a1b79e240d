#pragma once

// The stack document: what a stack file says the account should hold. Values stay exactly as the
// file wrote them; defaults and name lookups belong to the planner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/error.hpp"
#include "util/wire.hpp"

namespace morv::stack {

inline constexpr std::string_view kAPIVersion = "morvane/v1";
inline constexpr std::string_view kStackKind = "Stack";
/// The most servers that one stack may stand for, all entries together.
inline constexpr int64_t kMaxServers = 10000;
/// What an exported stack names as a server's key when the account's keys cannot tell which one
/// it has; a stack that still holds it is refused, so no server is ever created with a guess.
inline constexpr std::string_view kKeyPlaceholder = "<one of the account's ssh keys>";

// Each field declares its key in the stack file (.Yaml) beside its JSON key; the JSON form, used
// when a plan is printed, names the members after the fields.

struct Metadata {
  std::string Name;

  friend bool operator==(const Metadata&, const Metadata&) = default;
  static constexpr std::string_view kName = "Metadata";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Name", &Metadata::Name).Yaml("name"));
};

struct Network {
  std::string Name;
  std::string Mode;

  friend bool operator==(const Network&, const Network&) = default;
  static constexpr std::string_view kName = "Network";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Name", &Network::Name).Yaml("name"),
                      util::wire::Field("Mode", &Network::Mode).Yaml("mode"));
};

struct Rule {
  std::string Allow;
  std::string Deny;
  std::string From;
  std::string Direction;

  friend bool operator==(const Rule&, const Rule&) = default;
  static constexpr std::string_view kName = "Rule";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Allow", &Rule::Allow).Yaml("allow"),
                      util::wire::Field("Deny", &Rule::Deny).Yaml("deny"),
                      util::wire::Field("From", &Rule::From).Yaml("from"),
                      util::wire::Field("Direction", &Rule::Direction).Yaml("direction"));
};

struct Firewall {
  std::string Name;
  std::string Description;
  /// Absent when the file gave no rules (written as null), empty for "rules: []".
  std::optional<std::vector<Rule>> Rules;

  friend bool operator==(const Firewall&, const Firewall&) = default;
  static constexpr std::string_view kName = "Firewall";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Name", &Firewall::Name).Yaml("name"),
                      util::wire::Field("Description", &Firewall::Description).Yaml("description"),
                      util::wire::Field("Rules", &Firewall::Rules).Yaml("rules"));
};

struct Server {
  std::string Name;
  std::string Plan;
  std::string OS;
  std::string SSHKey;
  std::string Network;
  std::string Firewall;
  int64_t Count = 0;
  /// Absent: the service chooses.
  std::optional<bool> PublicIPv6;

  /// The hostnames the entry stands for: Name itself for a count of 1 or less, else Name-1 up to
  /// Name-<Count>. Meant for validated entries, whose counts are bounded.
  [[nodiscard]] std::vector<std::string> Hostnames() const;

  friend bool operator==(const Server&, const Server&) = default;
  static constexpr std::string_view kName = "Server";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Name", &Server::Name).Yaml("name"),
                      util::wire::Field("Plan", &Server::Plan).Yaml("plan"),
                      util::wire::Field("OS", &Server::OS).Yaml("os"),
                      util::wire::Field("SSHKey", &Server::SSHKey).Yaml("sshKey"),
                      util::wire::Field("Network", &Server::Network).Yaml("network"),
                      util::wire::Field("Firewall", &Server::Firewall).Yaml("firewall"),
                      util::wire::Field("Count", &Server::Count).Yaml("count"),
                      util::wire::Field("PublicIPv6", &Server::PublicIPv6).Yaml("publicIPv6"));
};

struct StackSpec {
  std::vector<Network> Networks;
  std::vector<Firewall> Firewalls;
  std::vector<Server> Servers;

  friend bool operator==(const StackSpec&, const StackSpec&) = default;
  static constexpr std::string_view kName = "StackSpec";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("Networks", &StackSpec::Networks).Yaml("networks"),
                      util::wire::Field("Firewalls", &StackSpec::Firewalls).Yaml("firewalls"),
                      util::wire::Field("Servers", &StackSpec::Servers).Yaml("servers"));
};

struct Stack {
  std::string APIVersion;
  std::string Kind;
  stack::Metadata Metadata;
  StackSpec Spec;

  /// The first problem, in this order: "kind must be Stack, got %q"; "apiVersion must be
  /// morvane/v1, got %q"; "servers[%d] (%s): the stack would describe more than 10000 servers"
  /// (the entry that crosses the bound, found before any hostname is made); then per server
  /// entry "servers[%d]: name is required", "servers[%d] (%s): plan is required",
  /// "servers[%d] (%s): sshKey is required", "servers[%d] (%s): sshKey is still the placeholder
  /// that `morv export` wrote — put the name of one of the account's ssh keys in its place",
  /// "servers[%d] (%s): count cannot be negative",
  /// "two servers would both be called %q" (exact, case-sensitive); then
  /// "firewalls[%d]: name is required", "firewalls[%d].rules[%d]: set exactly one of allow or
  /// deny"; then "networks[%d]: name is required".
  [[nodiscard]] util::Status validate() const;

  friend bool operator==(const Stack&, const Stack&) = default;
  static constexpr std::string_view kName = "Stack";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("APIVersion", &Stack::APIVersion).Yaml("apiVersion"),
                      util::wire::Field("Kind", &Stack::Kind).Yaml("kind"),
                      util::wire::Field("Metadata", &Stack::Metadata).Yaml("metadata"),
                      util::wire::Field("Spec", &Stack::Spec).Yaml("spec"));
};

/// The largest stack file Load reads: far more than any account needs, small enough to parse.
inline constexpr size_t kMaxStackFileBytes = size_t{16} << 20;

/// Reads, decodes and validates the stack file at `path`. Errors: the reading error
/// ("open <path>: <reason>", "read <path>: <reason>", e.g. "not a regular file" or "file is
/// larger than 16 MiB"); otherwise "<path>: " followed by "EOF"
/// (no document), the decoder's "yaml: line <n>: ..." (syntax, unknown or repeated key, value of
/// the wrong kind, nesting or alias expansion past the limits) or the validation message.
util::Result<Stack> Load(const std::string& path);

/// Load without the file: decodes and validates `text`, putting `path` before every error.
util::Result<Stack> Parse(std::string_view path, std::string_view text);

}  // namespace morv::stack
