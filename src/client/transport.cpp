// HTTP/1.1 over the connections of client/connection: requests, responses, redirects, proxies
// and the request trace.
#include "client/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/connection.hpp"
#include "client/http1.hpp"
#include "client/proxy.hpp"
#include "client/url.hpp"
#include "util/excerpt.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::client {
namespace {

constexpr int kMaxRedirects = 10;
// A redirect's target comes from the service: quoted in a message, it is cut to this length.
constexpr size_t kMaxQuotedURL = 200;
// Interim answers (1xx) passed over before the answer; more is a peer playing games.
constexpr int kMaxInterim = 8;

// MORVANE_DEBUG=api writes every exchange to standard error, for support, one prefixed line at
// a time: "> " what was sent, "< " what came back, "* " a note (the proxy), "! " a failure. The
// token never shows: an Authorization value reads "Bearer ***", and the token is masked wherever
// else it might turn up. Whatever came from outside is escaped for the terminal, and bodies are
// cut at kTraceBodyBytes. Standard output is never written, so --json and the agent server's
// protocol stay clean.
bool tracing() {
  static const bool on = [] {
    const char* v = std::getenv("MORVANE_DEBUG");
    return v != nullptr && std::string_view(v) == "api";
  }();
  return on;
}

constexpr size_t kTraceBodyBytes = 4096;
constexpr size_t kMinMaskedToken = 8;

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
  // The token, wherever it is, becomes "***". A token shorter than kMinMaskedToken is no real
  // one, and masking it would garble the trace (its only secret line, Authorization, is masked
  // by name).
  std::string masked(std::string_view text) const {
    std::string out(text);
    if (token_.size() < kMinMaskedToken) return out;
    for (size_t at = out.find(token_); at != std::string::npos; at = out.find(token_, at + 3)) {
      out.replace(at, token_.size(), "***");
    }
    return out;
  }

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
// Proxies

// Where a request goes through: straight to its host, or through an HTTP proxy (absolute URLs
// for http, a CONNECT tunnel for https).
struct Route {
  std::optional<Proxy> proxy;
  [[nodiscard]] std::string Key(const Url& target) const {
    return target.Origin() +
           (proxy ? " via " + proxy->url.Origin() + " " + proxy->authorization : "");
  }
};

// ---------------------------------------------------------------------------------------------
// Connections kept for the next request

class Pool {
public:
  std::unique_ptr<Connection> Take(const std::string& key) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->first == key) {
          c = std::move(it->second);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (c && !c->StillOpen()) c.reset();
    return c;
  }

  void Give(std::string key, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
    idle_.emplace_back(std::move(key), std::move(c));
  }

private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> idle_;
};

using Outcome = tl::expected<HttpResponse, TransportError>;

// How one hop ended when it did not give a response.
struct HopError {
  NetError net;
  int status = 0;  // of the response whose body was being read, if one came
};

// One request and the redirects it follows: build the hop's request, send it (over a kept
// connection when there is one), read the answer, and decide whether there is a next hop.
class Exchange {
public:
  Exchange(Pool& pool, const Context& ctx, const HttpRequest& req)
      : pool_(pool), ctx_(ctx), req_(req), url_(req.url), method_(req.method),
        body_(req.body), bounds_{deadlineOf(ctx), &ctx}, trace_(req.token) {}

  Outcome Run() {
    for (int hop = 0;; ++hop) {
      auto parts = target();
      if (!parts) return failed(std::move(parts).error());
      auto route = routeFor(*parts);
      if (!route) return failed(std::move(route).error());
      headers(*parts);
      if (tracing()) {
        trace_.Request(method_, url_, sent_, hasBody() ? std::string_view(**body_) : "");
        trace_.Flush();
      }

      HttpResponse resp;
      Head head;
      const Clock::time_point start = Clock::now();
      auto sent = send(*parts, *route, resp, head);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (!sent) {
        const std::string detail = failureDetail(sent.error().net, took);
        if (tracing()) {
          if (sent.error().status > 0) {
            trace_.Response(sent.error().status, head.lines, resp.body.View(), took, method_, url_);
          }
          trace_.Failure(
              fmt::format("{} {} failed after {} ms: {}", method_, url_, took.count(), detail));
          trace_.Flush();
        }
        return tl::unexpected(mapError(sent.error(), detail));
      }
      if (tracing())
        trace_.Response(head.status, head.lines, resp.body.View(), took, method_, url_);

      auto next = nextHop(head, *parts, hop);
      if (!next) return failed(std::move(next).error());
      trace_.Flush();
      if (!*next) {
        resp.status = head.status;
        return resp;
      }
      url_ = std::move(**next);
    }
  }

private:
  using Clock = Context::Clock;

