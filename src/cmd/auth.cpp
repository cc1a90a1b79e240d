#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/endpoints.hpp"
#include "cmd/app.hpp"
#include "cmd/candidates.hpp"
#include "cmd/records.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "output/terminal.hpp"
#include "util/file.hpp"
#include "util/platform.hpp"
#include "util/quote.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace morv::cmd {
namespace {

constexpr std::string_view kLoginLong =
    "Stores an API token in ~/.config/morvane/config.yaml.\n"
    "\n"
    "Create a token from a logged-in session first:\n"
    "  POST /api/v1/tokens {\"name\": \"laptop\", \"scope\": \"write\"}\n"
    "\n"
    "The token is read from stdin if you do not pass --token, so it does not\n"
    "end up in your shell history.";

constexpr std::string_view kLogoutLong =
    "Removes the token from local config. It does NOT revoke the token — use `morv auth tokens "
    "revoke` for that, otherwise it stays valid for anyone who has a copy.";

constexpr std::string_view kNoToken = "no token provided";
// Far beyond any token; what is piped in is read no further.
constexpr size_t kMaxTokenLine = 64u << 10;

// Tokens other people could read before this write are worth a word: they may have been copied.
void noteNarrowed(const config::Saved& saved) {
  if (saved.NarrowedFrom == 0) return;
  output::Notef("Made {} readable by its owner alone (it was mode {:04o}): it holds API tokens.",
                saved.Path, saved.NarrowedFrom);
}

// The token of `auth login` when no --token was given. Errors: "no token provided".
Result<std::string> promptForToken() {
  output::Line line;
  bool hidden = false;
  {
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown.
    util::EchoOff echoOff;
    output::WriteStderr("Paste your API token: ");
    line = output::ReadLine(kMaxTokenLine);
    hidden = echoOff.Active();
  }
  // The Enter that ended the line was not echoed either.
  if (hidden) output::WriteStderr("\n");
  if (line.tooLong) {
    return util::Errorf("the token on standard input is longer than {}",
                        util::FormatByteSize(kMaxTokenLine));
  }
  if (line.failed && util::IsBlank(line.text)) return Error(std::string(kNoToken));
  return std::string(util::TrimSpace(line.text));
}

// ---------------------------------------------------------------------------------------------
// Handlers

struct LoginOpts {
  std::string profile;
  std::string api;
  std::string token;
};

/// What `auth status --json` prints.
struct AuthStatus {
  client::Me Account;
  std::string Endpoint;
  std::string Source;

  static constexpr std::string_view kName = "AuthStatus";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("account", &AuthStatus::Account),
                      util::wire::Field("endpoint", &AuthStatus::Endpoint),
                      util::wire::Field("source", &AuthStatus::Source));
};

// A token belongs to the service it was made on. The login checks it against --api or the
// built-in endpoint only, so a user who chose another endpoint with --endpoint or
// MORVANE_ENDPOINT would otherwise send, say, a staging token to the production service. That
// fails before the token is read or anything is sent. An endpoint holding a credential is
// refused by CheckEndpoint first, which masks it, so this message never shows one.
Status checkLoginEndpoint(const App& app, const LoginOpts& opts) {
  if (!opts.api.empty()) return util::Ok();
  std::string_view source = "--endpoint";
  std::string chosen = app.endpoint;
  if (chosen.empty()) {
    source = "MORVANE_ENDPOINT";
    chosen = config::EnvironmentEndpoint();
  }
  std::string_view trimmed = chosen;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == config::kDefaultEndpoint) return util::Ok();
  MORV_TRY(client::CheckEndpoint(chosen));
  return util::Errorf("auth login checks the token against --api (default {}), not {}; run "
                      "`morv auth login --api {}` to sign in there",
                      config::kDefaultEndpoint, source, chosen);
}

// The token is checked against the service before anything is stored, and the file is written
// only once everything else has succeeded.
Status runLogin(const App& app, const LoginOpts& opts) {
  if (opts.profile.empty()) return Error("profile name must not be empty");
  MORV_TRY(checkLoginEndpoint(app, opts));
  std::string token = opts.token;
  if (token.empty()) {
    MORV_TRY_ASSIGN(token, promptForToken());
  }
  if (token.empty()) return Error(std::string(kNoToken));

  // Only --api counts: the login must not inherit the endpoint of another profile.
  const std::string ep = opts.api.empty() ? std::string(config::kDefaultEndpoint) : opts.api;
  MORV_TRY(client::CheckEndpoint(ep));
  auto me = client::GetMe(app.NewClient(ep, token), app.Ctx());
  if (!me) return util::Wrapf(std::move(me).error(), "that token did not work");

  MORV_TRY_ASSIGN(const config::Saved saved, config::Update([&](config::File& file) {
                    file.Profiles[opts.profile] = config::Profile{ep, token};
                    file.Current = opts.profile;
                    return util::Ok();
                  }));
  noteNarrowed(saved);
  output::Notef("Signed in as {} (profile {}, saved to {})", me->Email, util::Quote(opts.profile),
                saved.Path);
  return util::Ok();
}

