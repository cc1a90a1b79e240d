#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/context.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"
#include "util/wire.hpp"

namespace morv::client {

using util::Error;
using util::Result;
using util::Status;

class Transport;

/// The API client: immutable once built and safe to share between threads.
class Client {
public:
  /// Base URL of the service; never ends in "/".
  [[nodiscard]] const std::string& Endpoint() const { return endpoint_; }
  /// API token; empty for an anonymous client.
  [[nodiscard]] const std::string& Token() const { return token_; }
  [[nodiscard]] bool Anonymous() const { return anonymous_; }

  /// Sends one request to Endpoint + "/api/v1/" + path (leading "/" of path removed).
  /// `body` (JSON-encoded compactly) and `out` (decoded on success) are optional. A request
  /// without `out` succeeds on any status below 400, whatever the body; one with `out` wants a
  /// 2xx answer that holds a value: JSON null is one only for an `out` that may be null (a list,
  /// which is then absent, or an optional). Errors: those of CheckEndpoint; "no api token
  /// configured"; "api token contains a control character"; "could not reach <endpoint>:
  /// <cause>"; "could not read the response from <url>: <cause>"; "could not read the answer to
  /// <METHOD> <url>: <cause>" (see OutcomeUnknown); "the service sent an empty answer to
  /// <method> <url>" (no body, only blanks, or null where one record is read); "the service sent
  /// an answer without \"<key>\" to <method> <url>" (a record whose kInAnswer field is missing,
  /// null or ""); "the service answered <method> <url> with status <n>, not a record" (a final
  /// 1xx, or a 3xx that was not followed: 304, or no Location); an API error (status >= 400)
  /// whose message comes from the body. The token never shows in an error: wherever the service
  /// repeated it, it reads "***" (MaskToken).
  template <class Out>
  Status Do(const Context& ctx, std::string_view method, std::string_view path, Out* out) const {
    return doRequest(ctx, method, path, std::nullopt, out ? &util::wire::TypeOf<Out>() : nullptr,
                     out);
  }
  template <class In, class Out>
  Status Do(const Context& ctx, std::string_view method, std::string_view path, const In& body,
            Out* out) const {
    return doRequest(ctx, method, path, util::json::Encode(body, false),
                     out ? &util::wire::TypeOf<Out>() : nullptr, out);
  }
  Status Do(const Context& ctx, std::string_view method, std::string_view path) const {
    return doRequest(ctx, method, path, std::nullopt, nullptr, nullptr);
  }
  template <class In>
  Status DoBody(const Context& ctx, std::string_view method, std::string_view path,
                const In& body) const {
    return doRequest(ctx, method, path, util::json::Encode(body, false), nullptr, nullptr);
  }

  template <class Out>
  Status Get(const Context& ctx, std::string_view path, Out* out) const {
    return Do(ctx, "GET", path, out);
  }
  template <class In, class Out>
  Status Post(const Context& ctx, std::string_view path, const In& body, Out* out) const {
    return Do(ctx, "POST", path, body, out);
  }
  template <class In, class Out>
  Status Patch(const Context& ctx, std::string_view path, const In& body, Out* out) const {
    return Do(ctx, "PATCH", path, body, out);
  }

  /// Sends a GET whose answer is a list and decodes it one element at a time: `each` (taking
  /// `const T&`, returning a Status) sees every element, in order, before the next one is read,
  /// so that a long list is never held decoded. Returns the answer's text for further passes; a
  /// list sent as null is absent (not Present). Errors as Do with an `out`; a failure of `each`
  /// ends it unchanged.
  template <class T, class F>
  Result<util::json::ListText<T>> GetEach(const Context& ctx, std::string_view path,
                                          F&& each) const {
    std::string url;
    MORV_TRY_ASSIGN(util::json::Buffer text,
                    send(ctx, "GET", path, std::nullopt, Want::kValueOrNull, url));
    bool eachFailed = false;
    auto checked = [&each, &eachFailed](const T& item) -> Status {
      Status st = each(item);
      eachFailed = !st;
      return st;
    };
    auto list = util::json::ListText<T>::Read(std::move(text), checked);
    if (!list && !eachFailed) return readError(std::move(list).error(), url);
    return list;
  }