  // The URL of this hop, split, if it is one we send to.
  tl::expected<Url, TransportError> target() const {
    auto parts = ParseUrl(url_);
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

  // The header lines of ours this hop sends (the trace shows them); Host, Content-Length and a
  // proxy's credentials are added when the request is written.
  void headers(const Url& parts) {
    sent_.clear();
    sent_.emplace_back("Accept: application/json");
    if (!req_.token.empty() && !downgraded_ && parts.Origin() == req_.tokenOrigin) {
      std::string auth = "Authorization: Bearer ";
      auth += req_.token;
      sent_.push_back(std::move(auth));
    }
    if (hasBody()) sent_.emplace_back("Content-Type: application/json");
  }

  // HTTPS_PROXY for https, HTTP_PROXY for http (either spelling), unless NO_PROXY exempts the
  // host. Loopback never goes through a proxy.
  tl::expected<Route, TransportError> routeFor(const Url& u) {
    const char* from = nullptr;
    const std::string proxy = u.scheme == "https" ? EnvOr("HTTPS_PROXY", "https_proxy", &from)
                                                  : EnvOr("HTTP_PROXY", "http_proxy", &from);
    if (proxy.empty()) return Route{};
    std::string noProxy = EnvOr("NO_PROXY", "no_proxy");
    if (!noProxy.empty()) noProxy += ',';
    noProxy += "localhost,127.0.0.0/8,::1";
    if (tracing()) {
      trace_.Note(
          fmt::format("proxy {} (from {}), not for {}", WithoutUserinfo(proxy), from, noProxy));
    }
    if (ExemptFromProxy(noProxy, u.Address())) return Route{};
    auto parsed = ParseProxy(proxy);
    if (!parsed) {
      return tl::unexpected(
          TransportError{util::Errorf("the proxy in {}: {}", from, parsed.error())});
    }
    return Route{std::move(*parsed)};
  }

  std::string requestHead(const Url& u, const Route& route) const {
    std::string out;
    out.reserve(256);
    out += method_;
    out += ' ';
    const bool absolute = route.proxy && u.scheme == "http";
    if (absolute) out += u.scheme + "://" + u.Authority();
    out += u.target;
    out += " HTTP/1.1\r\nHost: ";
    out += u.Authority();
    out += "\r\n";
    for (const std::string& h : sent_) {
      out += h;
      out += "\r\n";
    }
    if (absolute && !route.proxy->authorization.empty()) {
      out += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
    }
    if (hasBody()) {
      out += fmt::format("Content-Length: {}\r\n", (*body_)->size());
    } else if (method_ != "GET" && method_ != "HEAD") {
      out += "Content-Length: 0\r\n";
    }
    out += "\r\n";
    return out;
  }

  // The bytes of `c`, as a response reader takes them.
  Source::ReadFn reader(Connection& c) const {
    return [&c, this](char* into, size_t size) { return c.Read(into, size, bounds_); };
  }

  // A new connection for `u`: to the host, or to the proxy (through a tunnel for https).
  NetResult<std::unique_ptr<Connection>> open(const Url& u, const Route& route) {
    const Url& first = route.proxy ? route.proxy->url : u;
    auto c = Connection::Open(first.Address(), first.port, bounds_);
    if (!c) return c;
    if (route.proxy && u.scheme == "https") {
      std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", u.Authority());
      if (!route.proxy->authorization.empty())
        connect += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
      connect += "\r\n";
      MORV_TRY_NET((*c)->WriteAll(connect, bounds_));
      Source src(reader(**c));
      auto head = ReadHead(src);
      if (!head) return tl::unexpected(std::move(head).error().net);
      if (head->status / 100 != 2 || !src.Empty()) {
        return tl::unexpected(
            NetError{fmt::format("the proxy refused a tunnel to {}: {}", u.Authority(),
                                 util::Excerpt(head->lines.statusLine.substr(std::min<size_t>(
                                                   9, head->lines.statusLine.size())),
                                               kMaxQuotedURL))});
      }
    }
    if (u.scheme == "https") MORV_TRY_NET((*c)->StartTLS(u.Address(), bounds_));
    return c;
  }

  // Sends this hop's request and reads its answer. A kept connection that the service closed
  // meanwhile fails before a byte of the answer: the request is then sent once more on a new
  // one.
  tl::expected<void, HopError> send(const Url& u, const Route& route, HttpResponse& resp,
                                    Head& head) {
    const std::string key = route.Key(u);
    std::string request = requestHead(u, route);
    if (hasBody()) request += **body_;
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> c = attempt == 0 ? pool_.Take(key) : nullptr;
      const bool kept = c != nullptr;
      if (!c) {
        auto opened = open(u, route);
        if (!opened) return tl::unexpected(HopError{std::move(opened).error()});
        c = std::move(*opened);
      }
      if (auto w = c->WriteAll(request, bounds_); !w) {
        if (kept && !w.error().timedOut && !w.error().cancelled) continue;
        return tl::unexpected(HopError{std::move(w).error()});
      }
      Source src(reader(*c));
      auto got = ReadHead(src);
      // Interim answers (100 Continue and the like) are passed over, a few of them.
      for (int interim = 0; got && got->status < 200 && got->status != 101; ++interim) {
        if (interim == kMaxInterim) {
          got = tl::unexpected(ReadError{NetError{"too many interim answers"}});
          break;
        }
        got = ReadHead(src);
      }
      if (!got) {
        if (kept && got.error().nothingReceived) continue;
        return tl::unexpected(HopError{std::move(got).error().net});
      }
      head = std::move(*got);
      auto body = ReadBody(src, head, method_, resp.body);
      if (!body) return tl::unexpected(HopError{std::move(body).error(), head.status});
      const std::optional<std::string> conn = head.Header("Connection");
      const bool close = conn ? util::EqualFold(*conn, "close") : head.http10;
      const bool keepAlive = conn && util::EqualFold(*conn, "keep-alive");
      if (!body->truncated && !body->toClose && src.Empty() && !close &&
          (!head.http10 || keepAlive) && head.status != 101) {
        pool_.Give(key, std::move(c));
      }
      return {};
    }
  }

