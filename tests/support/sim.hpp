#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace morv::test {

/// One API request as the service received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // raw, as on the request line (percent escapes kept), without the query
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> headers;  // lower-case names; the last value of a repeated one
  std::string body;

  /// The value of header `name` (lower case), or nothing when the request lacked it.
  std::optional<std::string> Header(const std::string& name) const;
  /// The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

/// A plain HTTP exchange with the service, for tests that talk to it directly.
struct HttpReply {
  int status = 0;                              // 0 when no response arrived
  std::string error;                           // why no response arrived
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  nlohmann::json Json() const;
};

struct SimOptions {
  std::string seed = "demo";        // "demo" or "empty"
  std::vector<std::string> tokens;  // accepted bearer tokens; none means the default, demo-token
  std::filesystem::path tlsCert;    // both set: serve https
  std::filesystem::path tlsKey;
  std::vector<std::string> extraArgs;
};

/// A self-signed certificate for 127.0.0.1 (by default subjectAltName IP:127.0.0.1) and its key,
/// written into `dir` by the openssl command-line tool. Throws std::runtime_error when that fails.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TlsFiles MakeSelfSignedCert(const std::filesystem::path& dir,
                            const std::string& subjectAltName = "IP:127.0.0.1");

/// The local morvane service, started on an ephemeral port of 127.0.0.1 for the lifetime of
/// the object. It runs with --exit-on-stdin-eof, so it ends with the test process even when
/// that crashes. Every method that talks to the service throws std::runtime_error when the
/// service does not answer as expected, which fails the test that called it.
class Sim {
public:
  explicit Sim(SimOptions options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  /// "http://127.0.0.1:PORT", or https when started with TLS files.
  const std::string& Url() const { return url_; }
  int Port() const { return port_; }

  /// Every API request received since the start or the last clear, in order.
  std::vector<RecordedRequest> Requests();
  void ClearRequests();

  /// Adds a fault: {"method"?, "path", "status"?, "body"?, "content_type"?, "delay_ms"?,
  /// "oversize_bytes"?, "redirect_to"?, "redirect_status"?, "reset"?, "times"?,
  /// "body_contains"?}. The first active fault that matches a request's method and raw path (and
  /// whose "body_contains" is part of its body) answers it; a fault with only
  /// "delay_ms" slows the request and lets the API answer.
  void AddFault(const nlohmann::json& fault);
  void ClearFaults();

  /// Replaces the named collections (plans, balance, me, tokens, vms, networks,
  /// security_groups, ssh_keys) verbatim.
  void SetState(const nlohmann::json& state);
  nlohmann::json State();

  /// TCP connections that carried at least one API request; the harness's own calls to the
  /// test hooks are not counted.
  std::int64_t Connections();
  /// Every TCP connection accepted, the harness's own included.
  std::int64_t AcceptedConnections();

  /// Back to the seed; also clears requests and faults.
  void Reset();

  /// Sends one request with `target` (raw path and query, sent unchanged) appended to Url().
  /// A non-empty body goes with Content-Type application/json.
  HttpReply Send(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::map<std::string, std::string>& headers = {});
  /// Sends one API request: `path` below /api/v1/, with "Authorization: Bearer <token>" unless
  /// `token` is empty.
  HttpReply Api(const std::string& method, const std::string& path, const std::string& body = {},
                const std::string& token = "demo-token");

  /// Ends the service by closing its standard input and returns its exit status (killing it
  /// after `timeout`).
  int Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  Child& Process() { return *child_; }

private:
  HttpReply hook(const std::string& method, const std::string& target, const std::string& body,
                 int want);

  std::unique_ptr<Child> child_;
  std::string url_;
  int port_ = 0;
  std::optional<int> exitStatus_;
};

}  // namespace morv::test
