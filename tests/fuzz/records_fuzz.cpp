// Answers from the service are the input the program trusts least. Whatever the bytes, decoding
// must return in bounded time and memory, and whatever it accepts must survive the trip through
// our own JSON: encoding it and decoding that gives the same records, and encoding those again
// gives the same bytes. A list read one element at a time (the long listings' way) must give
// what decoding it whole gives: the same elements, or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/types.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/wire.hpp"

namespace {

namespace wire = morv::util::wire;

void require(bool condition) {
  if (!condition) std::abort();
}

bool emptyValue(const wire::TypeInfo& t, const void* v) {
  switch (t.kind) {
  case wire::Kind::kString:
    return static_cast<const std::string*>(v)->empty();
  case wire::Kind::kInt:
    return *static_cast<const int64_t*>(v) == 0;
  case wire::Kind::kBool:
    return !*static_cast<const bool*>(v);
  case wire::Kind::kRaw:
    return static_cast<const wire::RawJSON*>(v)->json.empty();
  case wire::Kind::kOptional:
    return !t.engaged(v) || (t.elem->kind == wire::Kind::kList && t.elem->size(t.value(v)) == 0);
  case wire::Kind::kList:
    return t.size(v) == 0;
  case wire::Kind::kMap: {
    bool any = false;
    t.forEach(
        v, [](std::string_view, const void*, void* arg) { *static_cast<bool*>(arg) = true; }, &any);
    return !any;
  }
  case wire::Kind::kTime:
  case wire::Kind::kRecord:
    return false;
  }
  return false;
}

// A map's entries compared as they are written: keys in order, values by their JSON.
std::string written(const wire::TypeInfo& t, const void* v) {
  std::string out;
  morv::util::json::Writer w(out, false);
  morv::util::json::EncodeValue(w, t, v);
  return out;
}

// Equality by the wire declaration. A field left out of the encoding when empty comes back in
// its default state, so for such a field "empty on both sides" counts as the same.
bool same(const wire::TypeInfo& t, const void* a, const void* b) {
  switch (t.kind) {
  case wire::Kind::kString:
    return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
  case wire::Kind::kInt:
    return *static_cast<const int64_t*>(a) == *static_cast<const int64_t*>(b);
  case wire::Kind::kBool:
    return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
  case wire::Kind::kTime:
    return *static_cast<const morv::util::Time*>(a) == *static_cast<const morv::util::Time*>(b);
  case wire::Kind::kRaw:
    return *static_cast<const wire::RawJSON*>(a) == *static_cast<const wire::RawJSON*>(b);
  case wire::Kind::kOptional:
    if (t.engaged(a) != t.engaged(b)) return false;
    return !t.engaged(a) || same(*t.elem, t.value(a), t.value(b));
  case wire::Kind::kList: {
    const size_t n = t.size(a);
    if (n != t.size(b)) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!same(*t.elem, t.at(a, i), t.at(b, i))) return false;
    }
    return true;
  }
  case wire::Kind::kMap:
    return written(t, a) == written(t, b);
  case wire::Kind::kRecord:
    for (size_t i = 0; i < t.fieldCount; ++i) {
      const wire::FieldInfo& f = t.fields[i];
      const void* fa = f.cget(a);
      const void* fb = f.cget(b);
      if ((f.flags & wire::kOmitEmpty) != 0 && emptyValue(*f.type, fa) && emptyValue(*f.type, fb)) {
        continue;
      }
      if (!same(*f.type, fa, fb)) return false;
    }
    return true;
  }
  return false;
}

template <class T>
void roundTrip(std::string_view input) {
  T first{};
  morv::util::json::Buffer body(input);
  if (!morv::util::json::Decode(body, first)) return;

  const std::string encoded = morv::util::json::Encode(first, false);
  T second{};
  const auto again = morv::util::json::Decode(std::string_view(encoded), second);
  require(again.has_value());
  require(same(wire::TypeOf<T>(), &first, &second));
  require(morv::util::json::Encode(second, false) == encoded);
  // The indented form is the same document.
  T third{};
  require(morv::util::json::Decode(morv::util::json::Encode(first, true), third).has_value());
  require(same(wire::TypeOf<T>(), &first, &third));
}

template <class T>
void elementwise(std::string_view input) {
  std::optional<std::vector<T>> whole;
  morv::util::json::Buffer body(input);
  const auto decoded = morv::util::json::Decode(body, whole);

  std::vector<T> each;
  auto list = morv::util::json::ListText<T>::Read(morv::util::json::Buffer(input), [&](const T& v) {
    each.push_back(v);
    return morv::util::Ok();
  });
  require(decoded.has_value() == list.has_value());
  if (!decoded) {
    require(decoded.error().Message() == list.error().Message());
    return;
  }
  require(whole.has_value() == list->Present());
  const std::vector<T> none;
  const std::vector<T>& want = whole ? *whole : none;
  require(same(wire::TypeOf<std::vector<T>>(), &want, &each));
  require(list->Size() == each.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<morv::client::List<morv::client::VM>>(input);
  roundTrip<morv::client::SecurityGroup>(input);
  elementwise<morv::client::Plan>(input);
  elementwise<morv::client::VM>(input);
  return 0;
}
