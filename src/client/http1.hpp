#pragma once

// Reading HTTP/1.x responses: the head, and the body in whichever framing it came, bounded in
// size. The bytes come from a function, so a connection and a test's text read alike.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.hpp"
#include "util/json.hpp"

namespace morv::client {

/// A response's status line and header lines, as they came (folded lines joined).
struct ResponseHead {
  std::string statusLine;            // "HTTP/1.1 200 OK"
  std::vector<std::string> headers;  // "Name: value", in order
};

struct Head {
  int status = 0;
  bool http10 = false;
  ResponseHead lines;
  /// The value of the first header named `name` (in any case), trimmed.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

/// Why reading failed, and whether anything had come before.
struct ReadError {
  NetError net;
  bool nothingReceived = false;  // the peer closed before a byte of the response
};

/// Limits of a response: its head, and a line of a chunked body.
inline constexpr size_t kMaxHeadBytes = 256u << 10;
inline constexpr size_t kMaxChunkLine = 4096;

/// The bytes of one connection, read a chunk at a time and handed out as the parser asks.
class Source {
public:
  /// Reads up to `size` bytes into `into`, waiting for at least one; 0 when the peer closed.
  using ReadFn = std::function<NetResult<size_t>(char* into, size_t size)>;

  explicit Source(ReadFn read);

  [[nodiscard]] std::string_view Available() const { return {buf_.data() + begin_, end_ - begin_}; }
  void Consume(size_t n) { begin_ += n; }
  [[nodiscard]] bool Empty() const { return begin_ == end_; }
  [[nodiscard]] bool Received() const { return received_; }
  /// Reads more, keeping what is unread; false when the peer closed.
  NetResult<bool> Fill();

private:
  ReadFn read_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool received_ = false;
};

/// Reads a status line and the headers after it, up to the blank line.
tl::expected<Head, ReadError> ReadHead(Source& src);

/// How a body ended: complete, or cut at kMaxBodyBytes (the rest left unread); `toClose` when
/// it ran to the end of the connection.
struct BodyRead {
  bool truncated = false;
  bool toClose = false;
};

/// Reads the body of the response with `head` to a request with `method` into `body`: none
/// (HEAD, 1xx, 204, 304), chunked, of a Content-Length, or up to the end of the connection.
NetResult<BodyRead> ReadBody(Source& src, const Head& head, std::string_view method,
                             util::json::Buffer& body);

}  // namespace morv::client
