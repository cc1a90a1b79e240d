// The agent protocol's reading side, built on the JSON adapter's documents and the record walker.
#include "mcpserver/message.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/excerpt.hpp"
#include "util/quote.hpp"
#include "util/time.hpp"
#include "util/wire_walk.hpp"

namespace morv::mcpserver {
namespace {

namespace json = util::json;
namespace wire = util::wire;

// `id` is JSON text, not a plain string: a string id comes with its quotes. The default is for
// errors found before a usable id is known.
MessageError invalid(std::string_view why, std::string id = "null") {
  return MessageError{kInvalidRequest, fmt::format("invalid request: {}", why), std::move(id)};
}

// ---------------------------------------------------------------------------------------------
// Arguments: checked against the record's schema and stored in one walk

// What the schema asks for, as the errors word it: "string", "integer or null", "any value".
std::string wantName(const wire::TypeInfo& t, bool nullable) {
  // Raw values are named first, since they take null like anything else and "or null" would add
  // nothing.
  if (t.kind == wire::Kind::kRaw) return "any value";
  if (nullable || wire::Nullable(t)) return fmt::format("{} or null", t.jsonType);
  return std::string(t.jsonType);
}

// An empty path means the outermost value itself is at fault, so the message stands alone, as in
// "got array, want object".
util::Error atPath(const std::string& path, std::string_view what) {
  if (path.empty()) return util::Error(std::string(what));
  return util::Errorf("property \"{}\": {}", path, what);
}

// An agent's JSON, read strictly: exact keys, no unknown member, every required one.
class ArgumentSource {
public:
  using Node = json::Value;
  using KeyRef = std::string_view;

  static util::Result<wire::Shape> shape(const json::Value& v) {
    switch (v.Kind()) {
    case JsonType::kNull:
      return wire::Shape::kNull;
    case JsonType::kArray:
      return wire::Shape::kList;
    case JsonType::kObject:
      return wire::Shape::kObject;
    // The three simple kinds share one shape; scalar() tells them apart against the type that is
    // wanted.
    case JsonType::kBoolean:
    case JsonType::kNumber:
    case JsonType::kString:
      break;
    }
    return wire::Shape::kScalar;
  }

  // null is a value of an optional (never seen here: the walker takes it), a list and RawJSON.
  static util::Status null(const json::Value& v, const wire::TypeInfo& t, void*,
                           const wire::Step& at, bool nullable) {
    // An accepted null stores nothing here, as the destination is not even named.
    if (nullable || wire::Nullable(t) || t.kind == wire::Kind::kRaw) return util::Ok();
    return mismatch(v, wire::Shape::kNull, t, at, nullable);
  }

  // A null `out` asks for the check alone. Otherwise it must point to an object of the C++ type
  // that t.kind stands for, because the casts below cannot verify it.
  static util::Status scalar(const json::Value& v, const wire::TypeInfo& t, void* out,
                             const wire::Step& at, bool nullable) {
    const JsonType jt = v.Kind();
    switch (t.kind) {
    case wire::Kind::kString:
      if (jt != JsonType::kString) return mismatch(v, wire::Shape::kScalar, t, at, nullable);
      if (out != nullptr) static_cast<std::string*>(out)->assign(v.String());
      return util::Ok();
    case wire::Kind::kTime:
      if (jt != JsonType::kString) return mismatch(v, wire::Shape::kScalar, t, at, nullable);
      if (out != nullptr) {
        MORV_TRY_ASSIGN(*static_cast<util::Time*>(out), util::ParseRFC3339(v.String()));
      }
      return util::Ok();
    case wire::Kind::kBool:
      if (jt != JsonType::kBoolean) return mismatch(v, wire::Shape::kScalar, t, at, nullable);
      if (out != nullptr) *static_cast<bool*>(out) = v.Bool();
      return util::Ok();
    case wire::Kind::kInt:
      // Tested before the general mismatch: 18446744073709551615 is a whole number, so "got
      // number, want integer" would mislead. 80.5 has neither integer form and does get the
      // mismatch.
      if (jt == JsonType::kNumber && v.Form() == json::NumberForm::kUint64) {
        return atPath(wire::PathOf(at), fmt::format("{} is out of range", v.Json()));
      }
      if (jt != JsonType::kNumber || v.Form() != json::NumberForm::kInt64) {
        return mismatch(v, wire::Shape::kScalar, t, at, nullable);
      }
      if (out != nullptr) *static_cast<int64_t*>(out) = v.Int();
      return util::Ok();
    // Takes a value of whatever kind and keeps it as JSON text.
    case wire::Kind::kRaw:
      if (out != nullptr) static_cast<wire::RawJSON*>(out)->json = v.Json();
      return util::Ok();
    default:
      return util::Ok();
    }
  }

