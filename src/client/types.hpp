/*
 * Ties plain structs to JSON objects: every record here carries a kFields tuple that pairs a key
 * with a pointer to a data member, and util::json's Decode and Encode work both ways from that
 * tuple. Decoding into a fresh record leaves the default in a member whose key is missing.
 * Encoding writes keys in tuple order and leaves out a kOmitEmpty field that is empty. Records
 * nest, as VM holds a PlanInfo and SecurityGroup a list of SecurityGroupRule. A member that is
 * missing from kFields is neither read nor written.
 */
#pragma once

// The records that travel between the program and the service. Each declares its wire keys
// once, beside its fields, in the order they are written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/decimal.hpp"
#include "util/time.hpp"
#include "util/wire.hpp"

namespace morv::client {

using util::Time;
using util::wire::Field;
using util::wire::kInAnswer;
using util::wire::kOmitEmpty;

/// A list as the service sends it: absent (or null) and empty are different.
template <class T>
using List = std::optional<std::vector<T>>;

/// The elements of a list, nothing when it is absent.
template <class T>
const std::vector<T>& Items(const List<T>& list) {
  // One shared empty vector for each T, so an absent list can also be returned by reference. When
  // the list is present the result refers into `list` itself, which must therefore outlive it.
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// The plan as it appears inside a VM, with snake_case keys and no ID. Plan holds the same sizes
// and price under different keys, so the two can't stand in for each other on the wire.
struct PlanInfo {
  std::string Name;
  int64_t VCPU = 0;
  int64_t RAMMb = 0;
  int64_t DiskGb = 0;
  int64_t PriceCents = 0;

  // Decode errors use this name before the key, as in "PlanInfo.vcpu", so changing it changes the
  // message text.
  static constexpr std::string_view kName = "PlanInfo";
  // The tuple must come after the data members, because a static member's initializer can name
  // only members declared above it. The same holds for the other records.
  static constexpr auto kFields =
      std::make_tuple(Field("name", &PlanInfo::Name), Field("vcpu", &PlanInfo::VCPU),
                      Field("ram_mb", &PlanInfo::RAMMb), Field("disk_gb", &PlanInfo::DiskGb),
                      Field("price_cents", &PlanInfo::PriceCents));
};

struct VM {
  std::string ID;
  std::string Hostname;
  std::string IPv6Address;
  std::string PublicIPv6Address;
  std::string PrivateIPv6Address;
  // An absent list leaves the key out because of kOmitEmpty, unlike SecurityGroup's rules, which
  // are written as null.
  List<std::string> IPv6Addresses;
  std::string OS;
  std::string Status;
  std::string Region;
  // Three states survive a round trip: a missing or null key decodes to no value and is written as
  // null, while "" stays an empty string.
  std::optional<std::string> RDNS;
  // A time that was never set is still written, as "0001-01-01T00:00:00Z", since this isn't an
  // optional.
  Time CreatedAt;
  PlanInfo Plan;

  static constexpr std::string_view kName = "VM";
  // The kInAnswer mark on `id` doesn't make Decode itself demand the key: an SSHKey, marked the
  // same way, decodes from an object that has only created_at.
  static constexpr auto kFields = std::make_tuple(
      Field("id", &VM::ID, kInAnswer), Field("hostname", &VM::Hostname),
      Field("ipv6_address", &VM::IPv6Address),
      Field("public_ipv6_address", &VM::PublicIPv6Address, kOmitEmpty),
      Field("private_ipv6_address", &VM::PrivateIPv6Address, kOmitEmpty),
      Field("ipv6_addresses", &VM::IPv6Addresses, kOmitEmpty), Field("os", &VM::OS),
      Field("status", &VM::Status), Field("region", &VM::Region), Field("rdns", &VM::RDNS),
      Field("created_at", &VM::CreatedAt), Field("plan", &VM::Plan));
};

// A plan with its own ID and creation time. Its keys are capitalised like the member names, but
// decoding falls back to a match without regard to case, so "id" and "pricecents" are accepted
// too.
struct Plan {
  std::string ID;
  std::string Name;
  int64_t VCPU = 0;
  int64_t RAMMb = 0;
  int64_t DiskGb = 0;
  int64_t PriceCents = 0;
  Time CreatedAt;

  /// The hourly price in US dollars: cents / 100 / 730, unrounded.
  [[nodiscard]] double HourlyUSD() const {
    // The casts keep both divisions in floating point. With 400 cents this gives 4.0 / 730, about
    // 0.00548, where integer division would give 0.
    return static_cast<double>(PriceCents) / 100.0 / static_cast<double>(util::kHoursPerMonth);
  }

  static constexpr std::string_view kName = "Plan";
  static constexpr auto kFields = std::make_tuple(
      Field("ID", &Plan::ID), Field("Name", &Plan::Name), Field("VCPU", &Plan::VCPU),
      Field("RAMMb", &Plan::RAMMb), Field("DiskGb", &Plan::DiskGb),
      Field("PriceCents", &Plan::PriceCents), Field("CreatedAt", &Plan::CreatedAt));
};

struct Network {
  std::string ID;
  std::string Name;
  int64_t VLAN = 0;
  std::string IPv6Subnet;
  std::string IPv6Mode;
  // In a fresh record a missing key reads the same as false.
  bool EnablePublicIPv6 = false;
  Time CreatedAt;

  static constexpr std::string_view kName = "Network";
  static constexpr auto kFields =
      std::make_tuple(Field("id", &Network::ID, kInAnswer), Field("name", &Network::Name),
                      Field("vlan", &Network::VLAN), Field("ipv6_subnet", &Network::IPv6Subnet),
                      Field("ipv6_mode", &Network::IPv6Mode),
                      Field("enable_public_ipv6", &Network::EnablePublicIPv6),
                      Field("created_at", &Network::CreatedAt));
};

struct SecurityGroupRule {
  std::string ID;
  std::string Direction;
  std::string Protocol;
  // In a fresh record a missing port reads as 0, the same as a port sent as 0.
  int64_t FromPort = 0;
  int64_t ToPort = 0;
  std::string CIDR;
  std::string Action;
  std::string Description;

  static constexpr std::string_view kName = "SecurityGroupRule";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &SecurityGroupRule::ID, kInAnswer),
      Field("direction", &SecurityGroupRule::Direction),
      Field("protocol", &SecurityGroupRule::Protocol),
      Field("from_port", &SecurityGroupRule::FromPort),
      Field("to_port", &SecurityGroupRule::ToPort), Field("cidr", &SecurityGroupRule::CIDR),
      Field("action", &SecurityGroupRule::Action),
      Field("description", &SecurityGroupRule::Description));
};

