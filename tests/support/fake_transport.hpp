#pragma once

// A transport that answers from a table instead of the network, so that clients, lookups,
// commands and the planner can be tested in-process. Header-only: the unit tests use it without
// the end-to-end harness.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/transport.hpp"

namespace morv::test {

class FakeTransport final : public client::Transport {
public:
  /// The endpoint the clients under test are built with.
  static constexpr std::string_view kEndpoint = "http://fake.test";

  /// Answers `method path` (the path below /api/v1/, as sent) with `status` and `body`.
  void On(std::string method, std::string path, int status, std::string body) {
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}] = Answer{status, std::move(body), false};
  }
  /// Fails `method path` as an unreachable service would.
  void Unreachable(std::string method, std::string path) {
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}] = Answer{0, {}, true};
  }

  /// Every request so far, as "METHOD path" or "METHOD path body".
  [[nodiscard]] std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  tl::expected<client::HttpResponse, client::TransportError>
  Send(const client::Context&, const client::HttpRequest& req) override {
    std::string_view url = req.url;
    constexpr std::string_view kRoot = "/api/v1/";
    const std::string prefix = std::string(kEndpoint) + std::string(kRoot);
    std::string path(url.substr(url.rfind(prefix, 0) == 0 ? prefix.size() : 0));
    std::string line = std::string(req.method) + " " + path;
    if (req.body != nullptr && req.body->has_value()) line += " " + **req.body;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(line));
    auto it = routes_.find({std::string(req.method), path});
    if (it == routes_.end()) {
      client::HttpResponse r;
      r.status = 404;
      r.body.Assign(R"({"error":"no such route"})");
      return r;
    }
    if (it->second.unreachable) {
      return tl::unexpected(client::TransportError{util::Error("connection refused")});
    }
    client::HttpResponse r;
    r.status = it->second.status;
    r.body.Assign(it->second.body);
    return r;
  }

private:
  struct Answer {
    int status = 200;
    std::string body;
    bool unreachable = false;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Answer> routes_;
  std::vector<std::string> requests_;
};

}  // namespace morv::test
