/*
 * Starts the morvane-sim program as a child process and talks to it over HTTP on behalf of tests.
 * The constructor builds the command line, then waits for the child's first output line, from
 * which it takes the URL that later requests use. Send does the network work; Api adds the API
 * prefix and token, and the hook methods go through hook, which turns an unexpected status into an
 * exception. The child's exit status is kept once known, so Stop and the destructor can both run.
 */
#include "support/sim.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace morv::test {

namespace {

constexpr std::string_view kListening = "listening on ";

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

nlohmann::json RecordedRequest::Json() const { return nlohmann::json::parse(body, nullptr, false); }

nlohmann::json HttpReply::Json() const { return nlohmann::json::parse(body, nullptr, false); }

TlsFiles MakeSelfSignedCert(const std::filesystem::path& dir, const std::string& subjectAltName) {
  // The names are fixed, so a second call with the same directory replaces the first pair.
  TlsFiles files{dir / "sim-cert.pem", dir / "sim-key.pem"};
  // -nodes leaves the key unencrypted, so that nothing asks for a passphrase when it is loaded.
  // The address has to be in subjectAltName, since clients that verify an IP address look there
  // and not at the CN.
  RunResult r = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=" + subjectAltName, "-keyout",
                     files.key.string(), "-out", files.cert.string()},
                    BaseEnv());
  if (r.status != 0) {
    throw std::runtime_error("openssl could not make a certificate (status " +
                             std::to_string(r.status) + "): " + r.err);
  }
  return files;
}

Sim::Sim(SimOptions options) {
  std::vector<std::string> argv = {MORVANE_SIM_BIN,       "--port", "0",
                                   "--exit-on-stdin-eof", "--seed", options.seed};
  for (const auto& t : options.tokens) {
    argv.push_back("--token");
    argv.push_back(t);
  }
  // One path alone is enough to pass both flags: the other then arrives empty, morvane-sim refuses
  // the half pair with a usage error, and the constructor throws instead of quietly serving plain
  // HTTP.
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    argv.insert(argv.end(),
                {"--tls-cert", options.tlsCert.string(), "--tls-key", options.tlsKey.string()});
  }
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());

  child_ = std::make_unique<Child>(argv, BaseEnv());
  // The child prints this line once its port is bound, so a client that connects after the
  // constructor returns finds a listening socket.
  std::optional<std::string> line = child_->ReadLine(std::chrono::milliseconds(15000));
  if (!line || line->rfind(kListening, 0) != 0) {
    RunResult r = child_->Finish(std::chrono::milliseconds(2000));
    throw std::runtime_error("morvane-sim did not start (status " + std::to_string(r.status) +
                             "): " + r.out + r.err);
  }
  url_ = line->substr(kListening.size());
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

Sim::~Sim() { Stop(); }

int Sim::Stop(std::chrono::milliseconds timeout) {
  // Finish runs at most once. A later call, the destructor's included, returns the stored status
  // and ignores its timeout.
  if (!exitStatus_) exitStatus_ = child_->Finish(timeout).status;
  return *exitStatus_;
}

HttpReply Sim::Send(const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
  // A new client for each call means a new TCP connection for each call, which shows in
  // AcceptedConnections.
  httplib::Client client(url_);
  client.set_url_encode(false);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  // The test certificates are self-signed, so verification against the system's roots would fail.
  client.enable_server_certificate_verification(false);
  // The context is null for an http URL, which needs none of this.
  if (SSL_CTX* ctx = client.ssl_context()) {
    // The harness reaches every service it starts, one that speaks only TLS 1.1 included.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  }
  httplib::Request req;
  req.method = method;
  req.path = target;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  if (!body.empty()) {
    req.body = body;
    // Header names compare without regard to case here, so a caller's own "content-type" is kept
    // and no second one is added.
    if (!req.has_header("Content-Type")) req.headers.emplace("Content-Type", "application/json");
  }
  httplib::Result res = client.send(req);
  HttpReply reply;
  if (!res) {
    reply.error = httplib::to_string(res.error());
    return reply;
  }
  reply.status = res->status;
  reply.body = res->body;
  for (const auto& [name, value] : res->headers) reply.headers[lower(name)] = value;
  return reply;
}

HttpReply Sim::Api(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token) {
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  return Send(method, "/api/v1/" + path, body, headers);
}

HttpReply Sim::hook(const std::string& method, const std::string& target, const std::string& body,
                    int want) {
  HttpReply r = Send(method, target, body);
  if (r.status != want) {
    // Status 0 means that no response came, so the transport error is reported; otherwise the
    // message holds the status and the body.
    throw std::runtime_error("morvane-sim hook " + method + " " + target + " answered " +
                             (r.status == 0 ? r.error : std::to_string(r.status) + " " + r.body));
  }
  return r;
}

std::vector<RecordedRequest> Sim::Requests() {
  nlohmann::json list = hook("GET", "/_sim/requests", {}, 200).Json();
  std::vector<RecordedRequest> out;
  for (const auto& item : list) {
    RecordedRequest r;
    r.method = item.at("method").get<std::string>();
    r.path = item.at("path").get<std::string>();
    r.query = item.at("query").get<std::string>();
    for (const auto& [name, value] : item.at("headers").items()) {
      r.headers[name] = value.get<std::string>();
    }
    r.body = item.at("body").get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

void Sim::ClearRequests() { hook("DELETE", "/_sim/requests", {}, 204); }

void Sim::AddFault(const nlohmann::json& fault) { hook("POST", "/_sim/faults", fault.dump(), 201); }

void Sim::ClearFaults() { hook("DELETE", "/_sim/faults", {}, 204); }

void Sim::SetState(const nlohmann::json& state) { hook("PUT", "/_sim/state", state.dump(), 200); }

nlohmann::json Sim::State() { return hook("GET", "/_sim/state", {}, 200).Json(); }

std::int64_t Sim::Connections() {
  return hook("GET", "/_sim/connections", {}, 200).Json().at("api").get<std::int64_t>();
}

std::int64_t Sim::AcceptedConnections() {
  // The request that asks is itself on a new connection that is already counted, so each reading
  // includes at least its own. Compare differences with that in mind.
  return hook("GET", "/_sim/connections", {}, 200).Json().at("accepted").get<std::int64_t>();
}

void Sim::Reset() { hook("POST", "/_sim/reset", {}, 204); }

}  // namespace morv::test
