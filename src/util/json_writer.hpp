#pragma once

// Writing JSON: text for the service, for --json and for the agent protocol, from records
// (wire::TypeInfo) or piece by piece.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/wire.hpp"

namespace morv::util::json {

/// Writes JSON text. Strings are escaped for safe embedding: "<", ">", "&", U+2028 and U+2029
/// become \u escapes and invalid UTF-8 becomes \ufffd. With an indent, members and elements go
/// on their own lines, two blanks per level; empty objects and arrays stay "{}" and "[]".
class Writer {
public:
  explicit Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}
  /// A writer that hands its text to `sink` in pieces of about `chunk` bytes, so that a large
  /// document never sits in memory whole. Call Finish() after the last value.
  Writer(std::string& out, bool indent, void (*sink)(std::string_view, void*), void* sinkArg,
         size_t chunk = size_t{64} * 1024)
      : out_(out), indent_(indent), sink_(sink), sinkArg_(sinkArg), chunk_(chunk) {}
  /// Hands what is left to the sink, if there is one.
  void Finish() {
    if (sink_ != nullptr && !out_.empty()) {
      sink_(out_, sinkArg_);
      out_.clear();
    }
  }

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  /// Writes a member name; the next call writes its value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  /// Writes a value that is already JSON text.
  void Raw(std::string_view json);

private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();

  std::string& out_;
  bool indent_;
  // One entry per open container: whether it holds an element yet.
  std::vector<char> nonEmpty_;
  bool afterKey_ = false;
  void (*sink_)(std::string_view, void*) = nullptr;
  void* sinkArg_ = nullptr;
  size_t chunk_ = 0;
};

/// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);

/// Encodes a value described by `type`.
void EncodeValue(Writer& w, const wire::TypeInfo& type, const void* value);

/// Encodes a value as JSON: compact, or indented by two blanks per level.
template <class T>
std::string Encode(const T& value, bool indent) {
  std::string out;
  Writer w(out, indent);
  EncodeValue(w, wire::TypeOf<T>(), &value);
  return out;
}

}  // namespace morv::util::json
