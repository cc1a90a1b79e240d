// The document view: the parser's own DOM, read in place through opaque places.
#include "util/json_document.hpp"

#include <cstring>
#include <type_traits>

#include "util/json_simdjson.hpp"

namespace morv::util::json {

namespace dom = adapter::dom;

// Parses JSON text into a heap-held simdjson document and reads it through small copyable views.
// Parsing fills the document and its root element together, and Root() packs that element into a
// Value. From there each accessor unpacks the stored bytes into a simdjson element or iterator,
// asks it, and packs any new position again. Views own nothing: their bytes point into the
// document, so it must outlive them.
struct Document::Parsed {
  dom::document doc;
  dom::element root;
};

namespace {

template <class T>
constexpr bool kFitsPlace = sizeof(T) == sizeof(detail::Place) &&
                            alignof(T) <= alignof(detail::Place) && std::is_trivially_copyable_v<T>;
// Packing copies raw bytes, so a simdjson type that outgrew Place or stopped being trivially
// copyable must fail the build here rather than corrupt views at run time.
static_assert(kFitsPlace<dom::element> && kFitsPlace<dom::array::iterator> &&
              kFitsPlace<dom::object::iterator>);

template <class T>
detail::Place toPlace(const T& x) {
  detail::Place p;
  std::memcpy(p.bytes, &x, sizeof x);
  return p;
}

// T must be the type that was packed, since the bytes carry no tag. For iterators, object_ records
// which of the two it was.
template <class T>
T fromPlace(const detail::Place& p) {
  T x;
  std::memcpy(&x, p.bytes, sizeof x);
  return x;
}

// A parser keeps its buffers between documents; each thread has its own.
dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
  case Type::kNull:
    return "null";
  case Type::kBoolean:
    return "boolean";
  case Type::kNumber:
    return "number";
  case Type::kString:
    return "string";
  case Type::kArray:
    return "array";
  case Type::kObject:
    return "object";
  }
  return "value";
}

Document::Document(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(const char* data, size_t size, bool padded) {
  auto parsed = std::make_unique<Parsed>();
  // The result goes into parsed->doc, not into the parser's own document, so the next parse on
  // this thread leaves earlier Documents intact. Passing !padded lets simdjson copy the input into
  // a padded buffer when the caller's has no room to read past its end.
  if (auto err =
          threadParser().parse_into_document(parsed->doc, data, size, !padded).get(parsed->root)) {
    return Error(std::string(adapter::Reason(err)));
  }
  return Document(std::move(parsed));
}

Result<Document> Document::Parse(std::string_view text) {
  return parse(text.data(), text.size(), false);
}

Result<Document> Document::Parse(const Buffer& text) {
  // A 100-byte text needs a capacity of at least 164 to be parsed without a copy.
  return parse(text.Data(), text.Size(), text.Capacity() >= text.Size() + Buffer::kPadding);
}

Value Document::Root() const {
  Value v;
  v.at_ = toPlace(parsed_->root);
  return v;
}

Type Value::Kind() const {
  switch (fromPlace<dom::element>(at_).type()) {
  case dom::element_type::ARRAY:
    return Type::kArray;
  case dom::element_type::OBJECT:
    return Type::kObject;
  case dom::element_type::INT64:
  case dom::element_type::UINT64:
  case dom::element_type::DOUBLE:
    return Type::kNumber;
  case dom::element_type::STRING:
    return Type::kString;
  case dom::element_type::BOOL:
    return Type::kBoolean;
  case dom::element_type::NULL_VALUE:
    break;
  }
  return Type::kNull;
}

NumberForm Value::Form() const {
  // 9223372036854775807 gives kInt64, 9223372036854775808 gives kUint64, and 1.0 gives kOther
  // because it was written with a fraction.
  switch (fromPlace<dom::element>(at_).type()) {
  case dom::element_type::INT64:
    return NumberForm::kInt64;
  case dom::element_type::UINT64:
    return NumberForm::kUint64;
  default:
    return NumberForm::kOther;
  }
}

bool Value::Bool() const {
  bool b = false;
  return fromPlace<dom::element>(at_).get_bool().get(b) == simdjson::SUCCESS && b;
}

int64_t Value::Int() const {
  int64_t n = 0;
  const auto e = fromPlace<dom::element>(at_);
  if (e.type() != dom::element_type::INT64 || e.get_int64().get(n) != simdjson::SUCCESS) return 0;
  return n;
}

std::string_view Value::String() const {
  std::string_view s;
  if (fromPlace<dom::element>(at_).get_string().get(s) != simdjson::SUCCESS) return {};
  return s;
}

std::string Value::Json() const { return simdjson::minify(fromPlace<dom::element>(at_)); }

ValueIterator Value::iterator(bool end) const {
  const auto e = fromPlace<dom::element>(at_);
  ValueIterator it;
  dom::array arr;
  dom::object obj;
  if (e.get_array().get(arr) == simdjson::SUCCESS) {
    it.at_ = toPlace(end ? arr.end() : arr.begin());
  } else if (e.get_object().get(obj) == simdjson::SUCCESS) {
    it.at_ = toPlace(end ? obj.end() : obj.begin());
    it.object_ = true;
  }
  // A scalar matches neither branch, so begin() and end() both return the default iterator and a
  // loop over it runs zero times.
  return it;
}

ValueIterator Value::begin() const { return iterator(false); }

ValueIterator Value::end() const { return iterator(true); }

std::optional<Value> Value::Find(std::string_view key) const {
  // A linear scan, so of duplicate names the first wins: "a" in {"a":1,"a":2} finds 1. An array
  // that has elements stops at the first one.
  for (auto it = begin(), last = end(); it != last; ++it) {
    if (!it.object_) return std::nullopt;
    Value v = *it;
    if (v.Key() == key) return v;
  }
  return std::nullopt;
}

Value ValueIterator::operator*() const {
  Value v;
  if (object_) {
    const dom::key_value_pair member = *fromPlace<dom::object::iterator>(at_);
    v.at_ = toPlace(member.value);
    // The key is a view into the document's string storage, not a copy.
    v.key_ = member.key;
  } else {
    v.at_ = toPlace(*fromPlace<dom::array::iterator>(at_));
  }
  return v;
}

// There is no bounds check, so the caller must compare with end() before advancing.
ValueIterator& ValueIterator::operator++() {
  if (object_) {
    auto it = fromPlace<dom::object::iterator>(at_);
    at_ = toPlace(++it);
  } else {
    auto it = fromPlace<dom::array::iterator>(at_);
    at_ = toPlace(++it);
  }
  return *this;
}

bool operator==(const ValueIterator& a, const ValueIterator& b) {
  // A default iterator (of a scalar) has only zero bytes, which equal each other.
  return a.object_ == b.object_ && std::memcmp(a.at_.bytes, b.at_.bytes, sizeof a.at_.bytes) == 0;
}

}  // namespace morv::util::json
