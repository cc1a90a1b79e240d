// The simdjson adapter of the agent protocol (its DOM API, for dynamic access). Besides this
// file only util/json.cpp, the records' reader, sees simdjson.
#include "mcpserver/message.hpp"

#include <simdjson.h>

#include <fmt/format.h>

namespace morv::mcpserver {
namespace {

namespace dom = simdjson::dom;
namespace wire = util::wire;

// A parser keeps its buffers between documents; each thread has its own.
dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}

JsonType typeOf(const dom::element& e) {
  switch (e.type()) {
  case dom::element_type::ARRAY:
    return JsonType::kArray;
  case dom::element_type::OBJECT:
    return JsonType::kObject;
  case dom::element_type::INT64:
  case dom::element_type::UINT64:
  case dom::element_type::DOUBLE:
    return JsonType::kNumber;
  case dom::element_type::STRING:
    return JsonType::kString;
  case dom::element_type::BOOL:
    return JsonType::kBoolean;
  case dom::element_type::NULL_VALUE:
    return JsonType::kNull;
  }
  return JsonType::kNull;
}

std::string_view jsonTypeName(JsonType t) {
  switch (t) {
  case JsonType::kNull:
    return "null";
  case JsonType::kBoolean:
    return "boolean";
  case JsonType::kNumber:
    return "number";
  case JsonType::kString:
    return "string";
  case JsonType::kArray:
    return "array";
  case JsonType::kObject:
    return "object";
  }
  return "value";
}

MessageError invalid(std::string_view why, std::string id = "null") {
  return MessageError{kInvalidRequest, fmt::format("invalid request: {}", why), std::move(id)};
}

// ---------------------------------------------------------------------------------------------
// Validation

class Validator {
public:
  util::Status value(const dom::element& e, const wire::TypeInfo& t, std::string& path,
                     bool nullable);

private:
  util::Status record(const dom::object& obj, const wire::TypeInfo& t, std::string& path);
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
  case wire::Kind::kOptional:
    return wantName(*t.elem, true);
  }
  return nullable ? fmt::format("{} or null", name) : std::string(name);
}

util::Error atPath(const std::string& path, std::string_view what) {
  if (path.empty()) return util::Error(std::string(what));
  return util::Errorf("property \"{}\": {}", path, what);
}

util::Status Validator::value(const dom::element& e, const wire::TypeInfo& t, std::string& path,
                              bool nullable) {
  const JsonType jt = typeOf(e);
  if (t.kind == wire::Kind::kOptional) return value(e, *t.elem, path, true);
  if (jt == JsonType::kNull && (nullable || t.kind == wire::Kind::kList)) return util::Ok();
  auto mismatch = [&] {
    return atPath(path, fmt::format("got {}, want {}", jsonTypeName(jt), wantName(t, nullable)));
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
    if (e.type() == dom::element_type::INT64) return util::Ok();
    if (e.type() == dom::element_type::UINT64) {
      return atPath(path, fmt::format("{} is out of range", simdjson::minify(e)));
    }
    return mismatch();
  case wire::Kind::kList: {
    if (jt != JsonType::kArray) return mismatch();
    dom::array arr = e.get_array().value_unsafe();
    size_t i = 0;
    for (dom::element item : arr) {
      const size_t mark = path.size();
      path += fmt::format("[{}]", i++);
      MORV_TRY(value(item, *t.elem, path, false));
      path.resize(mark);
    }
    return util::Ok();
  }
  case wire::Kind::kRecord:
    if (jt != JsonType::kObject) return mismatch();
    return record(e.get_object().value_unsafe(), t, path);
  case wire::Kind::kOptional:
    break;
  }
  return util::Ok();
}

util::Status Validator::record(const dom::object& obj, const wire::TypeInfo& t, std::string& path) {
  const size_t mark = path.size();
  auto enter = [&](std::string_view key) {
    if (!path.empty()) path.push_back('.');
    path.append(key);
  };
  for (dom::key_value_pair member : obj) {
    const wire::FieldInfo* field = nullptr;
    for (size_t i = 0; i < t.fieldCount; ++i) {
      if (t.fields[i].key == member.key) {
        field = &t.fields[i];
        break;
      }
    }
    enter(member.key);
    if (field == nullptr) return util::Errorf("unexpected property \"{}\"", path);
    MORV_TRY(value(member.value, *field->type, path, false));
    path.resize(mark);
  }
  for (size_t i = 0; i < t.fieldCount; ++i) {
    const wire::FieldInfo& f = t.fields[i];
    if ((f.flags & wire::kOmitEmpty) != 0) continue;
    if (obj.at_key(f.key).error() == simdjson::NO_SUCH_FIELD) {
      enter(f.key);
      return util::Errorf("missing required property \"{}\"", path);
    }
  }
  return util::Ok();
}