struct SecurityGroup {
  std::string ID;
  std::string Name;
  std::string Description;
  // Missing and null both decode to no list and are written back as null; [] stays an empty list.
  // Use Items to loop without testing for presence.
  List<SecurityGroupRule> Rules;
  Time CreatedAt;

  static constexpr std::string_view kName = "SecurityGroup";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &SecurityGroup::ID, kInAnswer), Field("name", &SecurityGroup::Name),
      Field("description", &SecurityGroup::Description), Field("rules", &SecurityGroup::Rules),
      Field("created_at", &SecurityGroup::CreatedAt));
};

struct SSHKey {
  std::string ID;
  std::string Name;
  std::string PublicKey;
  Time CreatedAt;

  static constexpr std::string_view kName = "SSHKey";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &SSHKey::ID, kInAnswer), Field("name", &SSHKey::Name),
      Field("public_key", &SSHKey::PublicKey), Field("created_at", &SSHKey::CreatedAt));
};

struct APIToken {
  std::string ID;
  std::string Name;
  std::string Lookup;
  std::string Scope;
  // Optional, so that a missing time is written as null instead of the year 1 date a plain Time
  // would give.
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpiresAt;
  Time CreatedAt;

  static constexpr std::string_view kName = "APIToken";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &APIToken::ID), Field("name", &APIToken::Name),
      Field("lookup", &APIToken::Lookup), Field("scope", &APIToken::Scope),
      Field("last_used_at", &APIToken::LastUsedAt), Field("expires_at", &APIToken::ExpiresAt),
      Field("created_at", &APIToken::CreatedAt));
};

// Keys are capitalised here as in Plan, not snake_case as in most of the other records.
struct Me {
  std::string ID;
  std::string Email;
  std::string FirstName;
  bool EmailVerified = false;
  std::string HostingRole;
  bool IsBanned = false;

  static constexpr std::string_view kName = "Me";
  static constexpr auto kFields = std::make_tuple(
      Field("ID", &Me::ID), Field("Email", &Me::Email), Field("FirstName", &Me::FirstName),
      Field("EmailVerified", &Me::EmailVerified), Field("HostingRole", &Me::HostingRole),
      Field("IsBanned", &Me::IsBanned));
};

struct Balance {
  // A data member may share its class's name only while the class declares no constructor, so
  // adding one to this struct would not compile.
  int64_t Balance = 0;

  static constexpr std::string_view kName = "Balance";
  static constexpr auto kFields = std::make_tuple(Field("balance", &Balance::Balance, kInAnswer));
};

