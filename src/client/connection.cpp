// Sockets and OpenSSL. Nothing else in the program sees either.
//
// OpenSSL is opened at run time, on the first https request, not linked: loading and relocating
// libcrypto costs more than the rest of the program's start, which commands that send no
// request, or send it over http, should not pay. It stays the system's shared library, so that
// its security updates reach this program without a rebuild.
#include "client/connection.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace morv::client {
namespace {

using Clock = Context::Clock;

// A wait is cut into slices this long, so that a cancelled context ends it soon after.
constexpr std::chrono::milliseconds kSlice{100};

NetError failure(std::string message) { return NetError{std::move(message)}; }

std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

// Waits until `fd` is ready for `events`, the bounds end or the context is cancelled.
NetResult<void> wait(int fd, short events, const Bounds& b) {
  for (;;) {
    if (b.ctx != nullptr && b.ctx->Cancelled()) {
      return tl::unexpected(NetError{std::string(kContextCanceled), false, true});
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(b.deadline - Clock::now());
    if (left.count() <= 0) return tl::unexpected(NetError{"no answer in time", true, false});
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n < 0 && errno != EINTR) return tl::unexpected(failure("poll: " + errnoText(errno)));
    if (n > 0) return {};
  }
}

// ---------------------------------------------------------------------------------------------
// TLS

// The functions of libssl and libcrypto this file calls, bound by name when first needed.
#define MORV_SSL_FUNCTIONS(X)                                                                      \
  X(OPENSSL_init_ssl)                                                                              \
  X(TLS_client_method)                                                                             \
  X(SSL_CTX_new)                                                                                   \
  X(SSL_CTX_free)                                                                                  \
  X(SSL_CTX_ctrl)                                                                                  \
  X(SSL_CTX_set_security_level)                                                                    \
  X(SSL_CTX_set_options)                                                                           \
  X(SSL_CTX_set_verify)                                                                            \
  X(SSL_CTX_load_verify_locations)                                                                 \
  X(SSL_new)                                                                                       \
  X(SSL_free)                                                                                      \
  X(SSL_set_bio)                                                                                   \
  X(SSL_set_hostflags)                                                                             \
  X(SSL_get0_param)                                                                                \
  X(SSL_set1_host)                                                                                 \
  X(SSL_ctrl)                                                                                      \
  X(SSL_connect)                                                                                   \
  X(SSL_get_error)                                                                                 \
  X(SSL_get_verify_result)                                                                         \
  X(SSL_write_ex)                                                                                  \
  X(SSL_read_ex)                                                                                   \
  X(SSL_peek_ex)                                                                                   \
  X(X509_VERIFY_PARAM_set1_ip_asc)                                                                 \
  X(X509_verify_cert_error_string)                                                                 \
  X(ERR_get_error)                                                                                 \
  X(ERR_clear_error)                                                                               \
  X(ERR_reason_error_string)                                                                       \
  X(BIO_get_new_index)                                                                             \
  X(BIO_meth_new)                                                                                  \
  X(BIO_meth_set_write)                                                                            \
  X(BIO_meth_set_read)                                                                             \
  X(BIO_meth_set_ctrl)                                                                             \
  X(BIO_meth_set_create)                                                                           \
  X(BIO_new)                                                                                       \
  X(BIO_set_data)                                                                                  \
  X(BIO_get_data)                                                                                  \
  X(BIO_set_init)                                                                                  \
  X(BIO_set_flags)                                                                                 \
  X(BIO_clear_flags)

constexpr const char* kSslLibrary = "libssl.so.3";

struct SslLib {
// `name` is a declarator here, where parentheses would break the declaration.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define MORV_SSL_POINTER(name) decltype(&::name) name = nullptr;
  MORV_SSL_FUNCTIONS(MORV_SSL_POINTER)
#undef MORV_SSL_POINTER
  std::string error;  // why loading failed; empty when every function is there
};

const SslLib& ssl() {
  static const SslLib loaded = [] {
    SslLib l;
    void* so = dlopen(kSslLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (so == nullptr) {
      const char* why = dlerror();
      l.error = fmt::format("cannot load OpenSSL ({}): {} — install OpenSSL's library (on Debian "
                            "and Ubuntu, the libssl3 package)",
                            kSslLibrary, why != nullptr ? why : "unknown error");
      return l;
    }
    // libcrypto's functions are found through libssl, which depends on it.
#define MORV_SSL_BIND(name)                                                                        \
  l.name = reinterpret_cast<decltype(&::name)>(dlsym(so, #name));                                  \
  if (l.name == nullptr && l.error.empty()) {                                                      \
    l.error =                                                                                      \
        fmt::format("the OpenSSL found ({}) lacks {} — install OpenSSL 3", kSslLibrary, #name);    \
  }
    MORV_SSL_FUNCTIONS(MORV_SSL_BIND)
#undef MORV_SSL_BIND
    return l;
  }();
  return loaded;
}

// Before each call into OpenSSL: a failure then reports only its own causes, not an earlier
// call's queued errors or errno.
void clearErrors() {
  ssl().ERR_clear_error();
  errno = 0;
}

// The reason of OpenSSL's oldest queued error, which is the one that started the failure.
std::string sslReason(std::string_view fallback) {
  const unsigned long e = ssl().ERR_get_error();
  ssl().ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ssl().ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", e);
}

// The socket as OpenSSL reads and writes it: like OpenSSL's own socket BIO, but writing with
// MSG_NOSIGNAL, so a peer that went away is an error of this write and not a SIGPIPE that ends
// the program.
int bioWrite(BIO* bio, const char* data, int size) {
  const int fd = *static_cast<const int*>(ssl().BIO_get_data(bio));
  ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    ssl().BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* into, int size) {
  const int fd = *static_cast<const int*>(ssl().BIO_get_data(bio));
  ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  const ssize_t n = ::recv(fd, into, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    ssl().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  }
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  ssl().BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        ssl().BIO_meth_new(ssl().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "morv socket");
    if (m == nullptr) return m;
    ssl().BIO_meth_set_write(m, bioWrite);
    ssl().BIO_meth_set_read(m, bioRead);
    ssl().BIO_meth_set_ctrl(m, bioCtrl);
    ssl().BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// The one TLS context of the process, made on the first https request. Certificates are checked
// against the hashed directory /etc/ssl/certs, looked up one issuer at a time, which costs far
// less than parsing a whole bundle on every start; SSL_CERT_FILE (or CURL_CA_BUNDLE) and
// SSL_CERT_DIR choose other anchors. The system's OpenSSL configuration file is not read: its
// only effect on a client is the floor set here (TLS 1.2, security level 2).
struct TlsContext {
  SSL_CTX* ctx = nullptr;
  std::string error;
  bool missingLibrary = false;
};

const TlsContext& tlsContext() {
  static const TlsContext made = [] {
    TlsContext t;
    if (!ssl().error.empty()) {
      t.error = ssl().error;
      t.missingLibrary = true;
      return t;
    }
    ssl().OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                               OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                           nullptr);
    if (socketMethod() == nullptr) {
      t.error = "cannot start TLS: " + sslReason("out of memory");
      return t;
    }
    SSL_CTX* ctx = ssl().SSL_CTX_new(ssl().TLS_client_method());
    if (ctx == nullptr) {
      t.error = "cannot start TLS: " + sslReason("out of memory");
      return t;
    }
    ssl().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    ssl().SSL_CTX_set_security_level(ctx, 2);
    ssl().SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    ssl().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const char* fileVar = nullptr;
    const std::string file = EnvOr("SSL_CERT_FILE", "CURL_CA_BUNDLE", &fileVar);
    std::string dir = EnvOr("SSL_CERT_DIR", nullptr);
    if (dir.empty()) dir = "/etc/ssl/certs";
    if (ssl().SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                            dir.c_str()) != 1) {
      t.error = fmt::format("cannot read the trusted certificates in {} (from {}): {}", file,
                            fileVar != nullptr ? fileVar : "SSL_CERT_DIR", sslReason("unreadable"));
      ssl().SSL_CTX_free(ctx);
      return t;
    }
    t.ctx = ctx;
    return t;
  }();
  return made;
}

bool isAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

struct Connection::Tls {
  SSL* conn = nullptr;
  ~Tls() { ssl().SSL_free(conn); }
  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
};

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  tls_.reset();
  ::close(fd_);
}

NetResult<std::unique_ptr<Connection>> Connection::Open(const std::string& host,
                                                        const std::string& port, const Bounds& b) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : lowerFirst(gai_strerror(rc));
    return tl::unexpected(failure(fmt::format("cannot resolve host {}: {}", host, why)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  std::string last = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    std::unique_ptr<Connection> c(new Connection(fd));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return c;
    if (errno != EINPROGRESS) {
      last = errnoText(errno);
      continue;
    }
    if (auto w = wait(fd, POLLOUT, b); !w) {
      if (w.error().timedOut || w.error().cancelled) return tl::unexpected(w.error());
      last = w.error().message;
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return c;
    last = errnoText(err);
  }
  return tl::unexpected(failure(fmt::format("cannot connect to {} port {}: {}", host, port, last)));
}

NetResult<void> Connection::StartTLS(const std::string& host, const Bounds& b) {
  const TlsContext& t = tlsContext();
  if (t.ctx == nullptr) return tl::unexpected(NetError{t.error, false, false, t.missingLibrary});
  auto tls = std::make_unique<Tls>();
  tls->conn = ssl().SSL_new(t.ctx);
  BIO* bio = tls->conn != nullptr ? ssl().BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) return tl::unexpected(failure("cannot start TLS: " + sslReason("no memory")));
  ssl().BIO_set_data(bio, &fd_);
  ssl().SSL_set_bio(tls->conn, bio, bio);
  ssl().SSL_set_hostflags(tls->conn, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isAddress(host)) {
    ssl().X509_VERIFY_PARAM_set1_ip_asc(ssl().SSL_get0_param(tls->conn), host.c_str());
  } else {
    ssl().SSL_set1_host(tls->conn, host.c_str());
    // SSL_set_tlsext_host_name, without the macro's C cast.
    ssl().SSL_ctrl(tls->conn, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(host.c_str()));
  }
  for (;;) {
    clearErrors();
    const int rc = ssl().SSL_connect(tls->conn);
    if (rc == 1) break;
    const int err = ssl().SSL_get_error(tls->conn, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      MORV_TRY_NET(wait(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, b));
      continue;
    }
    if (const long v = ssl().SSL_get_verify_result(tls->conn); v != X509_V_OK) {
      ssl().ERR_clear_error();
      return tl::unexpected(failure(fmt::format("the certificate of {} is not trusted: {}", host,
                                                ssl().X509_verify_cert_error_string(v))));
    }
    const std::string why = err == SSL_ERROR_SYSCALL && errno != 0
                                ? errnoText(errno)
                                : sslReason("the connection was closed during the handshake");
    return tl::unexpected(failure(fmt::format("TLS handshake with {} failed: {}", host, why)));
  }
  tls_ = std::move(tls);
  return {};
}

NetResult<void> Connection::WriteAll(std::string_view data, const Bounds& b) {
  while (!data.empty()) {
    if (tls_) {
      size_t n = 0;
      clearErrors();
      if (ssl().SSL_write_ex(tls_->conn, data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int err = ssl().SSL_get_error(tls_->conn, 0);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        MORV_TRY_NET(wait(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, b));
        continue;
      }
      return tl::unexpected(failure("send: " + (err == SSL_ERROR_SYSCALL && errno != 0
                                                    ? errnoText(errno)
                                                    : sslReason("connection closed"))));
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MORV_TRY_NET(wait(fd_, POLLOUT, b));
    } else if (errno != EINTR) {
      return tl::unexpected(failure("send: " + errnoText(errno)));
    }
  }
  return {};
}

NetResult<size_t> Connection::Read(char* into, size_t size, const Bounds& b) {
  for (;;) {
    if (tls_) {
      size_t n = 0;
      clearErrors();
      if (ssl().SSL_read_ex(tls_->conn, into, size, &n) == 1) return n;
      const int err = ssl().SSL_get_error(tls_->conn, 0);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        MORV_TRY_NET(wait(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, b));
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
      return tl::unexpected(failure(
          "recv: " + (err == SSL_ERROR_SYSCALL ? errnoText(errno) : sslReason("TLS error"))));
    }
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MORV_TRY_NET(wait(fd_, POLLIN, b));
    } else if (errno != EINTR) {
      return tl::unexpected(failure("recv: " + errnoText(errno)));
    }
  }
}

std::string EnvOr(const char* a, const char* b, const char** which) {
  for (const char* name : {a, b}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      if (which != nullptr) *which = name;
      return v;
    }
  }
  return {};
}

bool Connection::StillOpen() const {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 || !tls_) return false;
  // Under TLS the peer may have sent records that carry no data (a session ticket): read them,
  // and the connection is still good if no data and no close came with them.
  char byte = 0;
  size_t got = 0;
  clearErrors();
  if (ssl().SSL_peek_ex(tls_->conn, &byte, 1, &got) == 1) return false;
  const bool open = ssl().SSL_get_error(tls_->conn, 0) == SSL_ERROR_WANT_READ;
  ssl().ERR_clear_error();
  return open;
}

}  // namespace morv::client