  // The shape is not used, because v.Kind() says more: "number" or "string" where the shape says
  // only scalar.
  static util::Error mismatch(const json::Value& v, wire::Shape, const wire::TypeInfo& t,
                              const wire::Step& at, bool nullable) {
    return atPath(wire::PathOf(at),
                  fmt::format("got {}, want {}", json::TypeName(v.Kind()), wantName(t, nullable)));
  }

  template <class F>
  static util::Status elements(const json::Value& v, F&& each) {
    // The index goes along so that an error can name the element, as in "servers[0].id". The first
    // failure ends the loop.
    size_t i = 0;
    for (json::Value item : v) MORV_TRY(each(item, i++));
    return util::Ok();
  }

  template <class F>
  static util::Status members(const json::Value& v, const wire::Step&, F&& each) {
    // The key is passed twice, as this source's KeyRef and as the member's name; in JSON both are
    // the same text.
    for (json::Value member : v) MORV_TRY(each(member.Key(), member.Key(), member));
    return util::Ok();
  }

  template <class F>
  static util::Status entries(const json::Value& v, const wire::Step&, const wire::TypeInfo&,
                              F&& each) {
    for (json::Value member : v) MORV_TRY(each(member.Key(), member));
    return util::Ok();
  }

  static util::Error unknownKey(std::string_view, std::string_view key, const wire::Step& record) {
    // No step exists for a member the record does not know, so one is made under the record's own
    // step. PathOf then gives the full path and not just the last name.
    const wire::Step member{wire::Step::Kind::kField, &record, nullptr, key, 0};
    return util::Errorf("unexpected property \"{}\"", wire::PathOf(member));
  }
  static util::Error repeatedKey(std::string_view, std::string_view key, std::string_view,
                                 const wire::Step& record) {
    return unknownKey(key, key, record);  // never asked: repeated members are allowed
  }
  static util::Error missingField(const wire::Step& field) {
    return util::Errorf("missing required property \"{}\"", wire::PathOf(field));
  }
};

// Repeated members are not covered by these rules: parseJSON and ParseMessage refuse them before a
// walk begins.
constexpr wire::Rules kArgumentRules{.refuseUnknown = true, .requireFields = true};

// The walk starts from an empty step, which is why errors about the outermost value carry no path.
// With a null `out` it checks without storing.
util::Status walkArguments(const json::Value& v, const wire::TypeInfo& type, void* out) {
  ArgumentSource source;
  return wire::Walker<ArgumentSource>(source, kArgumentRules).Value(v, type, out, wire::Step{});
}

// `path` is one buffer shared by the whole recursion: each level appends its part, goes down and
// cuts back to `mark`. For {"a":{"b":[0,"abcdef"]}} it grows from "a" to "a.b" to "a.b[1]". After
// an error it is left as it is, since the message has been made from it by then.
util::Status limitStrings(const json::Value& v, size_t maxBytes, std::string& path) {
  auto tooLong = [&](std::string_view what, size_t n) {
    return atPath(path,
                  fmt::format("a {} of {} bytes, more than the {} allowed", what, n, maxBytes));
  };
  switch (v.Kind()) {
  case JsonType::kString: {
    const size_t n = v.String().size();
    if (n > maxBytes) return tooLong("string", n);
    return util::Ok();
  }
  case JsonType::kArray: {
    size_t i = 0;
    for (json::Value item : v) {
      const size_t mark = path.size();
      path += fmt::format("[{}]", i++);
      MORV_TRY(limitStrings(item, maxBytes, path));
      path.resize(mark);
    }
    return util::Ok();
  }
  case JsonType::kObject: {
    for (json::Value member : v) {
      // Checked before the name joins the path, so the error points to the object that holds it
      // and does not repeat the long name.
      if (member.Key().size() > maxBytes) return tooLong("member name", member.Key().size());
      const size_t mark = path.size();
      if (!path.empty()) path.push_back('.');
      path.append(member.Key());
      MORV_TRY(limitStrings(member, maxBytes, path));
      path.resize(mark);
    }
    return util::Ok();
  }
  default:
    return util::Ok();
  }
}

// The path ("params.arguments.port") of a member name given twice in one object, at any depth,
// or nothing. Parsers differ on which of the two they keep, so a message or arguments holding
// one may mean one thing here and another to whatever relays or filters them. The parser limits
// the depth, and so this recursion.
std::optional<std::string> repeatedKey(const json::Value& v) {
  constexpr size_t kPairwise = 16;  // below this many members, comparing each pair is cheapest
  if (v.Kind() == JsonType::kArray) {
    size_t i = 0;
    for (const json::Value item : v) {
      if (auto inner = repeatedKey(item)) {
        // The dot is left out before another index. In {"unknown":[{"a":1,"a":1}]} the inner
        // object gives "a", the array makes it "[0].a" and the outer object "unknown[0].a".
        return fmt::format("[{}]{}{}", i, inner->starts_with('[') ? "" : ".", *inner);
      }
      ++i;
    }
    return std::nullopt;
  }
  if (v.Kind() != JsonType::kObject) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const json::Value member : v) {
    const std::string_view key = member.Key();
    // Compares a key with those before it while fewer than 16 are held, so the first 16 keys are
    // fully checked here and a 17th is merely stored.
    if (keys.size() < kPairwise && std::find(keys.begin(), keys.end(), key) != keys.end()) {
      return std::string(key);
    }
    keys.push_back(key);
  }
  // Reached with more than 16 keys, of which the later ones have not been compared. Sorting brings
  // equal keys together; it may reorder `keys` freely, as the loop below goes over the object
  // itself.
  if (keys.size() > kPairwise) {
    std::sort(keys.begin(), keys.end());
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    if (twice != keys.end()) return std::string(*twice);
  }
  // An object's own names come before those of its members, so of two repeats the outer one is
  // reported.
  for (const json::Value member : v) {
    if (auto inner = repeatedKey(member)) {
      return fmt::format("{}{}{}", member.Key(), inner->starts_with('[') ? "" : ".", *inner);
    }
  }
  return std::nullopt;
}

util::Result<json::Document> parseJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return util::Errorf("invalid JSON: {}", doc.error().Message());
  // Done on the whole document before any record is looked at, so a repeat is found even below a
  // member that the record does not know.
  if (auto key = repeatedKey(doc->Root())) {
    return util::Errorf("repeated property {}", util::Quote(util::Excerpt(*key)));
  }
  return doc;
}

}  // namespace

