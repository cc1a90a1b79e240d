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

/// What strings escape beyond the quote, the backslash and the C0 controls.
enum class Escapes {
  /// "<", ">", "&", U+2028 and U+2029: text safe to embed in a page or a script.
  kEmbed,
  /// Those, and what a terminal or a line splitter acts on although a reader cannot see it: the
  /// C1 controls U+0080–U+009F, the bidirectional controls (U+061C, U+200E, U+200F,
  /// U+202A–U+202E, U+2066–U+2069) and U+FEFF. The JSON value stays the same.
  kVisible,
};

/// Writes JSON text. Strings are escaped for safe embedding: "<", ">", "&", U+2028 and U+2029
/// become \u escapes and invalid UTF-8 becomes \ufffd (and with Escapes::kVisible, the runes it
/// names too). With an indent, members and elements go on their own lines, two blanks per level;
/// empty objects and arrays stay "{}" and "[]".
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

  /// How the strings written from now on are escaped; Escapes::kEmbed until set.
  void SetEscapes(Escapes escapes) { escapes_ = escapes; }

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
  Escapes escapes_ = Escapes::kEmbed;
};

/// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s, Escapes escapes = Escapes::kEmbed);

/// JSON text as it reads with Escapes::kVisible: each rune that it names, and U+2028 and
/// U+2029, written as a \u escape. Only for JSON text, in which such runes can only stand
/// inside strings; anything else is left as it is, undecodable bytes included.
[[nodiscard]] std::string EscapeVisible(std::string_view json);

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