  // Why a hop failed, as a phrase of ours.
  std::string failureDetail(const NetError& e, std::chrono::milliseconds took) const {
    if (e.cancelled || ctx_.Cancelled()) return std::string(kContextCanceled);
    if (e.timedOut) return fmt::format("request timed out after {} ms", took.count());
    return e.message;
  }

  TransportError mapError(const HopError& e, const std::string& detail) const {
    if (e.net.cancelled || ctx_.Cancelled()) return TransportError{Error(detail)};
    if (e.net.missingLibrary) return TransportError{Error(detail), false, true};
    if (e.status > 0) return TransportError{Error(detail), true};
    return TransportError{util::Errorf("{} \"{}\": {}", method_, url_, detail)};
  }

  // The URL to go on to, or nothing when this response is the answer. A 301, 302 or 303 turns
  // any method but GET and HEAD into a GET without body; once a redirect went from https to
  // http the token is never sent again.
  tl::expected<std::optional<std::string>, TransportError> nextHop(const Head& head,
                                                                   const Url& parts, int hop) {
    const int status = head.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) return std::nullopt;
    const std::optional<std::string> location = head.Header("Location");
    if (!location) return std::nullopt;
    if (hop + 1 > kMaxRedirects) {
      return tl::unexpected(TransportError{util::Errorf(
          "{} \"{}\": stopped after 10 redirects", method_, util::Excerpt(url_, kMaxQuotedURL))});
    }
    std::optional<std::string> next = ResolveReference(parts, *location);
    std::optional<Url> nextParts = next ? ParseUrl(*next) : std::nullopt;
    if (!nextParts || (nextParts->scheme != "http" && nextParts->scheme != "https")) {
      return tl::unexpected(
          TransportError{util::Errorf("{} \"{}\": refusing to follow a redirect to \"{}\"", method_,
                                      util::Excerpt(url_, kMaxQuotedURL),
                                      util::Excerpt(next.value_or(*location), kMaxQuotedURL))});
    }
    if (parts.scheme == "https" && nextParts->scheme == "http") downgraded_ = true;
    if ((status == 301 || status == 302 || status == 303) && method_ != "GET" &&
        method_ != "HEAD") {
      method_ = "GET";
      body_ = nullptr;
    }
    return next;
  }

  Pool& pool_;
  const Context& ctx_;
  const HttpRequest& req_;
  std::string url_;
  std::string method_;
  const std::optional<std::string>* body_;
  bool downgraded_ = false;
  const Bounds bounds_;
  Trace trace_;
  std::vector<std::string> sent_;  // this hop's header lines of ours, for the trace

  // The limit of the whole exchange, redirects included; a context's own deadline ends it sooner.
  static Clock::time_point deadlineOf(const Context& ctx) {
    const Clock::time_point limit = Clock::now() + kRequestTimeout;
    if (const auto until = ctx.Deadline()) return std::min(limit, *until);
    return limit;
  }
};

class HttpTransport final : public Transport {
public:
  Outcome Send(const Context& ctx, const HttpRequest& req) override {
    Exchange exchange(pool_, ctx, req);
    return exchange.Run();
  }

private:
  Pool pool_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport> transport = std::make_shared<HttpTransport>();
  return transport;
}

std::string OriginOf(std::string_view url) {
  auto p = ParseUrl(url);
  if (!p) return {};
  return p->Origin();
}

}  // namespace morv::client
