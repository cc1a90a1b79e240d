#pragma once

// Records declare their wire keys once, right after their members:
//
//   struct Balance {
//     int64_t Balance = 0;
//     static constexpr std::string_view kName = "Balance";
//     static constexpr auto kFields = std::make_tuple(wire::Field("balance", &Balance::Balance));
//   };
//
// From that one declaration this header derives a run-time description (TypeInfo) that the JSON
// encoder walks, and the one walker (wire_walk.hpp) that decodes JSON and YAML and checks an
// agent's arguments; the JSON Schema generator follows the same description. Supported member
// types: std::string, int64_t, bool, Time, RawJSON (any value, kept as its JSON text), nested
// records, std::optional<T> (null / absent), std::vector<T> and std::map<std::string, T> (an
// object; its keys in sorted order); a list that may be null is std::optional<std::vector<T>>.
//
// A field whose key in YAML files differs from its wire key names it beside the declaration:
//   wire::Field("SSHKey", &Server::SSHKey).Yaml("sshKey")

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/time.hpp"

namespace morv::util::wire {

/// Field flags.
enum : unsigned {
  kNoFlags = 0,
  /// Left out of an encoding when empty ("" / 0 / false / absent optional / empty or null list)
  /// and not listed as required in a schema.
  kOmitEmpty = 1u,
  /// An answer read as this record, as a whole, must carry the field with a value (not null and
  /// not ""): the id of a record the service made, the figure of a balance. A record nested in
  /// another, or an element of a list, is read as it comes.
  kInAnswer = 2u,
};

template <class R, class M>
struct FieldDecl {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  unsigned flags;
  std::string_view description;
  std::string_view yamlKey = {};

  /// The same field under another key in YAML files.
  constexpr FieldDecl Yaml(std::string_view k) const {
    FieldDecl d = *this;
    d.yamlKey = k;
    return d;
  }
};

/// Declares one field: its wire key, the member, flags and (for agent-facing records) a
/// description used in generated schemas.
template <class R, class M>
constexpr FieldDecl<R, M> Field(std::string_view key, M R::*member, unsigned flags = kNoFlags,
                                std::string_view description = {}) {
  return FieldDecl<R, M>{key, member, flags, description, {}};
}

enum class Kind { kString, kInt, kBool, kTime, kRaw, kOptional, kList, kMap, kRecord };

/// A member whose value may be any JSON, held as its JSON text and written out as it is (empty
/// text is written as null). Decoding keeps the text as received.
struct RawJSON {
  std::string json;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

struct TypeInfo;

struct FieldInfo {
  std::string_view key;
  std::string_view yamlKey;  ///< the key in YAML files: `key` unless declared otherwise
  unsigned flags;
  std::string_view description;
  const TypeInfo* type;
  void* (*get)(void* record);
  const void* (*cget)(const void* record);
};

struct TypeInfo {
  Kind kind;
  /// What a decoding error calls a value of this type: the record's name, or the kind's word
  /// ("string", "integer", "boolean", "time", "JSON", "optional", "list", "map").
  std::string_view name;
  /// The JSON type a value of it is written as, the word schemas and argument checks use:
  /// "string" (time included), "integer", "boolean", "array", "object" (records and maps); empty
  /// for an optional (its element's, or null) and for RawJSON (any value).
  std::string_view jsonType;
  const FieldInfo* fields = nullptr;
  size_t fieldCount = 0;
  const TypeInfo* elem = nullptr;  ///< optional, list and map element

