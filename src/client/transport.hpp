#pragma once

// The HTTP transport behind Client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/context.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace morv::client {

using util::Error;
using util::Result;
using util::Status;

struct HttpRequest {
  std::string_view method;
  std::string_view url;
  const std::optional<std::string>* body = nullptr;
  /// Sent as "Authorization: Bearer <token>" only to `tokenOrigin` (scheme, host and port of
  /// the endpoint), and never again once a redirect went from https to http.
  std::string_view token;
  std::string_view tokenOrigin;
};

struct HttpResponse {
  int status = 0;
  util::json::Buffer body;
  /// The body went on past kMaxBodyBytes: `body` holds only its first kMaxBodyBytes.
  bool cut = false;
};

/// How a transfer failed: before a response arrived, or while its body was read; or before
/// any request could be made, because this machine lacks what sending one needs (libcurl),
/// which no endpoint explains; or, for a request that changes something (not GET or HEAD),
/// after it may have reached the service and before any answer came, so that whether it took
/// effect is unknown (`method` and `url` then name the request).
struct TransportError {
  explicit TransportError(Error e, bool readingBody = false, bool beforeAny = false)
      : error(std::move(e)), whileReadingBody(readingBody), beforeAnyRequest(beforeAny) {}

  Error error;
  bool whileReadingBody = false;
  bool beforeAnyRequest = false;
  bool outcomeUnknown = false;
  std::string method;
  std::string url;
};

class Transport {
public:
  virtual ~Transport() = default;
  /// Sends one request and follows up to 10 redirects (http and https only); reads at most
  /// kMaxBodyBytes of the body and drops the rest (HttpResponse::cut then says so). A request is
  /// sent at most once: nothing that may have reached the service is sent again, whatever the
  /// method.
  virtual tl::expected<HttpResponse, TransportError> Send(const Context& ctx,
                                                          const HttpRequest& req) = 0;
};

/// The process's transport, built on first use and shared by every client.
std::shared_ptr<Transport> DefaultTransport();

/// "scheme://host:port" of an absolute URL, lower-cased scheme and host, default ports filled
/// in; empty when the URL cannot be parsed.
std::string OriginOf(std::string_view url);

/// True while a request of the process's transport is under way (safe in a signal handler).
bool RequestInFlight();

}  // namespace morv::client
