#include "cmd/app.hpp"

namespace morv::cmd {

std::unique_ptr<Command> authCmd() {
  auto auth = std::make_unique<Command>("auth", "Manage credentials");

  auto login = std::make_unique<Command>("login", "Store an API token for later commands");
  login->Run(notImplemented);
  auth->Add(std::move(login));

  auto status =
      std::make_unique<Command>("status", "Show which credential is in use and prove it works");
  status->Run(notImplemented);
  auth->Add(std::move(status));

  auto logout = std::make_unique<Command>("logout", "Forget the stored token for a profile");
  logout->Run(notImplemented);
  auth->Add(std::move(logout));

  auto tokens = std::make_unique<Command>("tokens", "List and revoke API tokens");
  auto ls = std::make_unique<Command>("ls", "List your API tokens");
  ls->Run(notImplemented);
  tokens->Add(std::move(ls));
  auto revoke = std::make_unique<Command>("revoke <token-id>", "Permanently revoke an API token");
  revoke->ExactArgs(1).Run(notImplemented);
  tokens->Add(std::move(revoke));
  auth->Add(std::move(tokens));
  return auth;
}

}  // namespace morv::cmd
