#pragma once

// One TCP connection, in the clear or under TLS, read and written against a deadline and a
// context that may be cancelled. Only connection.cpp sees the socket calls and OpenSSL.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.hpp"

namespace morv::client {

/// When a wait on the network gives up: at `deadline`, or as soon as `ctx` is cancelled.
struct Bounds {
  Context::Clock::time_point deadline;
  const Context* ctx = nullptr;
};

/// Why an operation on a connection failed. `timedOut` and `cancelled` tell the two ends of a
/// wait from a failure of the network or of TLS; `missingLibrary`, a machine without OpenSSL.
struct NetError {
  std::string message;
  bool timedOut = false;
  bool cancelled = false;
  bool missingLibrary = false;
};

template <class T>
using NetResult = tl::expected<T, NetError>;

/// Returns the error of a NetResult (or of any expected with the caller's error type) from the
/// function that got it.
#define MORV_TRY_NET(expr)                                                                         \
  do {                                                                                             \
    if (auto morv_try_net_result_ = (expr); !morv_try_net_result_) {                               \
      return tl::unexpected(std::move(morv_try_net_result_).error());                              \
    }                                                                                              \
  } while (false)

class Connection {
public:
  /// Connects to `host` (a name, an IPv4 address or an IPv6 address without brackets) on
  /// `port`, trying each address the name has in turn.
  static NetResult<std::unique_ptr<Connection>> Open(const std::string& host,
                                                     const std::string& port, const Bounds& b);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Starts TLS over the connection and checks the peer's certificate against the trusted
  /// anchors and `host` (its name or address, without brackets), which is also sent as the
  /// server name unless it is an address.
  NetResult<void> StartTLS(const std::string& host, const Bounds& b);

  NetResult<void> WriteAll(std::string_view data, const Bounds& b);
  /// Reads what is there, up to `size` bytes, waiting for at least one; 0 when the peer closed.
  NetResult<size_t> Read(char* into, size_t size, const Bounds& b);

  /// Whether an idle connection can carry another request: the peer has not closed it and has
  /// sent nothing unasked.
  [[nodiscard]] bool StillOpen() const;

private:
  struct Tls;
  explicit Connection(int fd);
  int fd_;
  std::unique_ptr<Tls> tls_;
};

/// The first of the variables `a` and `b` that is set and not empty; `which` learns its name.
std::string EnvOr(const char* a, const char* b, const char** which = nullptr);

}  // namespace morv::client
