#pragma once

// A read-only view of JSON text of no fixed shape (the agent protocol's messages and tool
// arguments), over the parser's own document.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace morv::util::json {

enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };

/// "null", "boolean", "number", "string", "array" or "object".
std::string_view TypeName(Type t);

/// How a number was written: an integer that fits int64_t, a larger one that fits uint64_t, or
/// anything else (a fraction, an exponent, a still larger integer).
enum class NumberForm { kInt64, kUint64, kOther };

namespace detail {
// A value's place in the parser's document, kept opaque so that only the adapter sees the
// parser: the bytes of its element or iterator, which are a document pointer and an index.
struct Place {
  alignas(void*) unsigned char bytes[2 * sizeof(void*)] = {};
};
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
  friend bool operator==(const ValueIterator& a, const ValueIterator& b);

private:
  friend class Value;
  detail::Place at_;
  bool object_ = false;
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

  /// An object's first member named `key` (matched exactly); nothing for other kinds.
  [[nodiscard]] std::optional<Value> Find(std::string_view key) const;

  /// The elements of an array or the member values of an object (each with its Key()); empty
  /// for other kinds.
  [[nodiscard]] ValueIterator begin() const;
  [[nodiscard]] ValueIterator end() const;
  /// The member name under which this value sits in its object; empty elsewhere.
  [[nodiscard]] std::string_view Key() const { return key_; }

private:
  friend class Document;
  friend class ValueIterator;
  Value() = default;
  // begin() or, with `end`, end().
  [[nodiscard]] ValueIterator iterator(bool end) const;

  detail::Place at_;
  std::string_view key_;
};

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
  struct Parsed;
  explicit Document(std::unique_ptr<Parsed> parsed);
  static Result<Document> parse(const char* data, size_t size, bool padded);

  // On the heap, so that views of it survive a move of the Document.
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace morv::util::json
