#include "client/client.hpp"

#include "client/transport.hpp"
#include "util/excerpt.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::client {
namespace {

constexpr std::string_view kAPIRoot = "/api/v1/";
constexpr size_t kMaxDescribed = 200;
constexpr std::string_view kUnknownOutcomePrefix = "could not read the answer to ";

struct errorBody {
  std::string Error;
  static constexpr std::string_view kName = "errorBody";
  static constexpr auto kFields = std::make_tuple(util::wire::Field("error", &errorBody::Error));
};

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Client::Client(std::string endpoint, std::string token, bool anonymous,
               std::shared_ptr<Transport> transport)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), anonymous_(anonymous),
      http_(transport ? std::move(transport) : DefaultTransport()) {}

Client New(std::string_view endpoint, std::string token, std::shared_ptr<Transport> transport) {
  return Client(std::string(TrimTrailingSlashes(endpoint)), std::move(token), false,
                std::move(transport));
}

Client NewPublic(std::string_view endpoint, std::shared_ptr<Transport> transport) {
  return Client(std::string(TrimTrailingSlashes(endpoint)), std::string(), true,
                std::move(transport));
}

bool OutcomeUnknown(const Error& e) { return e.Message().starts_with(kUnknownOutcomePrefix); }

Error ErrNoToken() { return Error("no api token configured"); }

Error APIError(int status, std::string message) {
  if (message.empty()) message = fmt::format("request failed with status {}", status);
  return Error(std::move(message), status);
}

std::string Describe(std::string_view body, int status) {
  errorBody e;
  if (util::json::Decode(body, e) && !e.Error.empty()) {
    return util::Excerpt(e.Error, kMaxDescribed);
  }
  std::string_view text = util::TrimSpace(body);
  if (text.empty()) return fmt::format("request failed with status {}", status);
  return util::Excerpt(text, kMaxDescribed);
}

Result<std::string> PathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return util::Errorf("invalid id {}", util::Quote(id));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

Result<util::json::Buffer> Client::send(const Context& ctx, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& body,
                                        std::string& url) const {
  if (token_.empty() && !anonymous_) return ErrNoToken();
  if (hasControlByte(token_)) return Error("api token contains a control character");

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url.clear();
  url.reserve(endpoint_.size() + kAPIRoot.size() + path.size());
  url.append(endpoint_).append(kAPIRoot).append(path);

  const std::string origin = OriginOf(endpoint_);
  HttpRequest req{method, url, &body, token_, origin};
  auto resp = http_->Send(ctx, req);
  if (!resp) {
    if (resp.error().whileReadingBody) return readError(std::move(resp.error().error), url);
    if (resp.error().outcomeUnknown) {
      return util::Wrapf(std::move(resp.error().error), "{}{} {}", kUnknownOutcomePrefix,
                         resp.error().method, resp.error().url);
    }
    if (resp.error().beforeAnyRequest) return std::move(resp.error().error);
    return util::Wrapf(std::move(resp.error().error), "could not reach {}", endpoint_);
  }
  if (resp->status >= 400) {
    return APIError(resp->status, Describe(resp->body.View(), resp->status));
  }
  return std::move(resp->body);
}

Error Client::readError(Error why, const std::string& url) {
  return util::Wrapf(std::move(why), "could not read the response from {}", url);
}

Status Client::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body,
                         const util::wire::TypeInfo* outType, void* out) const {
  std::string url;
  MORV_TRY_ASSIGN(util::json::Buffer text, send(ctx, method, path, body, url));
  if (outType == nullptr || util::TrimSpace(text.View()).empty()) return util::Ok();
  if (auto st = util::json::DecodeValue(text, *outType, out); !st) {
    return readError(std::move(st).error(), url);
  }
  return util::Ok();
}

}  // namespace morv::client
