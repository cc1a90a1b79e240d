#include "client/client.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "client/transport.hpp"
#include "util/excerpt.hpp"
#include "util/json_document.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace morv::client {
namespace {

constexpr std::string_view kAPIRoot = "/api/v1/";
constexpr size_t kMaxDescribed = 200;
constexpr std::string_view kUnknownOutcomePrefix = "could not read the answer to ";
constexpr size_t kMinMaskedToken = 8;
constexpr std::string_view kMask = "***";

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

// A failure text cut for the error line: its first kMaxDescribed bytes or fewer, ending where a
// UTF-8 character starts, then "...".
std::string cutDescribed(std::string text) {
  if (text.size() <= kMaxDescribed) return text;
  text.resize(util::CutUTF8(text, kMaxDescribed));
  text += "...";
  return text;
}

// The first kInAnswer field of record type `t` that the answer `text` (an object the record
// decoder accepted) leaves without a value: missing, null or "". Members are matched to fields
// as the decoder matches them, exact key first, then without regard to case; of a field given
// twice, the last counts. Nothing when every such field has a value.
std::optional<std::string_view> fieldLeftOut(const util::json::Buffer& text,
                                             const util::wire::TypeInfo& t) {
  bool wanted = false;
  for (size_t i = 0; i < t.fieldCount; ++i) {
    wanted = wanted || (t.fields[i].flags & util::wire::kInAnswer) != 0;
  }
  if (!wanted) return std::nullopt;
  std::vector<bool> valued(t.fieldCount, false);
  auto doc = util::json::Document::Parse(text);
  if (doc) {
    for (const util::json::Value member : doc->Root()) {
      const util::wire::FieldInfo* f = nullptr;
      for (size_t i = 0; i < t.fieldCount && f == nullptr; ++i) {
        if (t.fields[i].key == member.Key()) f = &t.fields[i];
      }
      for (size_t i = 0; i < t.fieldCount && f == nullptr; ++i) {
        if (util::EqualFold(t.fields[i].key, member.Key())) f = &t.fields[i];
      }
      if (f == nullptr) continue;
      const bool empty = member.Kind() == util::json::Type::kNull ||
                         (member.Kind() == util::json::Type::kString && member.String().empty());
      valued[static_cast<size_t>(f - t.fields)] = !empty;
    }
  }
  for (size_t i = 0; i < t.fieldCount; ++i) {
    if ((t.fields[i].flags & util::wire::kInAnswer) != 0 && !valued[i]) return t.fields[i].key;
  }
  return std::nullopt;
}

// Where the user name and password of a URL would be: what lies before the last "@" of its
// authority (after "scheme://", up to the first "/", "?" or "#"). Empty when there is none.
std::string_view userInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes of `text`, from `at`, spell `token`; 0 when they do not. Each byte of the token
// may stand as itself or percent-encoded in either case ("%2F", "%2f"), as a service writes it
// into a URL, a Location or a form: the spellings a token echoed back takes.
size_t tokenSpelledAt(std::string_view text, size_t at, std::string_view token) {
  size_t i = at;
  for (const char want : token) {
    if (i + 3 <= text.size() && text[i] == '%') {
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0 && static_cast<unsigned char>(want) == hi * 16 + lo) {
        i += 3;
        continue;
      }
    }
    if (i < text.size() && text[i] == want) {
      ++i;
      continue;
    }
    return 0;
  }
  return i - at;
}

// Calls `found(at, length)` for each spelling of `token` in `text`, left to right, none
// overlapping the one before.
template <class F>
void eachTokenSpelling(std::string_view text, std::string_view token, F&& found) {
  if (token.size() < kMinMaskedToken) return;
  for (size_t i = 0; i < text.size();) {
    const size_t n =
        text[i] == token.front() || text[i] == '%' ? tokenSpelledAt(text, i, token) : 0;
    if (n > 0) {
      found(i, n);
      i += n;
    } else {
      ++i;
    }
  }
}

}  // namespace

std::string MaskToken(std::string_view text, std::string_view token) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  eachTokenSpelling(text, token, [&](size_t at, size_t n) {
    out.append(text.substr(copied, at - copied)).append(kMask);
    copied = at + n;
  });
  out.append(text.substr(copied));
  return out;
}