// Returns null when there is no such parameter, or when params was not an object and nothing was
// stored. The pointer goes into `params` and is good only while that vector is unchanged.
const Param* Message::Find(std::string_view key) const {
  for (const Param& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

tl::expected<Message, MessageError> ParseMessage(std::string_view line) {
  auto parsed = json::Document::Parse(line);
  if (!parsed) {
    return tl::unexpected(MessageError{
        kParseError, fmt::format("parse error: {}", parsed.error().Message()), "null"});
  }
  // Kept behind a shared pointer so that the message can take it over without the document itself
  // moving; `root` and the values taken from it depend on it.
  auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  const json::Value root = doc->Root();
  if (root.Kind() == JsonType::kArray) {
    return tl::unexpected(invalid("batches are not supported"));
  }
  if (root.Kind() != JsonType::kObject) {
    return tl::unexpected(invalid("a message must be a JSON object"));
  }
  // A repeated "id" leaves nothing certain to answer to.
  size_t ids = 0;
  for (const json::Value member : root) ids += member.Key() == "id" ? 1U : 0U;
  // Answers to null, before Find could settle on one of the ids. The general check for repeats
  // needs the id to answer to, so it comes later.
  if (ids > 1) return tl::unexpected(invalid("repeated key \"id\""));

  Message m;
  const std::optional<json::Value> id = root.Find("id");
  if (id) {
    // An id of null is present and so refused here; it does not turn the message into a
    // notification.
    if (id->Kind() != JsonType::kNumber && id->Kind() != JsonType::kString) {
      return tl::unexpected(invalid("\"id\" must be a string or a number"));
    }
    m.id = id->Json();
  }
  // From here on every refusal carries the sender's id, if there was one.
  const std::string answerTo = id ? m.id : "null";
  if (auto twice = repeatedKey(root)) {
    return tl::unexpected(
        invalid(fmt::format("repeated key {}", util::Quote(util::Excerpt(*twice))), answerTo));
  }

  const std::optional<json::Value> jsonrpc = root.Find("jsonrpc");
  if (!jsonrpc || jsonrpc->Kind() != JsonType::kString || jsonrpc->String() != "2.0") {
    return tl::unexpected(invalid("\"jsonrpc\" must be \"2.0\"", answerTo));
  }

  const std::optional<json::Value> method = root.Find("method");
  if (!method) {
    // Looked at only when there is no method: a message with both a method and a result counts as
    // a request or notification.
    if (root.Find("result") || root.Find("error")) {
      m.kind = Message::Kind::kResponse;
      return m;
    }
    return tl::unexpected(invalid("no \"method\"", answerTo));
  }
  if (method->Kind() != JsonType::kString) {
    return tl::unexpected(invalid("\"method\" must be a string", answerTo));
  }
  m.method = std::string(method->String());
  m.kind = id ? Message::Kind::kRequest : Message::Kind::kNotification;

  const std::optional<json::Value> params = root.Find("params");
  // A null params is treated as if it were left out. An array sets hasParams alone, which lets the
  // caller refuse it with an answer.
  if (params && params->Kind() != JsonType::kNull) {
    m.hasParams = true;
    if (params->Kind() == JsonType::kObject) {
      m.paramsIsObject = true;
      for (json::Value member : *params) {
        Param p;
        p.key = std::string(member.Key());
        p.type = member.Kind();
        p.json = member.Json();
        p.text = std::string(member.String());
        // Stays tied to the parsed document, unlike the strings copied above, so the message has
        // to keep that document.
        p.value = member;
        m.params.push_back(std::move(p));
      }
      // Needed only when parameters were stored. In the other cases the message holds copies, and
      // the document can go when this function returns.
      m.document = std::move(doc);
    }
  }
  return m;
}

// Checks the text in full, including for repeated members, but stores nothing.
util::Status Validate(std::string_view json, const util::wire::TypeInfo& type) {
  MORV_TRY_ASSIGN(json::Document doc, parseJSON(json));
  return walkArguments(doc.Root(), type, nullptr);
}

util::Status LimitStrings(std::string_view json, size_t maxBytes) {
  MORV_TRY_ASSIGN(json::Document doc, parseJSON(json));
  return LimitStrings(doc.Root(), maxBytes);
}

// For a value that is parsed already. It looks at lengths alone; repeated members are caught by
// the overload that takes text.
util::Status LimitStrings(const util::json::Value& value, size_t maxBytes) {
  std::string path;
  return limitStrings(value, maxBytes, path);
}

// Expects repeated members to have been refused already, as ParseMessage does for its whole line.
// Checking and storing happen in one walk, so after an error `out` may hold the members that came
// before it.
util::Status DecodeArguments(const util::json::Value& arguments, const util::wire::TypeInfo& type,
                             void* out) {
  if (auto st = walkArguments(arguments, type, out); !st) {
    return util::Wrapf(std::move(st).error(), "validating \"arguments\"");
  }
  return util::Ok();
}

util::Status DecodeArguments(std::string_view arguments, const util::wire::TypeInfo& type,
                             void* out) {
  auto doc = parseJSON(arguments);
  // Wrapped like an error of the walk, so callers see one form for both. The walk's own errors are
  // wrapped in the overload called below, not a second time here.
  if (!doc) return util::Wrapf(std::move(doc).error(), "validating \"arguments\"");
  return DecodeArguments(doc->Root(), type, out);
}

}  // namespace morv::mcpserver