Status runStatus(const App& app, const Invocation&) {
  MORV_TRY_ASSIGN(config::Resolved r, config::Resolve(app.profile));
  if (r.Token.empty()) return Error(std::string(kNoTokenMessage));
  AuthStatus out;
  out.Endpoint = app.endpoint.empty() ? r.Endpoint : app.endpoint;
  out.Source = r.Source;
  MORV_TRY_ASSIGN(out.Account, client::GetMe(app.NewClient(out.Endpoint, r.Token), app.Ctx()));
  if (app.json) return output::Emit(out);
  output::Fields({{"endpoint", out.Endpoint},
                  {"credential from", out.Source},
                  {"account", out.Account.Email},
                  {"role", out.Account.HostingRole}});
  return util::Ok();
}

// MORVANE_PROFILE is deliberately not consulted: a variable left set in the shell must not
// decide which stored credential is forgotten.
Status runLogout(const App& app, const Invocation&) {
  std::string name;
  MORV_TRY_ASSIGN(const config::Saved saved, config::Update([&](config::File& file) -> Status {
                    name = app.profile;
                    if (name.empty()) name = file.Current;
                    if (name.empty()) name = "default";
                    if (file.Profiles.erase(name) == 0) {
                      return util::Errorf("no profile named {}", util::Quote(name));
                    }
                    if (file.Current == name) file.Current.clear();
                    return util::Ok();
                  }));
  noteNarrowed(saved);
  output::Notef("Removed profile {} from local config. The token itself is still valid — revoke "
                "it if it may have leaked.",
                util::Quote(name));
  return util::Ok();
}

std::string dateTimeOrNever(const std::optional<util::Time>& t) {
  return t ? util::FormatDateTimeMinutes(*t) : "never";
}

std::string dateOrNever(const std::optional<util::Time>& t) {
  return t ? util::FormatDate(*t) : "never";
}

Status listTokens(const App& app, const Invocation&) {
  return ListRecords(app, client::ListTokens,
                     {"ID", "NAME", "SCOPE", "LOOKUP", "LAST USED", "EXPIRES"},
                     [](const client::APIToken& t) -> output::Row {
                       return {t.ID,
                               t.Name,
                               t.Scope,
                               t.Lookup,
                               dateTimeOrNever(t.LastUsedAt),
                               dateOrNever(t.ExpiresAt)};
                     });
}

Status revokeToken(const App& app, const Invocation& in) {
  MORV_TRY_ASSIGN(client::Client c, app.Api());
  MORV_TRY(client::RevokeToken(c, app.Ctx(), in.args[0]));
  output::Notef("Revoked {}", in.args[0]);
  return util::Ok();
}

}  // namespace

std::unique_ptr<Command> authCmd(const App& app) {
  auto auth = std::make_unique<Command>("auth", "Manage credentials");

  auto loginOpts = std::make_shared<LoginOpts>();
  auto login = std::make_unique<Command>("login", "Store an API token for later commands");
  login->Long(std::string(kLoginLong))
      .StringFlag("profile", &loginOpts->profile, "default", "profile name to save under")
      .StringFlag("api", &loginOpts->api, "", "API endpoint")
      .StringFlag("token", &loginOpts->token, "",
                  "token value (prefer stdin so it stays out of shell history)")
      .CompleteFlag("profile", ProfileCandidates())
      .Run([&app, loginOpts](const Invocation&) { return runLogin(app, *loginOpts); });
  auth->Add(std::move(login));

  auto statusCmd =
      std::make_unique<Command>("status", "Show which credential is in use and prove it works");
  statusCmd->Run([&app](const Invocation& in) { return runStatus(app, in); });
  auth->Add(std::move(statusCmd));

  auto logoutCmd = std::make_unique<Command>("logout", "Forget the stored token for a profile");
  logoutCmd->Long(std::string(kLogoutLong)).Run([&app](const Invocation& in) {
    return runLogout(app, in);
  });
  auth->Add(std::move(logoutCmd));

  auto tokens = std::make_unique<Command>("tokens", "List and revoke API tokens");
  auto ls = std::make_unique<Command>("ls", "List your API tokens");
  ls->Run([&app](const Invocation& in) { return listTokens(app, in); });
  tokens->Add(std::move(ls));
  auto revoke = std::make_unique<Command>("revoke <token-id>", "Permanently revoke an API token");
  revoke->ExactArgs(1).CompleteArg(0, TokenCandidates(app)).Run([&app](const Invocation& in) {
    return revokeToken(app, in);
  });
  tokens->Add(std::move(revoke));
  auth->Add(std::move(tokens));
  return auth;
}

}  // namespace morv::cmd
