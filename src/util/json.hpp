#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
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

/// Bytes to decode, kept with the spare capacity the parser reads past the end.
class Buffer {
public:
  Buffer() = default;
  explicit Buffer(std::string_view text) { Assign(text); }
  void Reserve(size_t n) { data_.reserve(n + kPadding); }
  void Append(std::string_view chunk);
  void Assign(std::string_view text);
  [[nodiscard]] std::string_view View() const { return data_; }
  [[nodiscard]] size_t Size() const { return data_.size(); }
  /// Replaces invalid UTF-8 with U+FFFD, as a lenient decoder does, and restores the padding.
  void SanitizeUTF8();
  [[nodiscard]] const char* Data() const { return data_.data(); }
  [[nodiscard]] size_t Capacity() const { return data_.capacity(); }
  void EnsurePadding() {
    if (data_.capacity() < data_.size() + kPadding) data_.reserve(data_.size() + kPadding);
  }

  static constexpr size_t kPadding = 64;

private:
  std::string data_;
};

/// Decodes JSON into a value described by `type`: keys matched exactly, else without regard to
/// case; unknown keys skipped; null or a missing key leaves a field as it was (an optional
/// becomes absent on null); a wrong JSON type, a fraction or an out-of-range number for an
/// integer fails. Invalid UTF-8 is replaced with U+FFFD first.
Status DecodeValue(Buffer& body, const wire::TypeInfo& type, void* out);

/// Receives the elements of a list that DecodeEach decodes one at a time.
class ElementSink {
public:
  ElementSink() = default;
  ElementSink(const ElementSink&) = delete;
  ElementSink& operator=(const ElementSink&) = delete;
  virtual ~ElementSink() = default;
  /// A value holding the element type's defaults, for the next element to be decoded into.
  virtual void* Next() = 0;
  /// Takes the element just decoded; a failure ends the decoding with it.
  virtual Status Take() = 0;
};

/// Decodes as DecodeValue does into `list`, whose type is a list or an optional list, except that
/// the elements of the list are handed to `sink` one at a time, in order, instead of being stored:
/// `list` ends up absent (null) or present and empty. The elements of a top-level array of objects
/// are read one by one, so that no index of the whole text is ever built. The errors are those of
/// DecodeValue, or the first failure of Take; on an error, elements before it may have been taken.
Status DecodeEach(Buffer& body, const wire::TypeInfo& listType, void* list, ElementSink& sink);

/// A list kept as the JSON text it came in and decoded one element at a time, as often as needed,
/// so that a long list never sits in memory decoded.
template <class T>
class ListText {
public:
  /// An absent list: the answer had no body.
  ListText() = default;

  /// Decodes every element of `text` for `each` (a callable taking `const T&` and returning a
  /// Status) and keeps the text. Fails as DecodeEach does.
  template <class F>
  static Result<ListText> Read(Buffer&& text, F&& each) {
    ListText list;
    list.text_ = std::move(text);
    list.present_ = false;
    std::optional<std::vector<T>> shape;
    Sink<F> sink(each, &list.size_);
    MORV_TRY(DecodeEach(list.text_, wire::TypeOf<std::optional<std::vector<T>>>(), &shape, sink));
    list.present_ = shape.has_value();
    return list;
  }

  /// Whether the service sent a list (possibly empty) rather than null or nothing.
  [[nodiscard]] bool Present() const { return present_; }
  /// How many elements the list has.
  [[nodiscard]] size_t Size() const { return size_; }

  /// Decodes the elements again, in order, for `each`. Text that Read accepted is read the same
  /// way again, so only `each` can fail.
  template <class F>
  Status ForEach(F&& each) {
    if (!present_) return Ok();
    std::optional<std::vector<T>> shape;
    size_t count = 0;
    Sink<F> sink(each, &count);
    return DecodeEach(text_, wire::TypeOf<std::optional<std::vector<T>>>(), &shape, sink);
  }

private:
  template <class F>
  class Sink final : public ElementSink {
  public:
    Sink(F& each, size_t* count) : each_(each), count_(count) {}
    void* Next() override {
      item_ = T{};
      return &item_;
    }
    Status Take() override {
      ++*count_;
      return each_(static_cast<const T&>(item_));
    }

