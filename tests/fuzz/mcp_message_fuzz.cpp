// Every line an agent sends goes through the message reader first. Whatever the bytes, it must
// return, classify the line consistently, and keep what it read faithfully: a message written
// back out from what was read is read again as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcpserver/message.hpp"
#include "util/json_writer.hpp"

namespace {

using morv::mcpserver::JsonType;
using morv::mcpserver::Message;
using morv::mcpserver::Param;

void require(bool condition) {
  if (!condition) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The message as a peer would write it from the fields we kept.
std::string reencode(const Message& m) {
  std::string out;
  morv::util::json::Writer w(out, false);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  if (!m.id.empty()) {
    w.Key("id");
    w.Raw(m.id);
  }
  if (m.kind == Message::Kind::kResponse) {
    w.Key("result");
    w.Null();
  } else {
    w.Key("method");
    w.String(m.method);
  }
  if (m.hasParams) {
    w.Key("params");
    if (m.paramsIsObject) {
      w.BeginObject();
      for (const Param& p : m.params) {
        w.Key(p.key);
        w.Raw(p.json);
      }
      w.EndObject();
    } else {
      w.BeginArray();
      w.EndArray();
    }
  }
  w.EndObject();
  return out;
}

bool sameParams(const Message& a, const Message& b) {
  if (a.params.size() != b.params.size()) return false;
  for (size_t i = 0; i < a.params.size(); ++i) {
    const Param& p = a.params[i];
    const Param& q = b.params[i];
    if (p.key != q.key || p.type != q.type || p.json != q.json || p.text != q.text) return false;
  }
  return true;
}

bool same(const Message& a, const Message& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.hasParams == b.hasParams &&
         a.paramsIsObject == b.paramsIsObject && sameParams(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto first = morv::mcpserver::ParseMessage(line);
  const auto again = morv::mcpserver::ParseMessage(line);
  require(first.has_value() == again.has_value());

  if (!first) {
    const auto& e = first.error();
    require(e.code == again.error().code && e.message == again.error().message &&
            e.id == again.error().id);
    require(
        (e.code == morv::mcpserver::kParseError && startsWith(e.message, "parse error: ") &&
         e.id == "null") ||
        (e.code == morv::mcpserver::kInvalidRequest && startsWith(e.message, "invalid request: ")));
    // The id answered to is one the peer can match: null, or its own id read back.
    if (e.id != "null") {
      const auto idOnly =
          morv::mcpserver::ParseMessage(R"({"jsonrpc":"2.0","method":"m","id":)" + e.id + "}");
      require(idOnly.has_value() && idOnly->id == e.id);
    }
    return 0;
  }

  const Message& m = *first;
  require(same(m, *again));
  switch (m.kind) {
  case Message::Kind::kRequest:
    require(!m.id.empty());
    break;
  case Message::Kind::kNotification:
    require(m.id.empty());
    break;
  case Message::Kind::kResponse:
    require(m.method.empty() && !m.hasParams);
    break;
  }
  require(m.paramsIsObject ? m.hasParams : m.params.empty());
  for (const Param& p : m.params) {
    require(p.type == JsonType::kString || p.text.empty());
    // No member is given twice: each is the one found under its name.
    require(m.Find(p.key) == &p);
  }

  const std::string text = reencode(m);
  const auto reread = morv::mcpserver::ParseMessage(text);
  require(reread.has_value());
  require(same(m, *reread));
  // Compact JSON stays as it is when written out and read again.
  require(reencode(*reread) == text);
  return 0;
}