  // kOptional
  bool (*engaged)(const void*) = nullptr;
  void* (*engage)(void*) = nullptr;  ///< makes the value present (default) and returns it
  void (*disengage)(void*) = nullptr;
  const void* (*value)(const void*) = nullptr;
  // kList
  size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;
  void (*clear)(void*) = nullptr;  ///< also of a map
  // kMap
  /// Sets `key` to a default value (replacing one already there) and returns it.
  void* (*put)(void*, std::string_view key) = nullptr;
  /// Calls `each` on every entry, in key order.
  void (*forEach)(const void*, void (*each)(std::string_view, const void*, void*), void*) = nullptr;
};

/// Whether a schema lists the field as required, and an argument check insists on it.
inline bool Required(const FieldInfo& f) { return (f.flags & kOmitEmpty) == 0; }

/// Whether null is a value of the type as written: an absent optional, and an absent list.
inline bool Nullable(const TypeInfo& t) {
  return t.kind == Kind::kOptional || t.kind == Kind::kList;
}

template <class T>
const TypeInfo& TypeOf();

namespace detail {

template <class T>
concept Record = requires {
  T::kFields;
  T::kName;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {
  using elem = T;
};

template <class R, size_t I>
FieldInfo makeField() {
  constexpr const auto& decl = std::get<I>(R::kFields);
  using Decl = std::remove_cvref_t<decltype(decl)>;
  using M = typename Decl::member_type;
  static_assert(std::is_same_v<typename Decl::record_type, R>, "field of another record");
  return FieldInfo{
      decl.key,
      decl.yamlKey.empty() ? decl.key : decl.yamlKey,
      decl.flags,
      decl.description,
      &TypeOf<M>(),
      [](void* r) -> void* { return &(static_cast<R*>(r)->*(std::get<I>(R::kFields).member)); },
      [](const void* r) -> const void* {
        return &(static_cast<const R*>(r)->*(std::get<I>(R::kFields).member));
      },
  };
}

template <class R, size_t... I>
const FieldInfo* makeFields(std::index_sequence<I...>) {
  if constexpr (sizeof...(I) == 0) {
    return nullptr;
  } else {
    static const FieldInfo fields[] = {makeField<R, I>()...};
    return fields;
  }
}

inline TypeInfo typeInfo(Kind kind, std::string_view name, std::string_view jsonType) {
  TypeInfo t{};
  t.kind = kind;
  t.name = name;
  t.jsonType = jsonType;
  return t;
}

template <class T>
TypeInfo makeType() {
  if constexpr (std::is_same_v<T, std::string>) {
    return typeInfo(Kind::kString, "string", "string");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return typeInfo(Kind::kInt, "integer", "integer");
  } else if constexpr (std::is_same_v<T, bool>) {
    return typeInfo(Kind::kBool, "boolean", "boolean");
  } else if constexpr (std::is_same_v<T, Time>) {
    return typeInfo(Kind::kTime, "time", "string");
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return typeInfo(Kind::kRaw, "JSON", {});
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::elem;
    TypeInfo t = typeInfo(Kind::kOptional, "optional", {});
    t.elem = &TypeOf<E>();
    t.engaged = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    t.engage = [](void* p) -> void* {
      auto* o = static_cast<T*>(p);
      if (!o->has_value()) o->emplace();
      return &**o;
    };
    t.disengage = [](void* p) { static_cast<T*>(p)->reset(); };
    t.value = [](const void* p) -> const void* { return &**static_cast<const T*>(p); };
    return t;
  } else if constexpr (IsVector<T>::value) {
    TypeInfo t = typeInfo(Kind::kList, "list", "array");
    t.elem = &TypeOf<typename IsVector<T>::elem>();
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    return t;
  } else if constexpr (IsMap<T>::value) {
    TypeInfo t = typeInfo(Kind::kMap, "map", "object");
    t.elem = &TypeOf<typename IsMap<T>::elem>();
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.put = [](void* p, std::string_view key) -> void* {
      auto& value = (*static_cast<T*>(p))[std::string(key)];
      value = typename IsMap<T>::elem{};
      return &value;
    };
    t.forEach = [](const void* p, void (*each)(std::string_view, const void*, void*), void* arg) {
      for (const auto& [key, value] : *static_cast<const T*>(p)) each(key, &value, arg);
    };
    return t;
  } else if constexpr (Record<T>) {
    constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;
    TypeInfo t = typeInfo(Kind::kRecord, T::kName, "object");
    t.fields = makeFields<T>(std::make_index_sequence<n>{});
    t.fieldCount = n;
    return t;
  } else {
    static_assert(sizeof(T) == 0, "type has no wire form");
  }
}

}  // namespace detail

/// The run-time description of T, built once.
template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = detail::makeType<T>();
  return info;
}

/// An empty record (no fields), e.g. the input of a tool that takes no arguments.
struct Empty {
  static constexpr std::string_view kName = "empty";
  static constexpr std::tuple<> kFields{};
};

}  // namespace morv::util::wire