  private:
    F& each_;
    size_t* count_;
    T item_{};
  };

  Buffer text_;
  bool present_ = false;
  size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading JSON text whose shape is not a record's

enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };

/// "null", "boolean", "number", "string", "array" or "object".
std::string_view TypeName(Type t);

/// How a number was written: an integer that fits int64_t, a larger one that fits uint64_t, or
/// anything else (a fraction, an exponent, a still larger integer).
enum class NumberForm { kInt64, kUint64, kOther };

namespace detail {
struct Node;
class DocumentBuilder;
}  // namespace detail

class Value;

/// Walks the members of an object or the elements of an array, in the order written.
class ValueIterator {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  ValueIterator() = default;
  Value operator*() const;
  ValueIterator& operator++();
  ValueIterator operator++(int) {
    ValueIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ValueIterator& a, const ValueIterator& b) {
    return a.node_ == b.node_;
  }

private:
  friend class Value;
  ValueIterator(const detail::Node* node, const char* text) : node_(node), text_(text) {}

  const detail::Node* node_ = nullptr;
  const char* text_ = nullptr;
};

/// A read-only view of one value of a Document, valid for as long as the document lives (moving
/// the document keeps it valid).
class Value {
public:
  [[nodiscard]] Type Kind() const;
  /// For a number: how it was written. kOther for anything else.
  [[nodiscard]] NumberForm Form() const;
  /// A boolean's value; false for anything else.
  [[nodiscard]] bool Bool() const;
  /// A number of form kInt64; 0 for anything else.
  [[nodiscard]] int64_t Int() const;
  /// A string, unescaped; empty for anything else.
  [[nodiscard]] std::string_view String() const;
  /// The value as compact JSON: no blanks; strings escape only '"', '\' and control characters;
  /// numbers other than 64-bit integers are written in their shortest exact form.
  [[nodiscard]] std::string Json() const;
  /// Appends what Json() returns.
  void AppendJson(std::string& out) const;

  /// An object's first member named `key` (matched exactly); nothing for other kinds.
  [[nodiscard]] std::optional<Value> Find(std::string_view key) const;

  /// The elements of an array or the member values of an object (each with its Key()); empty
  /// for other kinds.
  [[nodiscard]] ValueIterator begin() const;
  [[nodiscard]] ValueIterator end() const;
  /// The member name under which this value sits in its object; empty elsewhere.
  [[nodiscard]] std::string_view Key() const;

private:
  friend class Document;
  friend class ValueIterator;
  Value(const detail::Node* node, const char* text) : node_(node), text_(text) {}

  const detail::Node* node_ = nullptr;
  const char* text_ = nullptr;
};

inline Value ValueIterator::operator*() const { return Value(node_, text_); }

/// A whole JSON text, parsed. The reader checks everything the record decoder checks: syntax,
/// nesting at most 1024 levels deep, numbers in range. Unlike that decoder it refuses text that
/// is not valid UTF-8 instead of mending it; call Buffer::SanitizeUTF8 first for the lenient
/// reading.
class Document {
public:
  /// Parses `text`. The error is the parser's reason alone (for example "The input is not valid
  /// UTF-8"), for the caller to say what it was reading.
  static Result<Document> Parse(std::string_view text);
  /// Parses a buffer in place: no copy is made when its padding is in place.
  static Result<Document> Parse(const Buffer& text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  [[nodiscard]] Value Root() const;

private:
  friend class detail::DocumentBuilder;
  Document();

  std::vector<detail::Node> nodes_;
  std::vector<char> text_;  // the strings and number texts that the nodes point into
};

template <class T>
Status Decode(Buffer& body, T& out) {
  return DecodeValue(body, wire::TypeOf<T>(), &out);
}

template <class T>
Status Decode(std::string_view text, T& out) {
  Buffer b(text);
  return DecodeValue(b, wire::TypeOf<T>(), &out);
}

}  // namespace morv::util::json
