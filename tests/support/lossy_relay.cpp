/*
 * Takes requests off a client connection one at a time, replays each to the service through a new
 * httplib client, then writes the answer back or ends the connection without it. One run of serve
 * handles one connection and loops until no further head arrives, an answer is lost or the service
 * gives none. The list of requests is shared with the test's thread, under mu_.
 */
#include "support/lossy_relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <sstream>

#include <httplib.h>

#include <fmt/format.h>

namespace morv::test {
namespace {

// The body that follows a request head, by its Content-Length; "" when it has none.
std::string readBody(int fd, const std::string& head) {
  size_t length = 0;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // 15 is the length of "content-length:". strtoul skips the space and stops at the '\r', so
    // "Content-Length: 12\r" gives 12.
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  std::string body(length, '\0');
  for (size_t got = 0; got < length;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole body.
    if (::poll(&p, 1, 10'000) <= 0) return {};
    const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return body;
}

}  // namespace

LossyRelay::LossyRelay(int servicePort, Lose lose, Close how)
    : servicePort_(servicePort), lose_(std::move(lose)), how_(how),
      server_([this](int fd) { serve(fd); }) {}

std::vector<std::string> LossyRelay::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

void LossyRelay::serve(int fd) {
  for (;;) {
    // readBody continues on the same socket, so ReadHead must leave the body's bytes unread.
    const std::string head = RawServer::ReadHead(fd);
    if (head.empty()) return;
    httplib::Request req;
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    std::istringstream words(requestLine);
    words >> req.method >> req.path;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // httplib writes its own Host and Content-Length for the new connection.
      if (strcasecmp(name.c_str(), "host") == 0 || strcasecmp(name.c_str(), "content-length") == 0)
        continue;
      req.headers.emplace(std::move(name), std::move(value));
    }
    req.body = readBody(fd, head);
    {
      // Recorded before forwarding, so requests whose answer is lost are listed too.
      std::lock_guard lock(mu_);
      received_.push_back(req.method + " " + req.path);
    }

    httplib::Client service("127.0.0.1", servicePort_);
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    // Sent before lose_ is asked: the service has already acted when the answer is dropped.
    const bool answered = service.send(req, res, err);
    if (lose_(req.method, req.path)) {
      if (how_ == Close::Reset) {
        // Lingering for zero seconds makes the close send a reset instead of a FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
      return;
    }
    if (!answered) return;
    std::string out = fmt::format("HTTP/1.1 {} Relayed\r\n", res.status);
    for (const auto& [name, value] : res.headers) {
      // These describe the service's connection and framing. httplib has already joined any
      // chunks, so the length is counted afresh below.
      if (strcasecmp(name.c_str(), "content-length") == 0 ||
          strcasecmp(name.c_str(), "connection") == 0 ||
          strcasecmp(name.c_str(), "keep-alive") == 0 ||
          strcasecmp(name.c_str(), "transfer-encoding") == 0)
        continue;
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out += fmt::format("Content-Length: {}\r\n\r\n", res.body.size());
    out += res.body;
    RawServer::WriteAll(fd, out);
  }
}

}  // namespace morv::test