// Callers may fill this by position, as the tests do, so reordering the members or inserting one
// in the middle can shift values into the wrong key without a compile error.
struct CreateVMRequest {
  std::string PlanID;
  std::string OS;
  std::string Hostname;
  std::string SSHKeyID;
  // Absent leaves network_id out of the body.
  std::optional<std::string> NetworkID;
  std::string NewNetworkName;
  std::optional<std::string> SecurityGroupID;
  // Optional to tell "not stated" from "no": an absent value drops the key, while false is written
  // as false in spite of kOmitEmpty.
  std::optional<bool> AssignPublicIPv6;

  static constexpr std::string_view kName = "CreateVMRequest";
  static constexpr auto kFields =
      std::make_tuple(Field("plan_id", &CreateVMRequest::PlanID), Field("os", &CreateVMRequest::OS),
                      Field("hostname", &CreateVMRequest::Hostname),
                      Field("ssh_key_id", &CreateVMRequest::SSHKeyID),
                      Field("network_id", &CreateVMRequest::NetworkID, kOmitEmpty),
                      Field("new_network_name", &CreateVMRequest::NewNetworkName, kOmitEmpty),
                      Field("security_group_id", &CreateVMRequest::SecurityGroupID, kOmitEmpty),
                      Field("assign_public_ipv6", &CreateVMRequest::AssignPublicIPv6, kOmitEmpty));
};

// An empty IPv6Mode is left out, so a request with only a name encodes as {"name":"lab"}.
struct CreateNetworkRequest {
  std::string Name;
  std::string IPv6Mode;

  static constexpr std::string_view kName = "CreateNetworkRequest";
  static constexpr auto kFields =
      std::make_tuple(Field("name", &CreateNetworkRequest::Name),
                      Field("ipv6_mode", &CreateNetworkRequest::IPv6Mode, kOmitEmpty));
};

// An empty Description is left out, whereas an empty Name would still be written as "".
struct CreateSecurityGroupRequest {
  std::string Name;
  std::string Description;

  static constexpr std::string_view kName = "CreateSecurityGroupRequest";
  static constexpr auto kFields =
      std::make_tuple(Field("name", &CreateSecurityGroupRequest::Name),
                      Field("description", &CreateSecurityGroupRequest::Description, kOmitEmpty));
};

struct AddRuleRequest {
  std::string Direction;
  std::string Protocol;
  // Neither port has kOmitEmpty, so 0 is sent explicitly as "from_port":0 and "to_port":0.
  int64_t FromPort = 0;
  int64_t ToPort = 0;
  std::string CIDR;
  std::string Action;
  std::string Description;

  static constexpr std::string_view kName = "AddRuleRequest";
  static constexpr auto kFields = std::make_tuple(
      Field("direction", &AddRuleRequest::Direction), Field("protocol", &AddRuleRequest::Protocol),
      Field("from_port", &AddRuleRequest::FromPort), Field("to_port", &AddRuleRequest::ToPort),
      Field("cidr", &AddRuleRequest::CIDR), Field("action", &AddRuleRequest::Action),
      Field("description", &AddRuleRequest::Description, kOmitEmpty));
};

// Both keys are written even when their strings are empty, as neither has kOmitEmpty.
struct AddSSHKeyRequest {
  std::string Name;
  std::string PublicKey;

  static constexpr std::string_view kName = "AddSSHKeyRequest";
  static constexpr auto kFields = std::make_tuple(
      Field("name", &AddSSHKeyRequest::Name), Field("public_key", &AddSSHKeyRequest::PublicKey));
};

/// The reverse DNS body: one member, `rdns`.
struct RDNSRequest {
  // Without kOmitEmpty an empty string still goes out as "rdns":"", so the body is never an empty
  // object.
  std::string RDNS;

  static constexpr std::string_view kName = "RDNSRequest";
  static constexpr auto kFields = std::make_tuple(Field("rdns", &RDNSRequest::RDNS));
};

/// The answer of the password endpoint; `Message` is shown only as JSON.
struct passwordReply {
  std::string Password;
  std::string Message;

  static constexpr std::string_view kName = "passwordReply";
  static constexpr auto kFields = std::make_tuple(Field("password", &passwordReply::Password),
                                                  Field("message", &passwordReply::Message));
};

/// The answer of the console endpoint: the VNC password, the websocket session and how long
/// the ticket stays valid.
struct consoleTicket {
  std::string Ticket;
  std::string Session;
  // Stays 0 in a fresh record when the key is missing, which can't be told from a 0 that was sent.
  int64_t ExpiresIn = 0;

  static constexpr std::string_view kName = "consoleTicket";
  static constexpr auto kFields = std::make_tuple(Field("ticket", &consoleTicket::Ticket),
                                                  Field("session", &consoleTicket::Session),
                                                  Field("expires_in", &consoleTicket::ExpiresIn));
};

}  // namespace morv::client
