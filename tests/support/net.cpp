/*
 * Plays the network peers that a client can meet: a port where connects hang, a SOCKS5 proxy, an
 * HTTP proxy and a TLS front run by socat. Both proxies add a session per connection, fill it in
 * as the handshake proceeds, then relay bytes to a local port. They connect by the target's port
 * alone; its host is only recorded. Handlers and Sessions() share the list under mu_, and
 * Sessions() returns a copy.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace morv::test {

namespace {

// Reads exactly `n` bytes onto `out`; false when the peer closes or is silent for ten seconds.
bool readExact(int fd, size_t n, std::string& out) {
  char c = 0;
  for (size_t i = 0; i < n; ++i) {
    // One byte at a time, so nothing past the `n` bytes is taken from the socket: what follows
    // belongs to the next message or to the relay. The ten seconds start again for each byte.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return false;
    out += c;
  }
  return true;
}

// One byte as a number, for the length fields of the SOCKS messages.
bool readByte(int fd, size_t& value) {
  std::string b;
  if (!readExact(fd, 1, b)) return false;
  // Through unsigned char, so that 0xff reads as 255 and not as a negative number turned into a
  // huge size.
  value = static_cast<unsigned char>(b[0]);
  return true;
}

// A connect to `addr` that is given `ms` to finish: 1 connected, 0 still pending, -1 refused.
int connectWithin(int fd, const sockaddr* addr, socklen_t len, int ms) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The socket is non-blocking, so a connect that cannot finish at once reports EINPROGRESS and is
  // waited for below.
  if (::connect(fd, addr, len) == 0) return 1;
  if (errno != EINPROGRESS) return -1;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, ms) == 0) return 0;
  // A failed connect also makes the socket writable; SO_ERROR tells the two apart.
  int err = 0;
  socklen_t errLen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
  return err == 0 ? 1 : -1;
}

}  // namespace

// Returns only the changes, to be laid over an environment. AddressSanitizer refuses to start when
// another library is loaded before it, hence the added option. Inherited options are kept: "a=1"
// becomes "a=1:verify_asan_link_order=0".
Env FakeResolverEnv() {
  Env base = BaseEnv();
  const auto asan = base.find("ASAN_OPTIONS");
  return {{"LD_PRELOAD", MORV_TEST_RESOLVER},
          {"ASAN_OPTIONS", (asan != base.end() && !asan->second.empty() ? asan->second + ":" : "") +
                               "verify_asan_link_order=0"}};
}

StalledListener::StalledListener(int family, int port) {
  // Large enough for either family; `len` carries the size that belongs to the one chosen.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  const std::string where =
      std::string(family == AF_INET6 ? "::1" : "127.0.0.1") + " port " + std::to_string(port);
  listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen on " + where + ": " + why);
  }
  // Read back from getsockname, because port 0 lets the system choose.
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  // A backlog of 0 still queues one finished connection; the next SYN finds the queue full.
  filler_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this connection though nobody accepts it. filler_ stays open until the
  // destructor, so the place in the queue stays taken.
  const bool filled = connectWithin(filler_, reinterpret_cast<sockaddr*>(&addr), len, 2000) == 1;
  const int probe = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Proves that the port really stalls: the probe must still be pending after 300 ms. A connect
  // that succeeds or is refused makes the constructor throw.
  const int probed = connectWithin(probe, reinterpret_cast<sockaddr*>(&addr), len, 300);
  ::close(probe);
  if (!filled || probed != 0) {
    ::close(filler_);
    ::close(listener_);
    throw std::runtime_error("a connect to a full accept queue on " + where +
                             (filled ? " does not hang here" : " could not fill it"));
  }
}

StalledListener::~StalledListener() {
  ::close(filler_);
  ::close(listener_);
}

SocksProxy::SocksProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)),
      server_(std::make_unique<RawServer>([this](int fd) { handle(fd); })) {}

std::vector<ProxySession> SocksProxy::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void SocksProxy::handle(int fd) {
  // An index, not a reference: another connection may grow the vector and move its elements.
  size_t index = 0;
  {
    std::lock_guard lock(mu_);
    index = sessions_.size();
    sessions_.emplace_back();
  }
  auto record = [&](auto&& change) {
    std::lock_guard lock(mu_);
    change(sessions_[index]);
  };
  std::string head;
  size_t count = 0;
  // The greeting is version 5, a count and that many method codes. The count is not kept in
  // `head`, so 05 02 00 02 leaves 05 00 02, and the search below starts at 1 to skip the version.
  if (!readExact(fd, 1, head) || head[0] != 5 || !readByte(fd, count) ||
      !readExact(fd, count, head)) {
    return;
  }
  // 0x00 is no authentication, 0x02 user name and password. A proxy with a user turns away a
  // client that offers only 0x00.
  const char want = user_.empty() ? 0x00 : 0x02;
  if (head.find(want, 1) == std::string::npos) {
    RawServer::WriteAll(fd, std::string("\x05\xff", 2));
    return;
  }
  RawServer::WriteAll(fd, std::string{'\x05', want});
  if (want == 0x02) {
    std::string auth;
    std::string user;
    std::string password;
    if (!readExact(fd, 1, auth) || !readByte(fd, count) || !readExact(fd, count, user) ||
        !readByte(fd, count) || !readExact(fd, count, password)) {
      return;
    }
    // Recorded before the check, so a rejected login can be seen in Sessions() too.
    record([&](ProxySession& s) {
      s.user = user;
      s.password = password;
    });
    const bool ok = user == user_ && password == password_;
    RawServer::WriteAll(fd, std::string{'\x01', ok ? '\x00' : '\x01'});
    if (!ok) return;
  }

  std::string request;
  // Version, command, a reserved byte and the address type, which decides how many bytes follow.
  if (!readExact(fd, 4, request)) return;
  std::string host;
  char text[INET6_ADDRSTRLEN] = {};
  std::string raw;
  switch (request[3]) {
  case 0x01:
    if (!readExact(fd, 4, raw)) return;
    host = ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
    break;
  case 0x03:
    // The name is kept as the client sent it, which shows that the client left resolving it to the
    // proxy.
    if (!readByte(fd, count) || !readExact(fd, count, host)) return;
    break;
  case 0x04:
    if (!readExact(fd, 16, raw)) return;
    // Brackets keep the address apart from the port added later, as in "[::1]:443".
    host = std::string("[") + ::inet_ntop(AF_INET6, raw.data(), text, sizeof text) + "]";
    break;
  default:
    return;
  }
  std::string portBytes;
  if (!readExact(fd, 2, portBytes)) return;
  // High byte first: 0x1f 0x90 is 31 * 256 + 144 = 8080.
  const int port =
      (static_cast<unsigned char>(portBytes[0]) << 8) | static_cast<unsigned char>(portBytes[1]);
  // Set before the command check and the connect, so refused attempts have a target as well.
  record([&](ProxySession& s) { s.target = host + ":" + std::to_string(port); });

  // The explicit length is needed because the zero bytes would end the string early. Failures
  // below replace the first two bytes and keep the other eight.
  const std::string reply = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (request[1] != 0x01) {  // only CONNECT
    RawServer::WriteAll(fd, std::string("\x05\x07", 2) + reply.substr(2));
    return;
  }
  const int service = RawServer::Connect(port);
  if (service < 0) {
    RawServer::WriteAll(fd, std::string("\x05\x05", 2) + reply.substr(2));
    return;
  }
  RawServer::WriteAll(fd, reply);
  RawServer::Relay(fd, service, [&](std::string_view piece) {
    record([&](ProxySession& s) { s.sent.append(piece); });
  });
  ::close(service);
}

HttpProxy::HttpProxy() : server_(std::make_unique<RawServer>([this](int fd) { handle(fd); })) {}

std::vector<ProxySession> HttpProxy::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void HttpProxy::handle(int fd) {
  const std::string head = RawServer::ReadHead(fd);
  size_t index = 0;
  {
    std::lock_guard lock(mu_);
    index = sessions_.size();
    sessions_.emplace_back();
    // The head is stored before it is parsed, so a malformed request leaves a session too.
    sessions_.back().request = head;
  }
  auto record = [&](auto&& change) {
    std::lock_guard lock(mu_);
    change(sessions_[index]);
  };
  const size_t methodEnd = head.find(' ');
  // With no space at all, methodEnd + 1 wraps to 0 and this search is still valid; the next line
  // then returns.
  const size_t targetEnd = head.find(' ', methodEnd + 1);
  if (methodEnd == std::string::npos || targetEnd == std::string::npos) return;
  const std::string method = head.substr(0, methodEnd);
  std::string target = head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  std::string rest;  // what goes to the service before the relay
  if (method == "CONNECT") {
    rest = "";
  } else if (target.starts_with("http://")) {
    const size_t pathAt = target.find('/', 7);
    const std::string path = pathAt == std::string::npos ? "/" : target.substr(pathAt);
    target = target.substr(7, pathAt == std::string::npos ? std::string::npos : pathAt - 7);
    rest = method + " " + path + head.substr(targetEnd);
  } else {
    RawServer::WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  record([&](ProxySession& s) { s.target = target; });
  const size_t colon = target.rfind(':');
  const int port = colon == std::string::npos ? 80 : std::atoi(target.c_str() + colon + 1);
  const int service = RawServer::Connect(port);
  if (service < 0) {
    RawServer::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // A CONNECT client waits for this answer before it uses the tunnel. Otherwise the rewritten head
  // goes straight to the service, so it is in `request` in its original form and not in `sent`.
  if (method == "CONNECT") {
    RawServer::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    RawServer::WriteAll(service, rest);
  }
  RawServer::Relay(fd, service, [&](std::string_view piece) {
    record([&](ProxySession& s) { s.sent.append(piece); });
  });
  ::close(service);
}

TlsFront::TlsFront(int plainPort, const std::filesystem::path& cert,
                   const std::filesystem::path& key) {
  // Port 0 lets the system choose, and the two -d options make socat log the address it listens
  // on, which is where the port is read from.
  socat_ = std::make_unique<Child>(
      std::vector<std::string>{"socat", "-d", "-d",
                               "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                   cert.string() + ",key=" + key.string(),
                               "TCP:127.0.0.1:" + std::to_string(plainPort)},
      BaseEnv());
  const std::string marker = "listening on AF=2 127.0.0.1:";
  if (!socat_->WaitForErr(marker)) {
    throw std::runtime_error("socat did not start listening: " + socat_->Err());
  }
  std::string err = socat_->Err();
  const size_t at = err.find(marker) + marker.size();
  // The log may arrive in pieces. Waiting for the end of the line, for at most 100 * 20 ms = 2 s,
  // avoids reading only the first digits of the port.
  for (int i = 0; i < 100 && err.find('\n', at) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    err = socat_->Err();
  }
  port_ = std::atoi(err.c_str() + at);
  // atoi gives 0 when no digits follow the marker.
  if (port_ <= 0) throw std::runtime_error("socat's port is not in: " + err);
}

}  // namespace morv::test
