/*
 * Declares plain records that pair each JSON name and description with a struct member through a
 * kFields tuple. The typed AddTool templates reach these tables through util::wire::TypeOf. For a
 * call, a fresh default-built input record is filled from the arguments and handed to the tool's
 * handler as const; the handler fills an output record, which is then encoded as JSON. Rules on
 * the values, such as UUID shape or the accepted action words, live in the handlers, so a new rule
 * belongs there and in the description.
 */
#pragma once

// The records of the agent server's tools. Their declarations are the single source of the
// tools' input and output schemas: a description given here is what the agent reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "client/types.hpp"
#include "util/wire.hpp"

namespace morv::mcpserver {

using util::wire::Field;
using util::wire::kNoFlags;
using util::wire::kOmitEmpty;

/// The input of a tool that takes no arguments.
using empty = util::wire::Empty;

// The record accepts any string as the ID. The handler passes it through requireUUID before a
// request is made, so a hostname such as web-1 ends as an error.
struct serverRef {
  std::string ID;

  static constexpr std::string_view kName = "serverRef";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &serverRef::ID, kNoFlags, "the server's UUID, as returned by list_servers"));
};

// The list sits inside a record because the protocol's structured content is a JSON object, not a
// bare array. The other list outputs below are wrapped for the same reason.
struct serversOut {
  client::List<client::VM> Servers;

  static constexpr std::string_view kName = "serversOut";
  static constexpr auto kFields = std::make_tuple(
      Field("servers", &serversOut::Servers, kNoFlags, "the servers on the account"));
};

struct networksOut {
  client::List<client::Network> Networks;

  static constexpr std::string_view kName = "networksOut";
  static constexpr auto kFields = std::make_tuple(
      Field("networks", &networksOut::Networks, kNoFlags, "the private networks on the account"));
};

struct firewallGroupsOut {
  client::List<client::SecurityGroup> Groups;

  static constexpr std::string_view kName = "firewallGroupsOut";
  static constexpr auto kFields = std::make_tuple(
      Field("groups", &firewallGroupsOut::Groups, kNoFlags, "the firewall groups on the account"));
};

struct plansOut {
  client::List<client::Plan> Plans;

  static constexpr std::string_view kName = "plansOut";
  static constexpr auto kFields =
      std::make_tuple(Field("plans", &plansOut::Plans, kNoFlags, "the server plans available"));
};

struct sshKeysOut {
  client::List<client::SSHKey> Keys;

  static constexpr std::string_view kName = "sshKeysOut";
  static constexpr auto kFields =
      std::make_tuple(Field("keys", &sshKeysOut::Keys, kNoFlags, "the SSH keys on the account"));
};

// Plan, SSHKey and Network are names that the handler resolves to ids before it sends the create
// request, so a name that does not resolve ends the call with nothing created.
struct createServerInput {
  std::string Hostname;
  std::string Plan;
  std::string SSHKey;
  // An empty value is replaced by account::kDefaultImage in the handler. The description below
  // names that image in words, so the two must change together.
  std::string OS;
  // When empty, the lookup is skipped and the request's NetworkID stays unset.
  std::string Network;

  static constexpr std::string_view kName = "createServerInput";
  static constexpr auto kFields = std::make_tuple(
      Field("hostname", &createServerInput::Hostname, kNoFlags, "hostname for the new server"),
      Field("plan", &createServerInput::Plan, kNoFlags, "plan name, for example Cinder or Pewter"),
      Field("ssh_key", &createServerInput::SSHKey, kNoFlags,
            "name of an existing SSH key on the account"),
      Field("os", &createServerInput::OS, kOmitEmpty,
            "OS image such as ubuntu-24.04; defaults to ubuntu-24.04"),
      Field("network", &createServerInput::Network, kOmitEmpty,
            "name of an existing private network to join"));
};

struct powerInput {
  std::string ID;
  // Free text here: the handler trims and lowercases it, so " Stop" counts as stop, while "reboot"
  // is refused before a request is sent.
  std::string Action;

  static constexpr std::string_view kName = "powerInput";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &powerInput::ID, kNoFlags, "the server's UUID"),
      Field("action", &powerInput::Action, kNoFlags, "one of start, stop or restart"));
};

struct rdnsInput {
  std::string ID;
  // The handler trims white space from both ends before sending it.
  std::string Hostname;

  static constexpr std::string_view kName = "rdnsInput";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &rdnsInput::ID, kNoFlags, "the server's UUID"),
      Field("hostname", &rdnsInput::Hostname, kNoFlags, "the reverse DNS name to publish"));
};

struct firewallRuleInput {
  std::string Group;
  std::string Protocol;
  std::optional<int64_t> Port;  ///< absent: every port
  std::string Source;

  static constexpr std::string_view kName = "firewallRuleInput";
  static constexpr auto kFields = std::make_tuple(
      Field("group", &firewallRuleInput::Group, kNoFlags, "name of an existing firewall group"),
      Field("protocol", &firewallRuleInput::Protocol, kNoFlags, "tcp, udp, icmp or all"),
      Field("port", &firewallRuleInput::Port, kOmitEmpty,
            "single port to allow; omit for all ports"),
      Field("source", &firewallRuleInput::Source, kOmitEmpty,
            "source prefix in CIDR form; defaults to ::/0"));
};

}  // namespace morv::mcpserver
