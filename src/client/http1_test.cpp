/*
 * Runs whole responses, given as text, through ReadHead and ReadBody without a network. `trickle`
 * stands in for the connection and sets how many bytes each read yields, so line ends and chunks
 * fall across reads at chosen places. `read` joins both steps and reduces a failure to its
 * message, which the tests compare word for word.
 */
#include "client/http1.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morv::client {
namespace {

// A source that hands out `text` at most `step` bytes at a time, then reports the peer closed.
Source::ReadFn trickle(std::string text, size_t step) {
  // The lambda owns the text and its position, hence `mutable`. Once `at` reaches the end, n is 0,
  // which a Source takes as the peer closing.
  return [text = std::move(text), step, at = size_t{0}](char* into,
                                                        size_t size) mutable -> NetResult<size_t> {
    const size_t n = std::min({step, size, text.size() - at});
    std::copy_n(text.data() + at, n, into);
    at += n;
    return n;
  };
}

struct Response {
  Head head;
  std::string body;
  BodyRead how;
};

// Both error types become their message, so the flag telling that nothing was received is not
// covered by these tests. The body is copied out because the buffer ends with this call.
tl::expected<Response, std::string> read(const std::string& text, size_t step,
                                         std::string_view method = "GET") {
  Source src(trickle(text, step));
  auto head = ReadHead(src);
  if (!head) return tl::unexpected(head.error().net.message);
  util::json::Buffer body;
  auto how = ReadBody(src, *head, method, body);
  if (!how) return tl::unexpected(how.error().message);
  return Response{*head, std::string(body.View()), *how};
}

TEST(Http1, HeadsAndBodiesReadAlikeWhateverTheReadSizes) {
  const std::string chunked =
      "HTTP/1.1 201 Created\r\nX-A: 1\r\n  continued\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3\r\nabc\r\n10;ext=1\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n";
  // A step of 1 splits every "\r\n"; 1 << 20 exceeds the Source's buffer, so the whole text comes
  // in one read and the body is already buffered when the head is parsed.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    auto r = read(chunked, step);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head.status, 201);
    EXPECT_EQ(r->head.lines.statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(r->head.lines.headers,
              (std::vector<std::string>{"X-A: 1 continued", "Transfer-Encoding: gzip, chunked"}));
    EXPECT_EQ(r->head.Header("x-a"), "1 continued");
    // 3 bytes from the first chunk and 16 from the second, whose size "10" is hexadecimal.
    EXPECT_EQ(r->body, "abc0123456789abcdef");
    EXPECT_FALSE(r->how.truncated || r->how.toClose);
  }
}

TEST(Http1, WhenThereIsNoBody) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // "hello" follows the head here and in the 204 case, so an empty body shows that the method or
  // status overrides the Content-Length.
  EXPECT_EQ(read(head + "hello", 3, "HEAD")->body, "");
  EXPECT_EQ(read("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 3)->body, "");
  EXPECT_EQ(read("HTTP/1.1 304 Not Modified\r\n\r\n", 3)->body, "");
  auto closing = read("HTTP/1.0 200 OK\r\n\r\nto the end", 4);
  EXPECT_EQ(closing->body, "to the end");
  EXPECT_TRUE(closing->head.http10);
  EXPECT_TRUE(closing->how.toClose);
}

TEST(Http1, BodiesAreCutAtTheCap) {
  // Ten bytes over the cap, sent once with a Content-Length and once ended by the close. Being cut
  // is a success with `truncated` set, not an error.
  const std::string big(kMaxBodyBytes + 10, 'x');
  for (const std::string& text :
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
        "HTTP/1.1 200 OK\r\n\r\n" + big}) {
    auto r = read(text, 1 << 16);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->how.truncated);
    EXPECT_EQ(r->body.size(), kMaxBodyBytes);
  }
}

TEST(Http1, BrokenResponsesAreNamed) {
  struct Case {
    std::string text, error;
  };
  // Several cases sit just past a limit. 18 hexadecimal digits need 72 bits where a chunk size has
  // 64, and kMaxChunkLine + 2 bytes without a line end are one more than a full line and its "\r".
  // The head of kMaxHeadBytes 'h's exceeds its limit through the status line before them.
  const Case cases[] = {
      {"", "the connection was closed before any response"},
      {"HTTP/1.1 200 OK\r\nX: 1\r\n", "the connection was closed in the middle of the response"},
      {"HTTP/2 200\r\n\r\n", "not an HTTP response: \"HTTP/2 200\""},
      {"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "not an HTTP response: \"\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "not an HTTP response: \"HTTP/1.1 2000 OK\""},
      {"HTTP/1.1 -12 OK\r\n\r\n", "not an HTTP response: \"HTTP/1.1 -12 OK\""},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxHeadBytes, 'h'),
       "the response's headers are too long"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "the response's Content-Length is not a number"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab",
       "the connection was closed with 2 bytes of the body still to come"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "a chunk of the body has no valid size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "a chunk of the body is longer than said"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(kMaxChunkLine + 2, '1'),
       "a chunk line is too long"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "the connection was closed with a chunk of the body still to come"},
  };
  for (const Case& c : cases) {
    // Shortened because one text is longer than 256 KiB.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = read(c.text, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace morv::client
