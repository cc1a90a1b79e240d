#pragma once

// A server in front of the local service that passes every request on and its answer back,
// except that chosen requests are passed on and then their answer is lost: the connection is
// closed (a FIN, or a reset) instead. What a client does when a request may have taken effect
// but no answer came.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_server.hpp"

namespace morv::test {

class LossyRelay {
public:
  enum class Close { Fin, Reset };
  /// Whether the answer to a request (method, path as on the request line) is lost.
  using Lose = std::function<bool(const std::string& method, const std::string& path)>;

  /// Relays to 127.0.0.1:`servicePort`; the connection is kept between requests, as the
  /// service keeps it.
  LossyRelay(int servicePort, Lose lose, Close how);

  [[nodiscard]] std::string Url() const { return server_.Url(); }
  /// "METHOD path" of every request received, in order.
  [[nodiscard]] std::vector<std::string> Received();
  [[nodiscard]] int Connections() const { return server_.Connections(); }

private:
  void serve(int fd);

  int servicePort_;
  Lose lose_;
  Close how_;
  std::mutex mu_;
  std::vector<std::string> received_;
  RawServer server_;  // last: its thread starts once everything above is ready
};

}  // namespace morv::test
