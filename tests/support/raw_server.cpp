/*
 * Runs a TCP server on a background thread and offers blocking socket helpers. The constructor
 * binds a port and starts the accept loop, which lends each accepted socket to the handler and
 * closes it afterwards. The destructor and the loop share two atomics, the stop flag and the
 * current descriptor, through which a blocked handler is ended.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace morv::test {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("the raw test server cannot listen on 127.0.0.1");
  }
  // Port 0 was bound, so the kernel picked a free one and getsockname wrote it back into addr in
  // network byte order.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stop_ = true;
  // A handler waiting for a request on a connection the client keeps is woken by its end.
  if (const int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void RawServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit bounds how late the loop notices the stop flag when nobody connects; a bare
    // accept could block the join forever.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // The descriptor is published before the flag is tested, while the destructor sets the flag
    // before it reads the descriptor. Whatever the timing, at least one side sees the other, so no
    // handler starts unnoticed during a stop.
    current_ = fd;
    if (!stop_) handler_(fd);
    current_ = -1;
    ::close(fd);
  }
}

std::string RawServer::ReadHead(int fd) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return "";
    head += c;
  }
  return head;
}

void RawServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void RawServer::Relay(int a, int b, const std::function<void(std::string_view)>& fromA) {
  std::array<char, 16384> buf{};
  for (;;) {
    // Index 0 is `a`, so a piece read at i == 0 goes to `b` and the other way round. Ten seconds
    // without traffic end the relay too.
    std::array<pollfd, 2> p{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), 10'000) <= 0) return;
    for (size_t i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      const std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (i == 0 && fromA) fromA(piece);
      WriteAll(i == 0 ? b : a, piece);
    }
  }
}

int RawServer::Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace morv::test
