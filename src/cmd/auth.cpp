#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "client/types.hpp"
#include "cmd/app.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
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

// ---------------------------------------------------------------------------------------------
// Reading the token without showing it

// The signals that end the process while the token is being typed. Each of them must find the
// terminal as it was before: the kernel does not restore a dead process's terminal settings.
constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The terminal settings to restore; only valid while ttySaved is set. Globals because the
// signal handler is their other reader.
termios savedTty{};
volatile std::sig_atomic_t ttySaved = 0;

// Async-signal-safe only: tcsetattr, sigaction and raise. The signal stays blocked until the
// handler returns, and is then delivered with its default action.
void restoreTtyAndReraise(int sig) {
  if (ttySaved != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTty);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

int setTty(const termios& t) {
  int rc;
  do {
    rc = ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Turns echo off on the terminal of standard input for the life of the object (nothing when
// standard input is no terminal), and puts the terminal back on every way out: destruction, or
// one of kEndingSignals, which is then re-raised. A signal that was ignored stays ignored.
class EchoOff {
public:
  EchoOff() {
    termios t{};
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
    savedTty = t;
    struct sigaction handler {};
    handler.sa_handler = restoreTtyAndReraise;
    sigemptyset(&handler.sa_mask);
    for (int sig : kEndingSignals)
      sigaddset(&handler.sa_mask, sig);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &old_[i]);
      installed_[i] =
          old_[i].sa_handler != SIG_IGN && ::sigaction(kEndingSignals[i], &handler, nullptr) == 0;
    }
    ttySaved = 1;

    termios quiet = t;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // A line, ended by Enter, with Ctrl-C still interrupting, whatever mode the terminal was in.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    active_ = setTty(quiet) == 0;
    if (!active_) release();
  }
  ~EchoOff() {
    if (active_) setTty(savedTty);
    release();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// Whether echo was turned off.
  [[nodiscard]] bool Active() const { return active_; }

private:
  void release() {
    ttySaved = 0;
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
      installed_[i] = false;
    }
  }

  bool active_ = false;
  std::array<struct sigaction, kEndingSignals.size()> old_{};
  std::array<bool, kEndingSignals.size()> installed_{};
};

struct Line {
  std::string text;    // up to and including the first line feed
  bool failed = false; // the read ended at the end of input or an error
};

// Reads standard input directly: nothing else of the program reads it, so what follows the
// line may be read and dropped.
Line readLine() {
  Line line;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      line.failed = true;
      return line;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.text.append(chunk.substr(0, nl + 1));
      return line;
    }
    line.text.append(chunk);
  }
}

