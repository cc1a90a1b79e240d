#pragma once

// What the account offers while completing: each completer lists one kind of record with the
// credentials the command would use, under the run's context, and offers nothing when that
// fails. None prompts or prints.

#include "cmd/app.hpp"
#include "cmd/command.hpp"

namespace morv::cmd {

/// Hostnames and ids of the servers.
Completer ServerCandidates(const App& app);
/// Names of the SSH keys.
Completer SSHKeyCandidates(const App& app);
/// Names of the networks.
Completer NetworkCandidates(const App& app);
/// Names of the firewall groups.
Completer GroupCandidates(const App& app);
/// Names of the plans (the catalogue needs no credential).
Completer PlanCandidates(const App& app);
/// Ids of the API tokens.
Completer TokenCandidates(const App& app);
/// Names of the profiles in the profiles file; nothing is sent.
Completer ProfileCandidates();

}  // namespace morv::cmd