Status CheckEndpoint(std::string_view endpoint) {
  const std::string_view user = userInfo(endpoint);
  if (user.empty()) return util::Ok();
  const size_t at = static_cast<size_t>(user.data() - endpoint.data());
  std::string shown(endpoint);
  shown.replace(at, user.size() - 1, kMask);
  return util::Errorf("the endpoint must not hold a user name or password: {}", shown);
}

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

std::string Describe(std::string_view body, int status, std::string_view token) {
  errorBody e;
  if (util::json::Decode(body, e) && !e.Error.empty()) {
    return cutDescribed(MaskToken(e.Error, token));
  }
  std::string_view text = util::TrimSpace(body);
  if (text.empty()) return fmt::format("request failed with status {}", status);
  // Masked before the cut, so that no piece of a token at the cut shows.
  return cutDescribed(MaskToken(text, token));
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
                                        const std::optional<std::string>& body, Want want,
                                        std::string& url) const {
  MORV_TRY(CheckEndpoint(endpoint_));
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
      return masked(util::Wrapf(std::move(resp.error().error), "{}{} {}", kUnknownOutcomePrefix,
                                resp.error().method, resp.error().url));
    }
    if (resp.error().beforeAnyRequest) return masked(std::move(resp.error().error));
    return masked(util::Wrapf(std::move(resp.error().error), "could not reach {}", endpoint_));
  }
  if (resp->status >= 400) {
    return APIError(resp->status, Describe(resp->body.View(), resp->status, token_));
  }
  // A value is only ever in a final 2xx answer: a 304, a 3xx left unfollowed or a 1xx carries
  // none, and neither does an empty one. Decoding nothing would hand the caller a record of
  // zeros as if the service had sent it.
  if (want == Want::kNothing) return std::move(resp->body);
  if (resp->status / 100 != 2) {
    return util::Errorf("the service answered {} {} with status {}, not a record", method, url,
                        resp->status);
  }
  // What is left of an answer cut at the cap is no value; read on, it would be a wrong one.
  if (resp->cut) {
    return readError(util::Errorf("the answer is larger than {} MiB, the most this program reads",
                                  kMaxBodyBytes >> 20),
                     url);
  }
  // JSON null is a list with no value (what a service sends for an empty one), never a record.
  const std::string_view text = util::TrimSpace(resp->body.View());
  if (text.empty() || (want == Want::kValue && text == "null")) {
    return util::Errorf("the service sent an empty answer to {} {}", method, url);
  }
  return std::move(resp->body);
}

Error Client::readError(Error why, const std::string& url) const {
  return masked(util::Wrapf(std::move(why), "could not read the response from {}", url));
}

Error Client::masked(Error e) const {
  // Every spelling of the token found along the chain of messages, each masked throughout it.
  std::vector<std::string> spellings;
  for (const Error* at = &e; at != nullptr; at = at->Cause()) {
    const std::string_view text = at->Message();
    eachTokenSpelling(text, token_, [&](size_t from, size_t n) {
      std::string s(text.substr(from, n));
      if (std::find(spellings.begin(), spellings.end(), s) == spellings.end()) {
        spellings.push_back(std::move(s));
      }
    });
  }
  for (const std::string& s : spellings) e = e.Replaced(s, kMask);
  return e;
}

Status Client::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body,
                         const util::wire::TypeInfo* outType, void* out) const {
  std::string url;
  Want want = Want::kNothing;
  if (outType != nullptr) want = util::wire::Nullable(*outType) ? Want::kValueOrNull : Want::kValue;
  MORV_TRY_ASSIGN(util::json::Buffer text, send(ctx, method, path, body, want, url));
  if (outType == nullptr) return util::Ok();
  if (auto st = util::json::DecodeValue(text, *outType, out); !st) {
    return readError(std::move(st).error(), url);
  }
  // A record of zeros is no record: a creation's answer without the new id, or a balance
  // without its figure, would be shown as if the service had sent them.
  if (outType->kind == util::wire::Kind::kRecord) {
    if (auto key = fieldLeftOut(text, *outType)) {
      return util::Errorf("the service sent an answer without \"{}\" to {} {}", *key, method, url);
    }
  }
  return util::Ok();
}

}  // namespace morv::client
