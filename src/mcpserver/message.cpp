// The agent protocol's reading side, built on the JSON adapter's documents.
#include "mcpserver/message.hpp"

#include <fmt/format.h>

namespace morv::mcpserver {
namespace {

namespace json = util::json;
namespace wire = util::wire;

MessageError invalid(std::string_view why, std::string id = "null") {
  return MessageError{kInvalidRequest, fmt::format("invalid request: {}", why), std::move(id)};
}

// ---------------------------------------------------------------------------------------------
// Validation

class Validator {
public:
  util::Status value(const json::Value& v, const wire::TypeInfo& t, std::string& path,
                     bool nullable);

private:
  util::Status record(const json::Value& obj, const wire::TypeInfo& t, std::string& path);
};

std::string wantName(const wire::TypeInfo& t, bool nullable) {
  std::string_view name;
  switch (t.kind) {
  case wire::Kind::kString:
  case wire::Kind::kTime:
    name = "string";
    break;
  case wire::Kind::kInt:
    name = "integer";
    break;
  case wire::Kind::kBool:
    name = "boolean";
    break;
  case wire::Kind::kList:
    name = "array";
    nullable = true;
    break;
  case wire::Kind::kRecord:
    name = "object";
    break;
  case wire::Kind::kRaw:
    return "any value";
  case wire::Kind::kOptional:
    return wantName(*t.elem, true);
  }
  return nullable ? fmt::format("{} or null", name) : std::string(name);
}

util::Error atPath(const std::string& path, std::string_view what) {
  if (path.empty()) return util::Error(std::string(what));
  return util::Errorf("property \"{}\": {}", path, what);
}

util::Status Validator::value(const json::Value& v, const wire::TypeInfo& t, std::string& path,
                              bool nullable) {
  const JsonType jt = v.Kind();
  if (t.kind == wire::Kind::kOptional) return value(v, *t.elem, path, true);
  if (t.kind == wire::Kind::kRaw) return util::Ok();
  if (jt == JsonType::kNull && (nullable || t.kind == wire::Kind::kList)) return util::Ok();
  auto mismatch = [&] {
    return atPath(path, fmt::format("got {}, want {}", json::TypeName(jt), wantName(t, nullable)));
  };
  switch (t.kind) {
  case wire::Kind::kString:
  case wire::Kind::kTime:
    if (jt != JsonType::kString) return mismatch();
    return util::Ok();
  case wire::Kind::kBool:
    if (jt != JsonType::kBoolean) return mismatch();
    return util::Ok();
  case wire::Kind::kInt:
    if (jt != JsonType::kNumber) return mismatch();
    if (v.Form() == json::NumberForm::kInt64) return util::Ok();
    if (v.Form() == json::NumberForm::kUint64) {
      return atPath(path, fmt::format("{} is out of range", v.Json()));
    }
    return mismatch();
  case wire::Kind::kList: {
    if (jt != JsonType::kArray) return mismatch();
    size_t i = 0;
    for (json::Value item : v) {
      const size_t mark = path.size();
      path += fmt::format("[{}]", i++);
      MORV_TRY(value(item, *t.elem, path, false));
      path.resize(mark);
    }
    return util::Ok();
  }
  case wire::Kind::kRecord:
    if (jt != JsonType::kObject) return mismatch();
    return record(v, t, path);
  case wire::Kind::kRaw:
  case wire::Kind::kOptional:
    break;
  }
  return util::Ok();
}

util::Status Validator::record(const json::Value& obj, const wire::TypeInfo& t, std::string& path) {
  const size_t mark = path.size();
  auto enter = [&](std::string_view key) {
    if (!path.empty()) path.push_back('.');
    path.append(key);
  };
  for (json::Value member : obj) {
    const wire::FieldInfo* field = nullptr;
    for (size_t i = 0; i < t.fieldCount; ++i) {
      if (t.fields[i].key == member.Key()) {
        field = &t.fields[i];
        break;
      }
    }
    enter(member.Key());
    if (field == nullptr) return util::Errorf("unexpected property \"{}\"", path);
    MORV_TRY(value(member, *field->type, path, false));
    path.resize(mark);
  }
  for (size_t i = 0; i < t.fieldCount; ++i) {
    const wire::FieldInfo& f = t.fields[i];
    if ((f.flags & wire::kOmitEmpty) != 0) continue;
    if (!obj.Find(f.key)) {
      enter(f.key);
      return util::Errorf("missing required property \"{}\"", path);
    }
  }
  return util::Ok();
}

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

util::Result<json::Document> parseJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return util::Errorf("invalid JSON: {}", doc.error().Message());
  return doc;
}

}  // namespace

const Param* Message::Find(std::string_view key) const {
  for (const Param& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

tl::expected<Message, MessageError> ParseMessage(std::string_view line) {
  auto doc = json::Document::Parse(line);
  if (!doc) {
    return tl::unexpected(
        MessageError{kParseError, fmt::format("parse error: {}", doc.error().Message()), "null"});
  }
  const json::Value root = doc->Root();
  if (root.Kind() == JsonType::kArray) {
    return tl::unexpected(invalid("batches are not supported"));
  }
  if (root.Kind() != JsonType::kObject) {
    return tl::unexpected(invalid("a message must be a JSON object"));
  }

  Message m;
  const std::optional<json::Value> id = root.Find("id");
  if (id) {
    if (id->Kind() != JsonType::kNumber && id->Kind() != JsonType::kString) {
      return tl::unexpected(invalid("\"id\" must be a string or a number"));
    }
    m.id = id->Json();
  }
  const std::string answerTo = id ? m.id : "null";

  const std::optional<json::Value> jsonrpc = root.Find("jsonrpc");
  if (!jsonrpc || jsonrpc->Kind() != JsonType::kString || jsonrpc->String() != "2.0") {
    return tl::unexpected(invalid("\"jsonrpc\" must be \"2.0\"", answerTo));
  }

  const std::optional<json::Value> method = root.Find("method");
  if (!method) {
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
        m.params.push_back(std::move(p));
      }
    }
  }
  return m;
}

util::Status Validate(std::string_view json, const util::wire::TypeInfo& type) {
  MORV_TRY_ASSIGN(json::Document doc, parseJSON(json));
  std::string path;
  Validator v;
  return v.value(doc.Root(), type, path, false);
}

util::Status LimitStrings(std::string_view json, size_t maxBytes) {
  MORV_TRY_ASSIGN(json::Document doc, parseJSON(json));
  std::string path;
  return limitStrings(doc.Root(), maxBytes, path);
}

}  // namespace morv::mcpserver