// The token of `auth login` when no --token was given. Errors: "no token provided".
Result<std::string> promptForToken() {
  Line line;
  bool hidden = false;
  {
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown.
    EchoOff echoOff;
    output::WriteStderr("Paste your API token: ");
    line = readLine();
    hidden = echoOff.Active();
  }
  // The Enter that ended the line was not echoed either.
  if (hidden) output::WriteStderr("\n");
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

// The token is checked against the service before anything is stored, and the file is written
// only once everything else has succeeded.
Status runLogin(const LoginOpts& opts) {
  if (opts.profile.empty()) return Error("profile name must not be empty");
  std::string token = opts.token;
  if (token.empty()) {
    MORV_TRY_ASSIGN(token, promptForToken());
  }
  if (token.empty()) return Error(std::string(kNoToken));

  // Only --api counts: the login must not inherit the endpoint of another profile.
  const std::string ep = opts.api.empty() ? std::string(config::kDefaultEndpoint) : opts.api;
  client::Me me;
  if (Status st = client::New(ep, token).Get(ctx(), "auth/me", &me); !st) {
    return util::Wrapf(std::move(st).error(), "that token did not work");
  }

  MORV_TRY_ASSIGN(config::File file, config::Load());
  file.Profiles[opts.profile] = config::Profile{ep, token};
  file.Current = opts.profile;
  MORV_TRY(config::Save(file));
  MORV_TRY_ASSIGN(std::string path, config::Path());
  output::Notef("Signed in as {} (profile {}, saved to {})", me.Email, util::Quote(opts.profile),
                path);
  return util::Ok();
}

Status runStatus(const Invocation&) {
  MORV_TRY_ASSIGN(config::Resolved r, config::Resolve(profileFlag));
  if (r.Token.empty()) return Error(std::string(kNoTokenMessage));
  AuthStatus out;
  out.Endpoint = endpointFlag.empty() ? r.Endpoint : endpointFlag;
  out.Source = r.Source;
  MORV_TRY(client::New(out.Endpoint, r.Token).Get(ctx(), "auth/me", &out.Account));
  if (jsonOutput) return output::Emit(out);
  output::Fields({{"endpoint", out.Endpoint},
                  {"credential from", out.Source},
                  {"account", out.Account.Email},
                  {"role", out.Account.HostingRole}});
  return util::Ok();
}

// MORVANE_PROFILE is deliberately not consulted: a variable left set in the shell must not
// decide which stored credential is forgotten.
Status runLogout(const Invocation&) {
  MORV_TRY_ASSIGN(config::File file, config::Load());
  std::string name = profileFlag;
  if (name.empty()) name = file.Current;
  if (name.empty()) name = "default";
  if (file.Profiles.erase(name) == 0) return util::Errorf("no profile named {}", util::Quote(name));
  if (file.Current == name) file.Current.clear();
  MORV_TRY(config::Save(file));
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

Status listTokens(const Invocation&) {
  MORV_TRY_ASSIGN(client::Client c, api());
  client::List<client::APIToken> tokens;
  MORV_TRY(c.Get(ctx(), "tokens", &tokens));
  if (jsonOutput) return output::Emit(tokens);
  std::vector<output::Row> rows;
  rows.reserve(client::Items(tokens).size());
  for (const auto& t : client::Items(tokens)) {
    rows.push_back(
        {t.ID, t.Name, t.Scope, t.Lookup, dateTimeOrNever(t.LastUsedAt), dateOrNever(t.ExpiresAt)});
  }
  output::Table({"ID", "NAME", "SCOPE", "LOOKUP", "LAST USED", "EXPIRES"}, rows);
  return util::Ok();
}

Status revokeToken(const Invocation& in) {
  MORV_TRY_ASSIGN(client::Client c, api());
  MORV_TRY_ASSIGN(std::string segment, client::PathSegment(in.args[0]));
  MORV_TRY(c.Do(ctx(), "DELETE", "tokens/" + segment));
  output::Notef("Revoked {}", in.args[0]);
  return util::Ok();
}

} // namespace

std::unique_ptr<Command> authCmd() {
  auto auth = std::make_unique<Command>("auth", "Manage credentials");

  auto loginOpts = std::make_shared<LoginOpts>();
  auto login = std::make_unique<Command>("login", "Store an API token for later commands");
  login->Long(std::string(kLoginLong))
      .StringFlag("profile", &loginOpts->profile, "default", "profile name to save under")
      .StringFlag("api", &loginOpts->api, "", "API endpoint")
      .StringFlag("token", &loginOpts->token, "",
                  "token value (prefer stdin so it stays out of shell history)")
      .Run([loginOpts](const Invocation&) { return runLogin(*loginOpts); });
  auth->Add(std::move(login));

  auto statusCmd =
      std::make_unique<Command>("status", "Show which credential is in use and prove it works");
  statusCmd->Run(runStatus);
  auth->Add(std::move(statusCmd));

  auto logoutCmd = std::make_unique<Command>("logout", "Forget the stored token for a profile");
  logoutCmd->Long(std::string(kLogoutLong)).Run(runLogout);
  auth->Add(std::move(logoutCmd));

  auto tokens = std::make_unique<Command>("tokens", "List and revoke API tokens");
  auto ls = std::make_unique<Command>("ls", "List your API tokens");
  ls->Run(listTokens);
  tokens->Add(std::move(ls));
  auto revoke = std::make_unique<Command>("revoke <token-id>", "Permanently revoke an API token");
  revoke->ExactArgs(1).Run(revokeToken);
  tokens->Add(std::move(revoke));
  auth->Add(std::move(tokens));
  return auth;
}

} // namespace morv::cmd
