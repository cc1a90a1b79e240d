#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/lookup.hpp"
#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "cmd/candidates.hpp"
#include "cmd/records.hpp"
#include "output/output.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {
namespace {

// Keys are long; the table keeps the type and the start of the key material.
constexpr size_t kKeyCellBytes = 48;
constexpr std::string_view kEllipsis = "…";

// A public key is one line of a few hundred bytes; even a certificate stays far below this.
constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;

// PEM and OpenSSH private keys name themselves in their armour ("BEGIN OPENSSH PRIVATE KEY",
// "BEGIN RSA PRIVATE KEY", ...); PuTTY's key files hold the private half next to the public one
// and start with their format line, whatever the version.
bool looksPrivate(std::string_view key) {
  return key.find("PRIVATE KEY") != std::string_view::npos ||
         key.starts_with("PuTTY-User-Key-File-");
}

std::string keyCell(const std::string& key) {
  if (key.size() <= kKeyCellBytes) return key;
  return key.substr(0, kKeyCellBytes - 1) + std::string(kEllipsis);
}

Status listKeys(const App& app, const Invocation&) {
  return ListRecords(app, client::ListSSHKeys, {"ID", "NAME", "KEY"},
                     [](const client::SSHKey& k) -> output::Row {
                       return {k.ID, k.Name, keyCell(k.PublicKey)};
                     });
}

// The credential is checked before the file is touched, and a private key never leaves the
// machine: the refusal comes before any request.
Status addKey(const App& app, const Invocation& in) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  const std::string& name = in.args[0];
  const std::string& path = in.args[1];
  auto content = util::ReadFile(path, kMaxKeyFileBytes);
  if (!content) return util::Wrapf(std::move(content).error(), "could not read {}", path);
  const std::string_view key = util::TrimSpace(*content);
  if (looksPrivate(key)) {
    return util::Errorf("{} looks like a PRIVATE key — upload the .pub instead", path);
  }
  client::AddSSHKeyRequest body{name, std::string(key)};
  MORV_TRY_ASSIGN(const client::SSHKey added, client::AddSSHKey(c, app.Ctx(), body));
  if (app.json) return output::Emit(added);
  output::Notef("Added ssh key {}", name);
  return util::Ok();
}

Status removeKey(const App& app, const Invocation& in) {
  return RemoveNamed(app, in, account::resolveSSHKey, client::DeleteSSHKey, "ssh key");
}

}  // namespace

std::unique_ptr<Command> keyCmd(const App& app) {
  auto key = std::make_unique<Command>("key", "Manage SSH keys");

  auto ls = std::make_unique<Command>("ls", "List SSH keys");
  ls->Aliases({"list"}).Run([&app](const Invocation& in) { return listKeys(app, in); });
  key->Add(std::move(ls));

  auto add = std::make_unique<Command>("add <name> <path-to-pubkey>", "Add an SSH public key");
  add->ExactArgs(2).CompleteArg(1, FileNames()).Run([&app](const Invocation& in) {
    return addKey(app, in);
  });
  key->Add(std::move(add));

  auto rm = std::make_unique<Command>("rm <name-or-id>", "Delete an SSH key");
  rm->ExactArgs(1).CompleteArg(0, SSHKeyCandidates(app)).Run([&app](const Invocation& in) {
    return removeKey(app, in);
  });
  key->Add(std::move(rm));
  return key;
}

}  // namespace morv::cmd
