/*
 * Turns the bytes of a connection into a response head and a body of bounded size. A Source
 * buffers what its read function delivers. ReadHead must run first, because it consumes exactly
 * the head and so leaves the Source at the first body byte; ReadBody then picks the framing from
 * that head and lets a BodyReader copy the body out. Views from Available point into the Source's
 * buffer: Consume leaves them valid, but Fill moves or reallocates the bytes, so nothing may hold
 * a view across a Fill.
 */
#include "client/http1.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/unicode.hpp"

namespace morv::client {
namespace {

// What is read from the network at a time.
constexpr size_t kReadChunk = 64u << 10;

}  // namespace

tl::expected<Head, ReadError> ReadHead(Source& src) {
  size_t scanned = 0;
  for (;;) {
    const std::string_view have = src.Available();
    // The blank line can be split between reads, so the search steps back three bytes: after 10
    // bytes ending in "\r\n\r" it resumes at 7. Starting there rather than at 0 keeps small reads
    // from rescanning the whole head.
    const size_t end = have.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end != std::string_view::npos && end + 4 <= kMaxHeadBytes) {
      Head head;
      std::string_view text = have.substr(0, end);
      if (text.empty()) {
        return tl::unexpected(ReadError{NetError{"not an HTTP response: \"\""}});
      }
      bool first = true;
      while (!text.empty()) {
        const size_t nl = text.find("\r\n");
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 2);
        if (first) {
          first = false;
          head.lines.statusLine = line;
          int status = 0;
          // The shortest line accepted is 12 characters, "HTTP/1.1 200", with the status at 9 to
          // 11. The check at 12 refuses "2000", and the lower bound refuses "-12", which
          // from_chars reads as a number.
          if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
              std::from_chars(line.data() + 9, line.data() + 12, status).ptr != line.data() + 12 ||
              status < 100 || (line.size() > 12 && line[12] != ' ')) {
            return tl::unexpected(ReadError{
                NetError{fmt::format("not an HTTP response: \"{}\"", util::Excerpt(line, 60))}});
          }
          head.status = status;
          head.http10 = line[7] == '0';
        } else if ((line.starts_with(' ') || line.starts_with('\t')) &&
                   !head.lines.headers.empty()) {
          head.lines.headers.back() += ' ';
          head.lines.headers.back() += util::TrimSpace(line);
        } else {
          head.lines.headers.emplace_back(line);
        }
      }
      // The lines have been copied into `head` by now, so the buffer may let go of them. Bytes
      // after the blank line stay for ReadBody.
      src.Consume(end + 4);
      return head;
    }
    // An end found here lies beyond the limit, which counts the blank line too. Without one, the
    // size check stops a peer that never ends its headers.
    if (end != std::string_view::npos || have.size() > kMaxHeadBytes) {
      return tl::unexpected(ReadError{NetError{"the response's headers are too long"}});
    }
    scanned = have.size();
    auto more = src.Fill();
    if (!more) return tl::unexpected(ReadError{std::move(more).error(), !src.Received()});
    if (!*more) {
      return tl::unexpected(ReadError{
          NetError{src.Received() ? "the connection was closed in the middle of the response"
                                  : "the connection was closed before any response"},
          !src.Received()});
    }
  }
}

namespace {

class BodyReader {
public:
  BodyReader(Source& src, util::json::Buffer& body) : src_(src), body_(body) {}

  // Takes `data` into the body; false once the body is full.
  bool take(std::string_view data) {
    // Needs a body no larger than the cap on entry, or the subtraction wraps. Data that fits
    // exactly still returns true; the cut is reported when a further byte arrives.
    const size_t room = kMaxBodyBytes - body_.Size();
    if (data.size() > room) {
      body_.Append(data.substr(0, room));
      return false;
    }
    body_.Append(data);
    return true;
  }

  NetResult<BodyRead> Fixed(uint64_t length) {
    // The length is the peer's claim, so the reservation is capped however large it is.
    body_.Reserve(static_cast<size_t>(std::min<uint64_t>(length, kMaxBodyBytes)));
    uint64_t left = length;
    while (left > 0) {
      if (src_.Empty()) {
        auto got = src_.Fill();
        if (!got) return tl::unexpected(std::move(got).error());
        if (!*got) {
          return tl::unexpected(NetError{fmt::format(
              "the connection was closed with {} bytes of the body still to come", left)});
        }
      }
      const std::string_view have = src_.Available();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(have.size(), left));
      // `have` stays readable after Consume, which just advances an index; no Fill happens before
      // take copies the bytes.
      src_.Consume(n);
      left -= n;
      if (!take(have.substr(0, n))) return BodyRead{true, false};
    }
    return BodyRead{};
  }

