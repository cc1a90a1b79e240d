#pragma once

// A TCP server on 127.0.0.1 whose every connection is handled by the test's own function: for
// answers the local service never gives (odd framing, a proxy, a peer that hangs up).

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace morv::test {

class RawServer {
public:
  /// Called for each accepted connection, one at a time, with its socket; the socket is closed
  /// when the function returns.
  using Handler = std::function<void(int fd)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Connections() const { return connections_.load(); }

  /// Reads up to and including the blank line that ends a request's head; "" when the peer
  /// closed first. Reads a byte at a time, so that nothing after the head is taken.
  static std::string ReadHead(int fd);
  static void WriteAll(int fd, std::string_view data);
  /// Copies bytes both ways between `a` and `b` until either side closes; `fromA`, when set,
  /// sees every piece read from `a` before it is passed on.
  static void Relay(int a, int b, const std::function<void(std::string_view)>& fromA = {});
  /// A connection to 127.0.0.1:`port`, or -1.
  static int Connect(int port);

private:
  void serve();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> current_{-1};  // the connection being handled, shut down to stop
  std::thread thread_;
};

}  // namespace morv::test
