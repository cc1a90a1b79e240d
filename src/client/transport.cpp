// The libcurl adapter. Nothing else in the program sees libcurl: the protocol (HTTP, TLS,
// proxies, name lookups, framing) is libcurl's; what is ours is the policy on top of it, that is
// redirects and the token's rules, the body cap, the time limit and cancellation, the trust
// anchors, at most one sending of each request, and the request trace.
#include "client/transport.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/client.hpp"
#include "client/curl_library.hpp"
#include "util/excerpt.hpp"
#include "util/platform.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::client {
namespace {

using detail::CurlLib;
const CurlLib& lib() { return detail::Curl(); }

bool libReady() { return lib().error.empty(); }

std::atomic<int> gInFlight{0};

constexpr int kMaxRedirects = 10;
// A redirect's target comes from the service: quoted in a message, it is cut to this length.
constexpr size_t kMaxQuotedURL = 200;
// How long the wait for the network may last before the context is looked at again: a
// cancelled request (Ctrl-C, the agent server's shutdown) ends within this.
constexpr int kPollSliceMs = 100;
// Kept connections per worker: one per origin is all a command needs (two after a redirect to
// another origin).
constexpr long kKeptConnections = 4;

const std::string& userAgent() {
  static const std::string ua = fmt::format("morv/{}", MORV_VERSION);
  return ua;
}

// The first of the variables `a` and `b` that is set and not empty; `which` learns its name.
std::string envOr(const char* a, const char* b, const char** which = nullptr) {
  for (const char* name : {a, b}) {
    if (name == nullptr) continue;
    std::optional<std::string> v = util::Env(name);
    if (v && !v->empty()) {
      if (which != nullptr) *which = name;
      return *std::move(v);
    }
  }
  return {};
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parseUrl(std::string_view url) {
  if (!libReady()) return std::nullopt;
  CURLU* u = lib().url();
  if (u == nullptr) return std::nullopt;
  std::string s(url);
  std::optional<UrlParts> out;
  if (lib().url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      (void)lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      UrlParts p{scheme, host, port != nullptr ? port : ""};
      std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::transform(p.host.begin(), p.host.end(), p.host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out = std::move(p);
    }
    lib().free(scheme);
    lib().free(host);
    lib().free(port);
  }
  lib().url_cleanup(u);
  return out;
}

// libcurl's own messages start with a capital; ours are lower-case phrases. Only a plain
// capitalised word is lowered: names such as "OpenSSL" or "SSL" keep their case.
std::string lowerFirst(std::string s) {
  if (s.empty() || s[0] < 'A' || s[0] > 'Z') return s;
  for (size_t i = 1; i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) != 0; ++i) {
    if (std::isupper(static_cast<unsigned char>(s[i])) != 0) return s;
  }
  s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A proxy's URL without the user name and password it may carry. Everything up to the last "@"
// goes, so a password holding "/" or "@" cannot leave a piece behind.
std::string withoutUserinfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

// ---------------------------------------------------------------------------------------------
// The request trace

// MORVANE_DEBUG=api writes every exchange to standard error, for support, one prefixed line at
// a time: "> " what was sent, "< " what came back, "* " a note (the proxy), "! " a failure. The
// token never shows: an Authorization value reads "Bearer ***", and the token is masked wherever
// else it might turn up. Whatever came from outside is escaped for the terminal, and bodies are
// cut at kTraceBodyBytes. Standard output is never written, so --json and the agent server's
// protocol stay clean.
bool tracing() {
  static const bool on = [] { return util::Env("MORVANE_DEBUG") == "api"; }();
  return on;
}

constexpr size_t kTraceBodyBytes = 4096;

// A response's status line and header lines, as libcurl passed them on.
struct ResponseHead {
  std::string statusLine;            // "HTTP/1.1 200 OK"
  std::vector<std::string> headers;  // "Name: value", in order
};

void addHeaderLine(ResponseHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response: what came before was a proxy's or an interim one.
    head.statusLine = line;
    head.headers.clear();
  } else if (!line.empty()) {
    head.headers.emplace_back(line);
  }
}

// The trace of one exchange, gathered a block at a time and written with one call, so that the
// blocks of requests sent side by side (the agent server's) do not mix.
class Trace {
public:
  explicit Trace(std::string_view token) : token_(token) {}

  void Note(std::string_view text) { line('*', text); }