  NetResult<BodyRead> Chunked() {
    for (;;) {
      std::string line;
      MORV_TRY_NET(readLine(line));
      uint64_t size = 0;
      const char* end = line.data() + line.size();
      const auto [ptr, ec] = std::from_chars(line.data(), end, size, 16);
      // Extensions after the size are ignored: "10;ext=1" is 16 bytes. A size too large for 64
      // bits is refused through `ec`.
      if (ec != std::errc() || ptr == line.data() || (ptr != end && *ptr != ';' && *ptr != ' ')) {
        return tl::unexpected(NetError{"a chunk of the body has no valid size"});
      }
      // The last chunk has no data and no line end after it, so the loop is left before the check
      // that follows other chunks.
      if (size == 0) break;
      while (size > 0) {
        if (src_.Empty()) MORV_TRY_NET(more("a chunk of the body still to come"));
        const std::string_view have = src_.Available();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(have.size(), size));
        src_.Consume(n);
        size -= n;
        if (!take(have.substr(0, n))) return BodyRead{true, false};
      }
      // The data must be followed directly by a line end. With a size of 2 and "abc", "ab" is
      // taken and the line read here is "c", an error.
      MORV_TRY_NET(readLine(line));
      if (!line.empty()) return tl::unexpected(NetError{"a chunk of the body is longer than said"});
    }
    // Trailers, up to the blank line that ends them.
    for (size_t n = 0;; ++n) {
      std::string line;
      MORV_TRY_NET(readLine(line));
      if (line.empty()) return BodyRead{};
      // Trailers are dropped, and the count bounds them: 101 are accepted, a further one fails.
      if (n > 100) return tl::unexpected(NetError{"too many trailers after the body"});
    }
  }

  NetResult<BodyRead> UntilClose() {
    for (;;) {
      if (!src_.Empty()) {
        const std::string_view have = src_.Available();
        src_.Consume(have.size());
        // Bytes that arrived along with the head are taken before the first Fill. Draining the
        // buffer each round also keeps it from growing.
        if (!take(have)) return BodyRead{true, true};
      }
      auto n = src_.Fill();
      if (!n) return tl::unexpected(std::move(n).error());
      if (!*n) return BodyRead{false, true};
    }
  }

private:
  NetResult<void> more(const std::string& missing) {
    auto n = src_.Fill();
    if (!n) return tl::unexpected(std::move(n).error());
    if (!*n) return tl::unexpected(NetError{"the connection was closed with " + missing});
    return {};
  }

  // Copies the next line into `line` without its "\r\n" and consumes both, so the text survives
  // later fills.
  NetResult<void> readLine(std::string& line) {
    for (;;) {
      const std::string_view have = src_.Available();
      const size_t nl = have.find("\r\n");
      if (nl != std::string_view::npos && nl <= kMaxChunkLine) {
        line.assign(have.substr(0, nl));
        src_.Consume(nl + 2);
        return {};
      }
      // The line and its "\r" may be there before its "\n".
      if (nl != std::string_view::npos || have.size() > kMaxChunkLine + 1) {
        return tl::unexpected(NetError{"a chunk line is too long"});
      }
      MORV_TRY_NET(more("the rest of a chunked body"));
    }
  }

  Source& src_;
  util::json::Buffer& body_;
};

}  // namespace

// Lines without a colon are passed over. The value is a copy and does not depend on the Head
// afterwards.
std::optional<std::string> Head::Header(std::string_view name) const {
  for (const std::string& h : lines.headers) {
    const size_t colon = h.find(':');
    if (colon != std::string::npos && util::EqualFold(std::string_view(h).substr(0, colon), name)) {
      return std::string(util::TrimSpace(std::string_view(h).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

// The buffer must not start empty, since Fill grows it by doubling.
Source::Source(ReadFn read) : read_(std::move(read)), buf_(kReadChunk) {}

NetResult<bool> Source::Fill() {
  // Moving the unread bytes to the front comes first, so the buffer doubles only when it is full
  // of unread data.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  // There is room for at least one byte here, so a result of 0 can mean that the peer closed.
  auto n = read_(buf_.data() + end_, buf_.size() - end_);
  if (!n) return tl::unexpected(std::move(n).error());
  end_ += *n;
  if (*n > 0) received_ = true;
  return *n > 0;
}

NetResult<BodyRead> ReadBody(Source& src, const Head& head, std::string_view method,
                             util::json::Buffer& body) {
  BodyReader reader(src, body);
  // This goes before the headers are looked at: such responses may state a Content-Length for a
  // body that is not sent, and reading it would wait for bytes that never come.
  if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) {
    return BodyRead{};
  }
  // Transfer-Encoding wins over Content-Length. Chunked framing applies when it is the last
  // coding, as in "gzip, chunked"; just the framing is removed, so the body stays gzipped.
  if (const auto te = head.Header("Transfer-Encoding")) {
    if (te->size() >= 7 &&
        util::EqualFold(std::string_view(*te).substr(te->size() - 7), "chunked")) {
      return reader.Chunked();
    }
    return reader.UntilClose();
  }
  if (const auto cl = head.Header("Content-Length")) {
    uint64_t length = 0;
    const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    // The whole value must be digits that fit 64 bits, so "-1", "5 bytes" and an empty value are
    // errors.
    if (ec != std::errc() || ptr != cl->data() + cl->size()) {
      return tl::unexpected(NetError{"the response's Content-Length is not a number"});
    }
    return reader.Fixed(length);
  }
  return reader.UntilClose();
}

}  // namespace morv::client
