#pragma once

// An account written as a stack file: what `apply` of that file plans against the same account
// is nothing at all.

#include <string>
#include <string_view>
#include <vector>

#include "client/types.hpp"
#include "stack/file.hpp"

namespace morv::stack {

/// The account's records, in the order the service lists them.
struct AccountRecords {
  std::vector<client::Network> networks;
  std::vector<client::SecurityGroup> groups;
  std::vector<client::VM> servers;
  std::vector<client::SSHKey> keys;
};

/// The account as a stack, and what the stack could not say.
struct Exported {
  stack::Stack Stack;
  /// The name of the account's only key, written as every server's sshKey; empty when the
  /// account holds none or several and kKeyPlaceholder stands in for it.
  std::string Key;
  size_t Keys = 0;  ///< how many keys the account holds
  /// The records left out, one line each for a person ("server \"web\": listed twice"), in the
  /// order they were met.
  std::vector<std::string> LeftOut;
};

/// Networks with their mode, firewall groups with their description and rules, servers by
/// hostname with plan, image and key. A server's network and group are not reported by the
/// service and are left out. Left out too, and named in LeftOut: records whose texts are not
/// UTF-8 or whose name is blank, a hostname listed twice, a server with no plan, and rules no
/// stack rule stands for (an action other than allow or drop, an unknown protocol, ports outside
/// 1 to 65535 or given with "all", a blank direction or source).
Exported Export(const AccountRecords& account, std::string_view name);

/// The stack file: comments that say where it came from, how servers' keys were chosen and what
/// was left out, then the document. Every text is written so that YAML reads it back as the same
/// text (quoted where a plain scalar would be misread).
std::string ExportYAML(const Exported& exported);

}  // namespace morv::stack