  void Request(std::string_view method, std::string_view url,
               const std::vector<std::string>& headers, std::string_view body) {
    line('>', fmt::format("{} {}", method, url));
    for (const auto& h : headers) header('>', h);
    bodyLines('>', body);
  }

  void Response(long status, const ResponseHead& head, std::string_view body,
                std::chrono::milliseconds took, std::string_view method, std::string_view url) {
    std::string reason;
    if (const size_t sp = head.statusLine.find(' '); sp != std::string::npos) {
      if (const size_t sp2 = head.statusLine.find(' ', sp + 1); sp2 != std::string::npos) {
        reason = head.statusLine.substr(sp2 + 1);
      }
    }
    line('<', fmt::format("{}{}{} ({} ms) for {} {}", status, reason.empty() ? "" : " ", reason,
                          took.count(), method, url));
    for (const auto& h : head.headers) header('<', h);
    bodyLines('<', body);
  }

  void Failure(std::string_view what) { line('!', what); }

  void Flush() {
    if (block_.empty()) return;
    std::fwrite(block_.data(), 1, block_.size(), stderr);
    std::fflush(stderr);
    block_.clear();
  }

private:
  std::string masked(std::string_view text) const { return MaskToken(text, token_); }

  void line(char prefix, std::string_view text) {
    block_ += prefix;
    if (!text.empty()) {
      block_ += ' ';
      util::AppendVisible(block_, masked(text));
    }
    block_ += '\n';
  }

  void header(char prefix, std::string_view h) {
    const size_t colon = h.find(':');
    const std::string_view name = h.substr(0, colon);
    if (colon == std::string_view::npos ||
        !(util::EqualFold(name, "Authorization") || util::EqualFold(name, "Proxy-Authorization"))) {
      line(prefix, h);
      return;
    }
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    const bool bearer = value.size() >= 7 && util::EqualFold(value.substr(0, 7), "Bearer ");
    line(prefix, fmt::format("{}: {}", name, bearer ? "Bearer ***" : "***"));
  }