util::Status limitStrings(const dom::element& e, size_t maxBytes, std::string& path) {
  auto tooLong = [&](std::string_view what, size_t n) {
    return atPath(path,
                  fmt::format("a {} of {} bytes, more than the {} allowed", what, n, maxBytes));
  };
  switch (e.type()) {
  case dom::element_type::STRING: {
    const size_t n = e.get_string().value_unsafe().size();
    if (n > maxBytes) return tooLong("string", n);
    return util::Ok();
  }
  case dom::element_type::ARRAY: {
    dom::array arr = e.get_array().value_unsafe();
    size_t i = 0;
    for (dom::element item : arr) {
      const size_t mark = path.size();
      path += fmt::format("[{}]", i++);
      MORV_TRY(limitStrings(item, maxBytes, path));
      path.resize(mark);
    }
    return util::Ok();
  }
  case dom::element_type::OBJECT: {
    dom::object obj = e.get_object().value_unsafe();
    for (dom::key_value_pair member : obj) {
      if (member.key.size() > maxBytes) return tooLong("member name", member.key.size());
      const size_t mark = path.size();
      if (!path.empty()) path.push_back('.');
      path.append(member.key);
      MORV_TRY(limitStrings(member.value, maxBytes, path));
      path.resize(mark);
    }
    return util::Ok();
  }
  default:
    return util::Ok();
  }
}

}  // namespace

const Param* Message::Find(std::string_view key) const {
  for (const Param& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

tl::expected<Message, MessageError> ParseMessage(std::string_view line) {
  dom::element doc;
  if (auto err = threadParser().parse(line.data(), line.size(), true).get(doc)) {
    return tl::unexpected(MessageError{
        kParseError, fmt::format("parse error: {}", simdjson::error_message(err)), "null"});
  }
  if (doc.type() == dom::element_type::ARRAY) {
    return tl::unexpected(invalid("batches are not supported"));
  }
  dom::object obj;
  if (doc.get_object().get(obj)) {
    return tl::unexpected(invalid("a message must be a JSON object"));
  }

  Message m;
  dom::element id;
  const bool hasID = obj.at_key("id").get(id) == simdjson::SUCCESS;
  if (hasID) {
    const JsonType t = typeOf(id);
    if (t != JsonType::kNumber && t != JsonType::kString) {
      return tl::unexpected(invalid("\"id\" must be a string or a number"));
    }
    m.id = simdjson::minify(id);
  }
  const std::string answerTo = hasID ? m.id : "null";

  std::string_view version;
  dom::element jsonrpc;
  if (obj.at_key("jsonrpc").get(jsonrpc) || jsonrpc.get_string().get(version) || version != "2.0") {
    return tl::unexpected(invalid("\"jsonrpc\" must be \"2.0\"", answerTo));
  }

  dom::element method;
  if (obj.at_key("method").get(method)) {
    if (obj.at_key("result").error() == simdjson::SUCCESS ||
        obj.at_key("error").error() == simdjson::SUCCESS) {
      m.kind = Message::Kind::kResponse;
      return m;
    }
    return tl::unexpected(invalid("no \"method\"", answerTo));
  }
  std::string_view name;
  if (method.get_string().get(name)) {
    return tl::unexpected(invalid("\"method\" must be a string", answerTo));
  }
  m.method = std::string(name);
  m.kind = hasID ? Message::Kind::kRequest : Message::Kind::kNotification;

  dom::element params;
  if (obj.at_key("params").get(params) == simdjson::SUCCESS &&
      params.type() != dom::element_type::NULL_VALUE) {
    m.hasParams = true;
    dom::object members;
    if (params.get_object().get(members) == simdjson::SUCCESS) {
      m.paramsIsObject = true;
      for (dom::key_value_pair member : members) {
        Param p;
        p.key = std::string(member.key);
        p.type = typeOf(member.value);
        p.json = simdjson::minify(member.value);
        std::string_view text;
        if (member.value.get_string().get(text) == simdjson::SUCCESS) p.text = std::string(text);
        m.params.push_back(std::move(p));
      }
    }
  }
  return m;
}

util::Status Validate(std::string_view json, const util::wire::TypeInfo& type) {
  dom::element doc;
  if (auto err = threadParser().parse(json.data(), json.size(), true).get(doc)) {
    return util::Errorf("invalid JSON: {}", simdjson::error_message(err));
  }
  std::string path;
  Validator v;
  return v.value(doc, type, path, false);
}

util::Status LimitStrings(std::string_view json, size_t maxBytes) {
  dom::element doc;
  if (auto err = threadParser().parse(json.data(), json.size(), true).get(doc)) {
    return util::Errorf("invalid JSON: {}", simdjson::error_message(err));
  }
  std::string path;
  return limitStrings(doc, maxBytes, path);
}

}  // namespace morv::mcpserver
