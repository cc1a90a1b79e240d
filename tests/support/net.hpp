#pragma once

// Loopback stand-ins for what a real network does to a client: lookups and connects that never
// finish, SOCKS5 and HTTP proxies that record what they were asked, and TLS in front of a port.

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/raw_server.hpp"

namespace morv::test {

/// The variables that load the tests' name resolver (tests/support/preload) into a child:
/// LD_PRELOAD, and ASAN_OPTIONS (BaseEnv's, if any, plus verify_asan_link_order=0, which an
/// instrumented morv needs to accept a library loaded before the sanitizer's runtime). Under it
/// names ending in .hang.test never resolve, .race.test gives ::1 then 127.0.0.1, .loop.test
/// gives 127.0.0.1, and other .test names do not exist.
Env FakeResolverEnv();

/// A listener on 127.0.0.1 or ::1 whose accept queue is full: it never accepts, and one
/// connection made by the constructor fills its queue, so the SYN of any further connect is
/// dropped and that connect hangs. Throws std::runtime_error when it cannot listen (e.g. on a
/// `port` in use) or when a further connect does not hang on this machine.
class StalledListener {
public:
  explicit StalledListener(int family = AF_INET, int port = 0);
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  [[nodiscard]] int Port() const { return port_; }

private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

/// What one proxy connection carried.
struct ProxySession {
  std::string target;   // "host:port" as the client named it (a SOCKS IP address in brackets
                        // or dotted form when the client resolved the name itself)
  std::string request;  // an HTTP proxy's request head, as received
  std::string user;     // SOCKS user name and password, when the client sent any
  std::string password;
  std::string sent;  // every byte the client sent after the proxy's handshake, as relayed
};

/// A SOCKS5 proxy on 127.0.0.1 that takes CONNECT for any address and relays it to
/// 127.0.0.1 at the requested port. With a `user`, it asks for username/password
/// authentication and refuses any other pair; without, it takes the no-authentication method.
class SocksProxy {
public:
  explicit SocksProxy(std::string user = {}, std::string password = {});

  [[nodiscard]] int Port() const { return server_->Port(); }
  /// The sessions so far, in order; a session's `sent` grows while it runs.
  [[nodiscard]] std::vector<ProxySession> Sessions() const;

private:
  void handle(int fd);

  std::string user_;
  std::string password_;
  mutable std::mutex mu_;
  std::vector<ProxySession> sessions_;
  std::unique_ptr<RawServer> server_;  // last: its thread stops before the rest goes
};

/// An HTTP proxy on 127.0.0.1: CONNECT host:port opens a tunnel to 127.0.0.1:port; a request
/// in absolute form (`GET http://host:port/path`) is passed to 127.0.0.1:port in origin form,
/// with the connection relayed from then on.
class HttpProxy {
public:
  HttpProxy();

  [[nodiscard]] int Port() const { return server_->Port(); }
  [[nodiscard]] std::vector<ProxySession> Sessions() const;

private:
  void handle(int fd);

  mutable std::mutex mu_;
  std::vector<ProxySession> sessions_;
  std::unique_ptr<RawServer> server_;
};

/// TLS in front of a plain port of 127.0.0.1, by socat (OPENSSL-LISTEN, a process per
/// connection), with the certificate and key given. Throws std::runtime_error when socat cannot
/// be started or does not say where it listens.
class TlsFront {
public:
  TlsFront(int plainPort, const std::filesystem::path& cert, const std::filesystem::path& key);

  [[nodiscard]] int Port() const { return port_; }

private:
  std::unique_ptr<Child> socat_;
  int port_ = 0;
};

}  // namespace morv::test