  // A bare prefix, then the body a line at a time, cut with a note of what was left out.
  void bodyLines(char prefix, std::string_view body) {
    if (body.empty()) return;
    line(prefix, {});
    // Masked before the cut, so that no piece of a token at the cut shows.
    const std::string all = masked(body);
    std::string_view shown(all);
    shown = shown.substr(0, util::CutUTF8(shown, kTraceBodyBytes));
    const size_t left = all.size() - shown.size();
    if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    for (size_t start = 0;;) {
      const size_t end = shown.find('\n', start);
      line(prefix, shown.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (left > 0) line(prefix, fmt::format("[{} more bytes not shown]", left));
  }

  std::string block_;
  std::string_view token_;
};

// ---------------------------------------------------------------------------------------------
// Handles

// The sockets of a worker's connections, as libcurl opens and closes them (through
// onOpenSocket and onCloseSocket), each with whether a request was sent on it.
struct Sockets {
  struct Entry {
    curl_socket_t fd;
    bool used;
  };
  std::vector<Entry> open;
};

// A worker's handles: a transfer handle and the multi handle that drives it and keeps its
// connections, and the sockets of those connections. Owned: cleaned up once, moved and never
// copied.
class Session {
public:
  Session() = default;
  Session(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), sockets_(std::make_unique<Sockets>()) {}
  ~Session() { reset(); }
  Session(Session&& other) noexcept
      : multi_(std::exchange(other.multi_, nullptr)), easy_(std::exchange(other.easy_, nullptr)),
        sockets_(std::move(other.sockets_)) {}
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      reset();
      multi_ = std::exchange(other.multi_, nullptr);
      easy_ = std::exchange(other.easy_, nullptr);
      sockets_ = std::move(other.sockets_);
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  explicit operator bool() const {
    return multi_ != nullptr && easy_ != nullptr && sockets_ != nullptr;
  }
  [[nodiscard]] CURLM* Multi() const { return multi_; }
  [[nodiscard]] CURL* Easy() const { return easy_; }
  [[nodiscard]] Sockets* Socks() const { return sockets_.get(); }

  /// Sets one option. An option the library refuses (one that an older libcurl does not know,
  /// or a value it does not accept) is an error that names it: "<name>: <libcurl's reason>".
  template <class T>
  util::Status Set(CURLoption option, std::string_view name, T value) {
    const CURLcode rc = lib().easy_setopt(easy_, option, value);
    if (rc != CURLE_OK) return util::Errorf("{}: {}", name, lowerFirst(lib().easy_strerror(rc)));
    return util::Ok();
  }

private:
  void reset() {
    if (easy_ != nullptr) lib().easy_cleanup(easy_);
    if (multi_ != nullptr) lib().multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  // Outlives both handles' cleanup in reset(), which closes the kept connections.
  std::unique_ptr<Sockets> sockets_;
};

// Names an option once, for Session::Set: the option and its name.
#define MORV_CURLOPT(option) option, #option

// A request's header lines, owned: freed once, moved and never copied.
class HeaderList {
public:
  HeaderList() = default;
  ~HeaderList() {
    if (list_ != nullptr) lib().slist_free_all(list_);
  }
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  util::Status Append(const char* line) {
    curl_slist* longer = lib().slist_append(list_, line);
    if (longer == nullptr) return util::Error("cannot build the request's headers");
    list_ = longer;
    return util::Ok();
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

private:
  curl_slist* list_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// One transfer

// What the callbacks of one transfer share with it.
struct Transfer {
  util::json::Buffer* body = nullptr;
  CURL* handle = nullptr;
  ResponseHead head;  // gathered only while tracing
  bool reserved = false;
  bool truncated = false;
  // How often libcurl was about to send the request. It sends it again on its own when a kept
  // connection dies before the answer's first byte; the second time is refused, so that a
  // request that may have reached the service never reaches it twice.
  int sendings = 0;
  bool resendRefused = false;
  Sockets* sockets = nullptr;
  // The kept connection it was about to be sent on was closing: nothing was sent.
  bool stale = false;
  // The handshake failed because the server's certificate names no host as an alternative name.
  bool noAltName = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t length = -1;
    if (lib().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      t->body->Reserve(std::min(static_cast<size_t>(length), kMaxBodyBytes));
    }
  }
  const size_t room = kMaxBodyBytes - t->body->Size();
  if (n > room) {
    t->body->Append(std::string_view(data, room));
    t->truncated = true;
    return 0;  // stop reading; what follows is dropped
  }
  t->body->Append(std::string_view(data, n));
  return n;
}

curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const intptr_t fd = util::OpenSocket(address->family, address->socktype, address->protocol);
  if (fd == -1) return CURL_SOCKET_BAD;
  static_cast<Sockets*>(user)->open.push_back({static_cast<curl_socket_t>(fd), false});
  return static_cast<curl_socket_t>(fd);
}

int onCloseSocket(void* user, curl_socket_t fd) {
  std::erase_if(static_cast<Sockets*>(user)->open,
                [fd](const Sockets::Entry& e) { return e.fd == fd; });
  return util::CloseSocket(static_cast<intptr_t>(fd));
}

// The socket of the connection whose ports are these, among those a worker has open.
Sockets::Entry* socketOf(Sockets& sockets, int localPort, int remotePort) {
  for (Sockets::Entry& e : sockets.open) {
    const auto ports = util::SocketPorts(static_cast<intptr_t>(e.fd));
    if (ports && ports->first == localPort && ports->second == remotePort) return &e;
  }
  return nullptr;
}

// Whether a kept connection has something to read before a request is sent on it. Between two
// requests the server has nothing to say: anything there (its FIN, or a TLS close_notify, which
// libcurl's own check takes for a live connection) means it is going away, and a request written
// to it would be lost unread, with its fate unknown.
bool closing(curl_socket_t fd) { return util::SocketReadable(static_cast<intptr_t>(fd)); }

int onPrereq(void* user, char* /*remoteIP*/, char* /*localIP*/, int remotePort, int localPort) {
  auto* t = static_cast<Transfer*>(user);
  if (Sockets::Entry* socket = socketOf(*t->sockets, localPort, remotePort)) {
    if (socket->used && t->sendings == 0 && closing(socket->fd)) {
      t->stale = true;
      return CURL_PREREQFUNC_ABORT;
    }
    socket->used = true;
  }
  if (++t->sendings > 1) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int onDebug(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN) {
    addHeaderLine(static_cast<Transfer*>(user)->head, std::string_view(data, size));
  }
  return 0;
}

// Whether a transfer that failed with `rc` failed before its request was written: in the name
// lookup, the connect or the TLS handshake (of the service or a proxy).
bool beforeSending(CURLcode rc) {
  switch (rc) {
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_PROXY:
    return true;
  default:
    return false;
  }
}

// Why a trust anchor named by the environment cannot serve, before libcurl says it in its words.
std::optional<std::string> unusableAnchor(const char* variable, const std::string& path,
                                          bool directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = util::PathFromUtf8(path);
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    return fmt::format("{} names {}, which does not exist", variable, util::Quote(path));
  }
  if (!directory && fs::is_directory(st)) {
    return fmt::format("{} names {}, which is a directory", variable, util::Quote(path));
  }
  if (directory && !fs::is_directory(st)) {
    return fmt::format("{} names {}, which is not a directory", variable, util::Quote(path));
  }
  if (!directory && fs::is_regular_file(st) && fs::file_size(p, ec) == 0 && !ec) {
    return fmt::format("{} names {}, which holds no certificate", variable, util::Quote(path));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Certificates without alternative names

// libcurl checks the host against a certificate's DNS and IP alternative names, but when it has
// none it falls back to the subject's common name, which no CA vouches for as a host name any
// more. A leaf without a DNS or IP alternative name is refused in the chain's verification, so
// the handshake fails before a byte of the request is sent.

// The callback libcurl itself verifies with, if it sets one (it sets none today); kept in the
// chain. The same for every handshake.
std::atomic<SSL_verify_cb> gLibcurlVerify{nullptr};
// Set by the verification of a handshake run on this thread that refused a leaf for the lack.
thread_local bool tNoAltName = false;

bool namesAHost(const X509* cert) {
  const auto& tls = lib().tls;
  auto* names =
      static_cast<GENERAL_NAMES*>(tls.get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  // GENERAL_NAMES is OpenSSL's typed view of its one generic stack.
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
  bool found = false;
  for (int i = 0, n = tls.sk_num(stack); i < n && !found; ++i) {
    const auto* name = static_cast<const GENERAL_NAME*>(tls.sk_value(stack, i));
    found = name != nullptr && (name->type == GEN_DNS || name->type == GEN_IPADD);
  }
  tls.general_names_free(names);
  return found;
}

int verifyAltName(int ok, X509_STORE_CTX* store) {
  const auto& tls = lib().tls;
  if (const SSL_verify_cb before = gLibcurlVerify.load(); before != nullptr) {
    ok = before(ok, store);
  }
  // Called for each certificate of the chain, the leaf (depth 0) last.
  if (ok == 0 || tls.store_error_depth(store) != 0) return ok;
  const X509* leaf = tls.store_current_cert(store);
  if (leaf == nullptr || namesAHost(leaf)) return ok;
  tNoAltName = true;
  tls.store_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// Called by libcurl for each TLS context it makes, the service's and an https proxy's, once
// its own settings are in.
CURLcode onSslContext(CURL* /*handle*/, void* sslctx, void* /*user*/) {
  const auto& tls = lib().tls;
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (const SSL_verify_cb before = tls.ctx_get_verify_callback(ctx); before != verifyAltName) {
    gLibcurlVerify.store(before);
  }
  tls.ctx_set_verify(ctx, tls.ctx_get_verify_mode(ctx), verifyAltName);
  return CURLE_OK;
}

using Outcome = tl::expected<HttpResponse, TransportError>;

// One request and the redirects it follows, each hop on the same handles: configure the handle
// for the hop, run it, map a failure to our error, and decide whether there is a next hop.
class Exchange {
public:
  Exchange(Session& s, const Context& ctx, const HttpRequest& req)
      : s_(s), ctx_(ctx), req_(req), url_(req.url), method_(req.method), body_(req.body),
        deadline_(deadlineOf(ctx)), trace_(req.token) {}

  Outcome Run() {
    for (int hop = 0;; ++hop) {
      auto parts = target();
      if (!parts) return failed(std::move(parts).error());
      if (auto why = anchorsUnusable(*parts)) {
        return failed(TransportError{util::Errorf("{} \"{}\": {}", method_, url_, *why)});
      }
      if (parts->scheme == "https" && !lib().tlsError.empty()) {
        return failed(TransportError{Error(lib().tlsError), false, true});
      }

      HttpResponse resp;
      Transfer t;
      t.body = &resp.body;
      t.handle = s_.Easy();
      t.sockets = s_.Socks();
      char errbuf[CURL_ERROR_SIZE];
      errbuf[0] = '\0';

      HeaderList headers;
      if (auto st = configure(*parts, t, headers, errbuf); !st) {
        return fail(std::move(st).error());
      }
      if (tracing()) {
        trace_.Request(method_, url_, sent_, hasBody() ? std::string_view(**body_) : "");
        trace_.Flush();
      }
      const Clock::time_point start = Clock::now();
      bool cancelled = false;
      const CURLcode rc = perform(cancelled);
      t.noAltName = tNoAltName;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // The handle goes back to the pool: it must not keep pointers into this frame.
      if (auto st = detach(); !st) return fail(std::move(st).error());

      if (rc == CURLE_ABORTED_BY_CALLBACK && t.stale && !cancelled) {
        // Nothing was sent: the same hop again, on a new connection.
        if (tracing()) {
          trace_.Note("the kept connection was closing: sending on a new one");
          trace_.Flush();
        }
        fresh_ = true;
        --hop;
        continue;
      }
      fresh_ = false;

      long status = 0;
      (void)lib().easy_getinfo(s_.Easy(), CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
        const std::string detail = failureDetail(rc, t, errbuf, cancelled, took);
        if (tracing()) {
          if (status > 0) trace_.Response(status, t.head, resp.body.View(), took, method_, url_);
          trace_.Failure(
              fmt::format("{} {} failed after {} ms: {}", method_, url_, took.count(), detail));
          trace_.Flush();
        }
        return tl::unexpected(mapError(rc, status, t, detail, cancelled));
      }
      if (tracing()) {
        trace_.Response(status, t.head, resp.body.View(), took, method_, url_);
        if (t.truncated) {
          trace_.Note(fmt::format("the answer goes on past {} bytes: the rest was not read",
                                  kMaxBodyBytes));
        }
      }

      auto next = nextHop(status, *parts, hop);
      if (!next) return failed(std::move(next).error());
      trace_.Flush();
      if (!*next) {
        resp.status = static_cast<int>(status);
        resp.cut = t.truncated;
        return resp;
      }
      url_ = std::move(**next);
    }
  }

  /// Whether the handles may serve another request: false once an option was refused, which
  /// leaves the transfer handle half configured, or the multi handle failed.
  [[nodiscard]] bool Reusable() const { return reusable_; }

private:
  using Clock = Context::Clock;

  // The URL of this hop, split, if it is one we send to.
  tl::expected<UrlParts, TransportError> target() const {
    auto parts = parseUrl(url_);
    if (!parts) {
      return tl::unexpected(TransportError{util::Errorf("parse \"{}\": invalid URL", url_)});
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
      return tl::unexpected(
          TransportError{util::Errorf("unsupported protocol scheme \"{}\"", parts->scheme)});
    }
    return *parts;
  }

  bool hasBody() const { return body_ != nullptr && body_->has_value(); }

  Outcome failed(TransportError e) {
    if (tracing()) {
      trace_.Failure(e.error.Message());
      trace_.Flush();
    }
    return tl::unexpected(std::move(e));
  }

  Outcome fail(util::Error why) {
    reusable_ = false;
    return failed(TransportError{util::Wrapf(std::move(why), "{} \"{}\"", method_, url_)});
  }

  // Runs the configured transfer to its end, looking at the context between short waits, so
  // that a cancelled context or its deadline ends it within kPollSliceMs wherever it is: in the
  // name lookup, the connect, the handshake or the body.
  CURLcode perform(bool& cancelled) {
    if (lib().multi_add_handle(s_.Multi(), s_.Easy()) != CURLM_OK) {
      reusable_ = false;
      return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_OK;
    tNoAltName = false;
    for (bool done = false; !done;) {
      int running = 0;
      if (lib().multi_perform(s_.Multi(), &running) != CURLM_OK) {
        reusable_ = false;
        rc = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = lib().multi_info_read(s_.Multi(), &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == s_.Easy()) {
          rc = m->data.result;
          done = true;
        }
      }
      if (done) break;
      if (ctx_.Cancelled()) {
        cancelled = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      const int wait = static_cast<int>(std::clamp<int64_t>(left, 1, kPollSliceMs));
      if (lib().multi_poll(s_.Multi(), nullptr, 0, wait, nullptr) != CURLM_OK) {
        reusable_ = false;
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
    // Removing an unfinished transfer closes its connection; a name lookup under way is left to
    // end on its own (CURLOPT_QUICK_EXIT), not waited for.
    (void)lib().multi_remove_handle(s_.Multi(), s_.Easy());
    return rc;
  }

  // Why a trust anchor that the environment names cannot serve this hop (https only).
  std::optional<std::string> anchorsUnusable(const UrlParts& parts) const {
    if (parts.scheme != "https") return std::nullopt;
    const char* from = nullptr;
    const std::string file = envOr("SSL_CERT_FILE", "CURL_CA_BUNDLE", &from);
    if (!file.empty()) {
      if (auto why = unusableAnchor(from, file, false)) return why;
    }
    const std::string dir = envOr("SSL_CERT_DIR", nullptr);
    if (!dir.empty()) return unusableAnchor("SSL_CERT_DIR", dir, true);
    return std::nullopt;
  }

  util::Status configure(const UrlParts& parts, Transfer& t, HeaderList& headers, char* errbuf) {
    const std::string origin = parts.scheme + "://" + parts.host + ":" + parts.port;
    sent_.clear();
    // A line "Name:" with no value tells libcurl to leave that header out: nothing is sent.
    auto add = [&](const std::string& line) -> util::Status {
      MORV_TRY(headers.Append(line.c_str()));
      if (tracing() && !line.ends_with(':')) sent_.push_back(line);
      return util::Ok();
    };
    MORV_TRY(add("Accept: application/json"));
    if (!req_.token.empty() && !downgraded_ && origin == req_.tokenOrigin) {
      std::string auth = "Authorization: Bearer ";
      auth += req_.token;
      MORV_TRY(add(auth));
    }
    const bool withBody = hasBody();
    // libcurl would label an empty POST as a form; a request without a body has no type.
    MORV_TRY(add(withBody ? "Content-Type: application/json" : "Content-Type:"));
    MORV_TRY(add("Expect:"));

    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_URL), url_.c_str()));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PROTOCOLS_STR), "http,https"));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_FOLLOWLOCATION), 0L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_HTTPHEADER), headers.get()));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_USERAGENT), userAgent().c_str()));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_NOSIGNAL), 1L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_QUICK_EXIT), 1L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_ERRORBUFFER), errbuf));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_WRITEFUNCTION), onWrite));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_WRITEDATA), &t));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PREREQFUNCTION), onPrereq));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_FRESH_CONNECT), fresh_ ? 1L : 0L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_OPENSOCKETFUNCTION), onOpenSocket));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_OPENSOCKETDATA), s_.Socks()));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_CLOSESOCKETFUNCTION), onCloseSocket));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_CLOSESOCKETDATA), s_.Socks()));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PREREQDATA), &t));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_VERBOSE), tracing() ? 1L : 0L));
    if (tracing()) {
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_DEBUGFUNCTION), onDebug));
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_DEBUGDATA), &t));
    }
    // No compression is asked for: on the listings this program reads, a server's compressor
    // (brotli at its default quality above all) costs far more than the bytes it saves.
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_ACCEPT_ENCODING), nullptr));
    MORV_TRY(setProxy(parts));
    MORV_TRY(setTrust());

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_TIMEOUT_MS),
                    static_cast<long>(std::max<int64_t>(1, left.count()))));

    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_CUSTOMREQUEST), nullptr));
    if (method_ == "GET" && !withBody) return s_.Set(MORV_CURLOPT(CURLOPT_HTTPGET), 1L);
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_POST), 1L));
    if (withBody) {
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_POSTFIELDSIZE_LARGE),
                      static_cast<curl_off_t>((*body_)->size())));
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_POSTFIELDS), (*body_)->data()));
    } else {
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(0)));
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_POSTFIELDS), ""));
    }
    if (method_ != "POST") MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_CUSTOMREQUEST), method_.c_str()));
    return util::Ok();
  }

  // HTTPS_PROXY for https, HTTP_PROXY for http, either spelling (libcurl alone would read only
  // the lower-case http_proxy); NO_PROXY exempts hosts, and loopback never goes through a proxy.
  // The proxy's scheme says how it is spoken to: http://, https:// or socks5h:// and its kin.
  util::Status setProxy(const UrlParts& u) {
    const char* from = nullptr;
    std::string proxy = u.scheme == "https" ? envOr("HTTPS_PROXY", "https_proxy", &from)
                                            : envOr("HTTP_PROXY", "http_proxy", &from);
    std::string noProxy = envOr("NO_PROXY", "no_proxy");
    if (!noProxy.empty()) noProxy += ',';
    noProxy += "localhost,127.0.0.0/8,::1";
    if (!lib().tlsError.empty() && proxy.size() >= 8 &&
        util::EqualFold(proxy.substr(0, 8), "https://")) {
      return util::Error(lib().tlsError);
    }
    if (tracing() && !proxy.empty()) {
      trace_.Note(
          fmt::format("proxy {} (from {}), not for {}", withoutUserinfo(proxy), from, noProxy));
    }
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PROXY), proxy.c_str()));
    return s_.Set(MORV_CURLOPT(CURLOPT_NOPROXY), noProxy.c_str());
  }

  // The service (and an https proxy) is checked against the system's hashed certificate folder,
  // looked up lazily, which costs far less than parsing the whole bundle on every start; the
  // usual variables choose other anchors. TLS 1.2 at least, names and addresses checked.
  util::Status setTrust() {
    std::string file = envOr("SSL_CERT_FILE", "CURL_CA_BUNDLE");
    std::string dir = envOr("SSL_CERT_DIR", nullptr);
    const util::SystemTrust system = util::SystemTrustAnchors();
    // The system's own anchors serve when the environment names none: its certificate folder,
    // or (Windows) its certificate store.
    const bool native = system.nativeStore && file.empty() && dir.empty();
    if (dir.empty()) dir = system.caDirectory;
    const char* cafile = file.empty() ? nullptr : file.c_str();
    const char* capath = dir.empty() ? nullptr : dir.c_str();
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_CAINFO), cafile));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_CAPATH), capath));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PROXY_CAINFO), cafile));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PROXY_CAPATH), capath));
    if (native) {
      MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_SSL_OPTIONS), static_cast<long>(CURLSSLOPT_NATIVE_CA)));
      MORV_TRY(
          s_.Set(MORV_CURLOPT(CURLOPT_PROXY_SSL_OPTIONS), static_cast<long>(CURLSSLOPT_NATIVE_CA)));
    }
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_SSL_VERIFYPEER), 1L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_SSL_VERIFYHOST), 2L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PROXY_SSL_VERIFYPEER), 1L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PROXY_SSL_VERIFYHOST), 2L));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_SSL_CTX_FUNCTION),
                    lib().tlsError.empty() ? onSslContext : nullptr));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    return s_.Set(MORV_CURLOPT(CURLOPT_PROXY_SSLVERSION),
                  static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }

  util::Status detach() {
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_HTTPHEADER), nullptr));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_WRITEDATA), nullptr));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_PREREQDATA), nullptr));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_DEBUGDATA), nullptr));
    MORV_TRY(s_.Set(MORV_CURLOPT(CURLOPT_POSTFIELDS), nullptr));
    return s_.Set(MORV_CURLOPT(CURLOPT_ERRORBUFFER), nullptr);
  }

  // Why a transfer failed, as a phrase of ours.
  std::string failureDetail(CURLcode rc, const Transfer& t, const char* errbuf, bool cancelled,
                            std::chrono::milliseconds took) const {
    if (cancelled || ctx_.Cancelled()) return std::string(kContextCanceled);
    // libcurl's own second try, on a new connection, failed to connect: what matters is that
    // the first one, which may have reached the service, had its connection closed.
    if (t.resendRefused || rc == CURLE_GOT_NOTHING || (t.sendings > 0 && beforeSending(rc))) {
      return "the connection closed";
    }
    if (t.noAltName) {
      return "the certificate names no DNS name or IP address as a subject alternative name, "
             "and a host name in its common name alone is not accepted";
    }
    if (rc == CURLE_OUT_OF_MEMORY && errbuf[0] == '\0') {
      // What libcurl says, without a word more, of a response head beyond its limit.
      return "the response's headers are too long, or memory ran out";
    }
    std::string said = errbuf[0] != '\0' ? errbuf : lib().easy_strerror(rc);
    if (rc == CURLE_SSL_CONNECT_ERROR && said.find("protocol version") != std::string::npos) {
      // OpenSSL's words for a server that speaks no TLS version this program accepts.
      return fmt::format("the server offers no TLS version from 1.2 on ({})", said);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return fmt::format("request timed out after {} ms", took.count());
    }
    return lowerFirst(std::move(said));
  }

  TransportError mapError(CURLcode rc, long status, const Transfer& t, const std::string& detail,
                          bool cancelled) const {
    const bool stopped = cancelled || ctx_.Cancelled();
    const bool midBody = status > 0 && !stopped &&
                         (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                          rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_BAD_CONTENT_ENCODING);
    if (midBody) return TransportError{Error(detail), true};
    // Once libcurl was about to send a request that changes something, and no answer came, the
    // request may have reached the service: whether it had its effect cannot be known here.
    if (t.sendings > 0 && status == 0 && method_ != "GET" && method_ != "HEAD") {
      TransportError e{Error(detail)};
      e.outcomeUnknown = true;
      e.method = method_;
      e.url = url_;
      return e;
    }
    if (stopped) return TransportError{Error(detail)};
    return TransportError{util::Errorf("{} \"{}\": {}", method_, url_, detail)};
  }

  // The URL to go on to, or nothing when this response is the answer. A 301, 302 or 303 turns
  // any method but GET and HEAD into a GET without body; once a redirect went from https to
  // http the token is never sent again.
  tl::expected<std::optional<std::string>, TransportError> nextHop(long status,
                                                                   const UrlParts& parts, int hop) {
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) return std::nullopt;
    char* location = nullptr;
    (void)lib().easy_getinfo(s_.Easy(), CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return std::nullopt;
    if (hop + 1 > kMaxRedirects) {
      return tl::unexpected(TransportError{util::Errorf(
          "{} \"{}\": stopped after 10 redirects", method_, util::Excerpt(url_, kMaxQuotedURL))});
    }
    std::string next = location;
    auto nextParts = parseUrl(next);
    if (!nextParts || (nextParts->scheme != "http" && nextParts->scheme != "https")) {
      return tl::unexpected(TransportError{
          util::Errorf("{} \"{}\": refusing to follow a redirect to \"{}\"", method_,
                       util::Excerpt(url_, kMaxQuotedURL), util::Excerpt(next, kMaxQuotedURL))});
    }
    if (parts.scheme == "https" && nextParts->scheme == "http") downgraded_ = true;
    if ((status == 301 || status == 302 || status == 303) && method_ != "GET" &&
        method_ != "HEAD") {
      method_ = "GET";
      body_ = nullptr;
    }
    return next;
  }

  Session& s_;
  const Context& ctx_;
  const HttpRequest& req_;
  std::string url_;
  std::string method_;
  const std::optional<std::string>* body_;
  bool downgraded_ = false;
  bool reusable_ = true;
  bool fresh_ = false;  // the next hop goes on a new connection
  const Clock::time_point deadline_;
  Trace trace_;
  std::vector<std::string> sent_;  // this hop's header lines, for the trace

  // The limit of the whole exchange, redirects included; a context's own deadline ends it sooner.
  static Clock::time_point deadlineOf(const Context& ctx) {
    const Clock::time_point limit = Clock::now() + kRequestTimeout;
    if (const auto until = ctx.Deadline()) return std::min(limit, *until);
    return limit;
  }
};