  friend Client New(std::string_view endpoint, std::string token,
                    std::shared_ptr<Transport> transport);
  friend Client NewPublic(std::string_view endpoint, std::shared_ptr<Transport> transport);

private:
  Client(std::string endpoint, std::string token, bool anonymous,
         std::shared_ptr<Transport> transport);
  Status doRequest(const Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body, const util::wire::TypeInfo* outType,
                   void* out) const;
  // What a request reads from its answer: nothing, a value that null may stand for (a list),
  // or a value that null may not.
  enum class Want { kNothing, kValueOrNull, kValue };
  // Sends the request and returns the body of an answer with a status below 400 (when a value
  // is wanted, of a 2xx answer that holds one); `url` is the URL it went to. Its errors have the
  // token masked.
  Result<util::json::Buffer> send(const Context& ctx, std::string_view method,
                                  std::string_view path, const std::optional<std::string>& body,
                                  Want want, std::string& url) const;
  // "could not read the response from <url>: <why>", the token masked.
  [[nodiscard]] Error readError(Error why, const std::string& url) const;
  // `e` with the token masked wherever it shows (MaskToken).
  [[nodiscard]] Error masked(Error e) const;

  std::string endpoint_;
  std::string token_;
  bool anonymous_ = false;
  std::shared_ptr<Transport> http_;
};

/// A client that sends `token`; every trailing "/" of the endpoint is removed. Its requests
/// travel over `transport`, or over the process's own (DefaultTransport) when that is null.
Client New(std::string_view endpoint, std::string token,
           std::shared_ptr<Transport> transport = nullptr);
/// A client that may send requests without a token.
Client NewPublic(std::string_view endpoint, std::shared_ptr<Transport> transport = nullptr);

/// True for the error of a request that changes something and whose answer was lost after it
/// may have reached the service: "could not read the answer to <METHOD> <url>: <why>". Whether
/// it took effect is unknown, and the program never sends it again.
bool OutcomeUnknown(const Error& e);

/// The shared no-token error: "no api token configured".
Error ErrNoToken();

/// An API error: a response with status 400 or above. Its message is never empty.
Error APIError(int status, std::string message);
/// True when `e` (or an error it wraps) came from a failure status.
inline int APIStatus(const Error& e) { return e.FindStatus(); }

/// The message made of a failure response: the body's "error" member when it is a non-empty
/// string, else the trimmed text, else "request failed with status <n>". `token` is masked in
/// either text (MaskToken) before a text longer than 200 bytes is cut to at most 200, on a
/// UTF-8 character boundary, followed by "...".
std::string Describe(std::string_view body, int status, std::string_view token = {});

/// `text` with every occurrence of `token` replaced by "***": written as it is, or with any of
/// its bytes percent-encoded in either case ("%2F", "%2f"), as a service echoes it in a URL. A
/// token shorter than 8 bytes is no real one and is left as it is: masking it would garble
/// ordinary words.
std::string MaskToken(std::string_view text, std::string_view token);

/// Refuses an endpoint that holds a user name or password: the credential of a request is its
/// token, and a secret in the URL would show wherever the endpoint is shown. Error: "the
/// endpoint must not hold a user name or password: <endpoint with that part as ***>".
Status CheckEndpoint(std::string_view endpoint);

/// `id` percent-encoded as one path segment (every byte outside A-Z a-z 0-9 - . _ ~).
/// Fails with "invalid id %q" for "", "." and "..".
Result<std::string> PathSegment(std::string_view id);

/// Removes every trailing "/".
std::string_view TrimTrailingSlashes(std::string_view s);

}  // namespace morv::client
