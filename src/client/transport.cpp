// The libcurl adapter. Nothing else in the program sees libcurl.
#include "client/transport.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/excerpt.hpp"

namespace morv::client {
namespace {

// libcurl is loaded on first use, not at start-up: it pulls in dozens of shared libraries
// (TLS, compression, IDN, ...), and linking them costs more than the rest of the program's
// start-up together, which commands that send no request (help, version) should not pay.
struct CurlLib {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  std::string error;  // why loading failed; empty when every symbol is there
};

template <class F>
void bindSymbol(void* so, const char* name, F& fn, std::string& error) {
  void* sym = so != nullptr ? dlsym(so, name) : nullptr;
  if (sym == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  fn = reinterpret_cast<F>(sym);
}

const CurlLib& lib() {
  static const CurlLib loaded = [] {
    CurlLib l{};
    void* so = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) {
      const char* why = dlerror();
      l.error = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
    }
    bindSymbol(so, "curl_global_init", l.global_init, l.error);
    bindSymbol(so, "curl_easy_init", l.easy_init, l.error);
    bindSymbol(so, "curl_easy_cleanup", l.easy_cleanup, l.error);
    bindSymbol(so, "curl_easy_setopt", l.easy_setopt, l.error);
    bindSymbol(so, "curl_easy_perform", l.easy_perform, l.error);
    bindSymbol(so, "curl_easy_getinfo", l.easy_getinfo, l.error);
    bindSymbol(so, "curl_easy_strerror", l.easy_strerror, l.error);
    bindSymbol(so, "curl_slist_append", l.slist_append, l.error);
    bindSymbol(so, "curl_slist_free_all", l.slist_free_all, l.error);
    bindSymbol(so, "curl_url", l.url, l.error);
    bindSymbol(so, "curl_url_cleanup", l.url_cleanup, l.error);
    bindSymbol(so, "curl_url_set", l.url_set, l.error);
    bindSymbol(so, "curl_url_get", l.url_get, l.error);
    bindSymbol(so, "curl_free", l.free, l.error);
    return l;
  }();
  return loaded;
}

bool libReady() { return lib().error.empty(); }

constexpr int kMaxRedirects = 10;
// A redirect's target comes from the service: quoted in a message, it is cut to this length.
constexpr size_t kMaxQuotedURL = 200;

std::string envOr(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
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
      lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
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

// libcurl's own messages start with a capital; ours are lower-case phrases.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !std::isupper(s[1]))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct Transfer {
  const Context* ctx = nullptr;
  util::json::Buffer* body = nullptr;
  CURL* handle = nullptr;
  bool reserved = false;
  bool truncated = false;
  bool cancelled = false;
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

class CurlTransport final : public Transport {
public:
  CurlTransport() {
    // TLS initialises itself on first use, so plain-http commands never pay for it.
    if (libReady()) lib().global_init(CURL_GLOBAL_NOTHING);
  }
  ~CurlTransport() override {
    for (CURL* h : idle_) lib().easy_cleanup(h);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  tl::expected<HttpResponse, TransportError> Send(const Context& ctx,
                                                  const HttpRequest& req) override {
    if (!libReady()) return tl::unexpected(TransportError{Error(lib().error)});
    CURL* h = acquire();
    if (h == nullptr) return tl::unexpected(TransportError{Error("cannot start a transfer")});
    auto result = send(h, ctx, req);
    release(h);
    return result;
  }

private:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return lib().easy_init();
  }

  void release(CURL* h) {
    std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

  static void setProxy(CURL* h, const UrlParts& u) {
    std::string proxy = u.scheme == "https" ? envOr("HTTPS_PROXY", "https_proxy")
                                            : envOr("HTTP_PROXY", "http_proxy");
    // Loopback is never sent through a proxy.
    std::string noProxy = envOr("NO_PROXY", "no_proxy");
    if (!noProxy.empty()) noProxy += ',';
    noProxy += "localhost,127.0.0.0/8,::1";
    lib().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    lib().easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  }

  static void setTrust(CURL* h) {
    // The hashed certificate directory is looked up lazily, which costs far less than parsing
    // the whole bundle on every start. The usual variables still choose other anchors.
    std::string file = envOr("SSL_CERT_FILE", "CURL_CA_BUNDLE");
    std::string dir = envOr("SSL_CERT_DIR", nullptr);
    if (dir.empty()) dir = "/etc/ssl/certs";
    lib().easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
    lib().easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }

  tl::expected<HttpResponse, TransportError> send(CURL* h, const Context& ctx,
                                                  const HttpRequest& req) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + kRequestTimeout;
    if (const auto until = ctx.Deadline()) deadline = std::min(deadline, *until);

    std::string url(req.url);
    std::string method(req.method);
    const std::optional<std::string>* body = req.body;
    bool downgraded = false;
    char errbuf[CURL_ERROR_SIZE];

    for (int hop = 0;; ++hop) {
      auto parts = parseUrl(url);
      if (!parts) {
        return tl::unexpected(TransportError{util::Errorf("parse \"{}\": invalid URL", url)});
      }
      if (parts->scheme != "http" && parts->scheme != "https") {
        return tl::unexpected(
            TransportError{util::Errorf("unsupported protocol scheme \"{}\"", parts->scheme)});
      }
      const std::string origin = parts->scheme + "://" + parts->host + ":" + parts->port;

      HttpResponse resp;
      Transfer t;
      t.ctx = &ctx;
      t.body = &resp.body;
      t.handle = h;
      errbuf[0] = '\0';

      curl_slist* headers = nullptr;
      headers = lib().slist_append(headers, "Accept: application/json");
      std::string auth;
      if (!req.token.empty() && !downgraded && origin == req.tokenOrigin) {
        auth = "Authorization: Bearer ";
        auth += req.token;
        headers = lib().slist_append(headers, auth.c_str());
      }
      const bool hasBody = body != nullptr && body->has_value();
      // libcurl would label an empty POST as a form; a request without a body has no type.
      headers =
          lib().slist_append(headers, hasBody ? "Content-Type: application/json" : "Content-Type:");
      headers = lib().slist_append(headers, "Expect:");

      lib().easy_setopt(h, CURLOPT_URL, url.c_str());
      lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
      lib().easy_setopt(h, CURLOPT_WRITEDATA, &t);
      lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      lib().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
      // No compression is asked for: on the listings this program reads, a server's compressor
      // (brotli at its default quality above all) costs far more than the bytes it saves.
      lib().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
      setProxy(h, *parts);
      setTrust(h);

      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      lib().easy_setopt(h, CURLOPT_TIMEOUT_MS,
                        static_cast<long>(std::max<int64_t>(1, left.count())));

      lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      if (method == "GET" && !hasBody) {
        lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
      } else {
        lib().easy_setopt(h, CURLOPT_POST, 1L);
        if (hasBody) {
          lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>((*body)->size()));
          lib().easy_setopt(h, CURLOPT_POSTFIELDS, (*body)->data());
        } else {
          lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
          lib().easy_setopt(h, CURLOPT_POSTFIELDS, "");
        }
        if (method != "POST") lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }

      const CURLcode rc = lib().easy_perform(h);
      lib().slist_free_all(headers);
      lib().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      lib().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

      long status = 0;
      lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

      if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
        if (t.cancelled || ctx.Cancelled()) {
          return tl::unexpected(TransportError{Error(std::string(kContextCanceled))});
        }
        std::string detail = errbuf[0] != '\0' ? errbuf : lib().easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) {
          detail = "request timed out (" + detail + ")";
        }
        const bool midBody =
            status > 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                           rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_BAD_CONTENT_ENCODING);
        if (midBody) return tl::unexpected(TransportError{Error(lowerFirst(detail)), true});
        return tl::unexpected(
            TransportError{util::Errorf("{} \"{}\": {}", method, url, lowerFirst(detail))});
      }

      const bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      char* location = nullptr;
      if (redirect) lib().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (!redirect || location == nullptr) {
        resp.status = static_cast<int>(status);
        return resp;
      }
      if (hop + 1 > kMaxRedirects) {
        return tl::unexpected(TransportError{util::Errorf(
            "{} \"{}\": stopped after 10 redirects", method, util::Excerpt(url, kMaxQuotedURL))});
      }
      std::string next = location;
      auto nextParts = parseUrl(next);
      if (!nextParts || (nextParts->scheme != "http" && nextParts->scheme != "https")) {
        return tl::unexpected(TransportError{
            util::Errorf("{} \"{}\": refusing to follow a redirect to \"{}\"", method,
                         util::Excerpt(url, kMaxQuotedURL), util::Excerpt(next, kMaxQuotedURL))});
      }
      if (parts->scheme == "https" && nextParts->scheme == "http") downgraded = true;
      if ((status == 301 || status == 302 || status == 303) && method != "GET" &&
          method != "HEAD") {
        method = "GET";
        body = nullptr;
      }
      url = std::move(next);
    }
  }

  std::mutex mu_;
  std::vector<CURL*> idle_;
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

}  // namespace morv::client
