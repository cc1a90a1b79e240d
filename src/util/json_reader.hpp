#pragma once

// Reading JSON into records (wire::TypeInfo): whole answers, and long lists one element at a
// time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/wire.hpp"
#include "util/wire_walk.hpp"

namespace morv::util::json {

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
using ElementSink = wire::ElementSink;

/// Decodes as DecodeValue does into `list`, whose type is a list or an optional list, except that
/// the elements of the list are handed to `sink` one at a time, in order, instead of being stored:
/// `list` ends up absent (null) or present and empty. The parser indexes the whole text first, but
/// each element is decoded as it is reached and handed over, so that the list is never held
/// decoded. The errors are those of DecodeValue, or the first failure of Take; on an error,
/// elements before it may have been taken.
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