// Counts the requests under way while it lives.
class InFlight {
public:
  InFlight() { gInFlight.fetch_add(1); }
  ~InFlight() { gInFlight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

class CurlTransport final : public Transport {
public:
  CurlTransport() = default;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Outcome Send(const Context& ctx, const HttpRequest& req) override {
    const InFlight counted;
    if (!libReady()) {
      if (tracing()) {
        Trace trace(req.token);
        trace.Failure(fmt::format("{} {}: {}", req.method, req.url, lib().error));
        trace.Flush();
      }
      return tl::unexpected(TransportError{Error(lib().error), false, true});
    }
    Session s = acquire();
    if (!s) return tl::unexpected(TransportError{Error("cannot start a transfer")});
    Exchange exchange(s, ctx, req);
    Outcome result = exchange.Run();
    if (exchange.Reusable()) release(std::move(s));
    return result;
  }

private:
  // Each worker (each request under way at once) has handles of its own, and so connections of
  // its own: one kept per origin.
  Session acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Session s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    Session s(lib().multi_init(), lib().easy_init());
    if (s) (void)lib().multi_setopt(s.Multi(), CURLMOPT_MAXCONNECTS, kKeptConnections);
    return s;
  }

  void release(Session s) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
  }

  std::mutex mu_;
  std::vector<Session> idle_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

std::string OriginOf(std::string_view url) {
  auto p = parseUrl(url);
  if (!p) return {};
  return p->scheme + "://" + p->host + ":" + p->port;
}

bool RequestInFlight() { return gInFlight.load() > 0; }

}  // namespace morv::client
