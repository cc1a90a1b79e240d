#pragma once

// The one walker over record declarations (TypeInfo): it takes a tree of values (JSON from the
// service, an agent's arguments, a YAML file), follows the declaration down it and stores what it
// finds, or only checks it when there is nowhere to store. What differs between trees and callers
// is kept out of it: the Rules say how keys are matched and which faults a record refuses, and
// the Source reads its own tree and words its own errors.
//
// A Source provides:
//   using Node;     a value of the tree, cheap to copy
//   using KeyRef;   where a member's key was written, for messages
//   Result<Shape> shape(Node&)
//   Status null(Node&, const TypeInfo&, void* out, const Step&, bool nullable)
//       for null where the type is no optional
//   Status scalar(Node&, const TypeInfo&, void* out, const Step&, bool nullable)
//       for string, integer, boolean, time and raw types
//   Error mismatch(Node&, Shape, const TypeInfo&, const Step&, bool nullable)
//       a list, map or record type given a value of another shape
//   Status elements(Node&, F each)            each(Node element, size_t index) -> Status
//   Status members(Node&, const Step& record, F each)
//       each(const KeyRef&, std::string_view key, Node value) -> Status; a key the source cannot
//       read as text it refuses or skips itself
//   Status entries(Node&, const Step& map, const TypeInfo& elem, F each)
//       the same for a map: each(std::string_view key, Node value) -> Status
//   Error unknownKey(const KeyRef&, std::string_view key, const Step& record)
//   Error repeatedKey(const KeyRef&, std::string_view key, const KeyRef& first, const Step&)
//   Error missingField(const Step& field)
// Every `out` may be null: the walk then only checks.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/wire.hpp"

namespace morv::util::wire {

/// The shape of a value in a tree, as far as the walker cares.
enum class Shape { kNull, kScalar, kList, kObject };

/// Where a value sits: a chain of steps back to the top, read only when an error is worded.
struct Step {
  enum class Kind { kTop, kField, kElement, kMapValue };
  Kind kind = Kind::kTop;
  const Step* parent = nullptr;
  /// kField: the record; kMapValue: the map's element type.
  const TypeInfo* type = nullptr;
  /// kField: the field's key as the tree wrote it; kMapValue: the entry's key.
  std::string_view key;
  /// kElement: the index in the list.
  size_t index = 0;
};

/// "a.b[2].c": the keys of fields and map entries and the indexes of elements, from the top;
/// empty at the top.
inline std::string PathOf(const Step& s) {
  switch (s.kind) {
  case Step::Kind::kTop:
    return {};
  case Step::Kind::kElement:
    return fmt::format("{}[{}]", PathOf(*s.parent), s.index);
  case Step::Kind::kField:
  case Step::Kind::kMapValue:
    break;
  }
  std::string path = PathOf(*s.parent);
  if (!path.empty()) path.push_back('.');
  path.append(s.key);
  return path;
}

/// The nearest field at or above `s`, or nullptr at the top.
inline const Step* FieldOf(const Step& s) {
  const Step* at = &s;
  while (at != nullptr && at->kind != Step::Kind::kField) at = at->parent;
  return at;
}

/// How a walk treats a record's members.
struct Rules {
  /// Match YAML keys (FieldInfo::yamlKey) instead of wire keys.
  bool yamlKeys = false;
  /// After no exact match, a key is matched without regard to case.
  bool foldCase = false;
  /// A key no field declares is an error; otherwise it is skipped.
  bool refuseUnknown = false;
  /// A key given twice in one record is an error; otherwise the last one wins.
  bool refuseRepeated = false;
  /// A field that is not kOmitEmpty must be given.
  bool requireFields = false;
};

/// Receives the elements of a list that a walk hands over one at a time.
class ElementSink {
public:
  ElementSink() = default;
  ElementSink(const ElementSink&) = delete;
  ElementSink& operator=(const ElementSink&) = delete;
  virtual ~ElementSink() = default;
  /// A value holding the element type's defaults, for the next element to be decoded into.
  virtual void* Next() = 0;
  /// Takes the element just decoded; a failure ends the walk with it.
  virtual Status Take() = 0;
};

template <class Source>
class Walker {
public:
  using Node = typename Source::Node;

  /// With a sink, the elements of the first list reached go to it, one at a time, instead of
  /// into that list (which is left empty).
  Walker(Source& source, Rules rules, ElementSink* sink = nullptr)
      : src_(source), rules_(rules), sink_(sink) {}

  /// Stores `n` into `out` (of type `t`), or only checks it when `out` is null.
  Status Value(Node n, const TypeInfo& t, void* out, const Step& at) {
    MORV_TRY_ASSIGN(const Shape shape, src_.shape(n));
    return value(n, shape, t, out, at, false);
  }

private:
  // `nullable`: the value sits in an optional.
  Status value(Node& n, Shape shape, const TypeInfo& t, void* out, const Step& at, bool nullable) {
    if (t.kind == Kind::kOptional) {
      if (shape == Shape::kNull) {
        if (out != nullptr) t.disengage(out);
        return Ok();
      }
      return value(n, shape, *t.elem, out != nullptr ? t.engage(out) : nullptr, at, true);
    }
    if (shape == Shape::kNull) return src_.null(n, t, out, at, nullable);
    switch (t.kind) {
    case Kind::kString:
    case Kind::kInt:
    case Kind::kBool:
    case Kind::kTime:
    case Kind::kRaw:
      return src_.scalar(n, t, out, at, nullable);
    case Kind::kList:
      if (shape != Shape::kList) return src_.mismatch(n, shape, t, at, nullable);
      return list(n, t, out, at);
    case Kind::kMap:
      if (shape != Shape::kObject) return src_.mismatch(n, shape, t, at, nullable);
      return map(n, t, out, at);
    case Kind::kRecord:
      if (shape != Shape::kObject) return src_.mismatch(n, shape, t, at, nullable);
      return record(n, t, out, at);
    case Kind::kOptional:
      break;
    }
    return Ok();
  }

  Status list(Node& n, const TypeInfo& t, void* out, const Step& at) {
    if (out != nullptr) t.clear(out);
    // Only the first list goes to the sink; lists inside its elements are stored as usual.
    ElementSink* sink = std::exchange(sink_, nullptr);
    return src_.elements(n, [&](Node e, size_t i) -> Status {
      const Step step{Step::Kind::kElement, &at, nullptr, {}, i};
      if (sink != nullptr) {
        MORV_TRY(Value(e, *t.elem, sink->Next(), step));
        return sink->Take();
      }
      return Value(e, *t.elem, out != nullptr ? t.append(out) : nullptr, step);
    });
  }

  Status map(Node& n, const TypeInfo& t, void* out, const Step& at) {
    if (out != nullptr) t.clear(out);
    return src_.entries(n, at, *t.elem, [&](std::string_view key, Node v) -> Status {
      const Step step{Step::Kind::kMapValue, &at, t.elem, key, 0};
      return Value(v, *t.elem, out != nullptr ? t.put(out, key) : nullptr, step);
    });
  }

  const FieldInfo* find(const TypeInfo& t, std::string_view key) const {
    for (size_t i = 0; i < t.fieldCount; ++i) {
      if ((rules_.yamlKeys ? t.fields[i].yamlKey : t.fields[i].key) == key) return &t.fields[i];
    }
    if (!rules_.foldCase) return nullptr;
    for (size_t i = 0; i < t.fieldCount; ++i) {
      if (EqualFold(rules_.yamlKeys ? t.fields[i].yamlKey : t.fields[i].key, key)) {
        return &t.fields[i];
      }
    }
    return nullptr;
  }

  Status record(Node& n, const TypeInfo& t, void* out, const Step& at) {
    using KeyRef = typename Source::KeyRef;
    const bool track = rules_.refuseRepeated || rules_.requireFields;
    // Where each field was first given; kept only when a rule needs it.
    std::vector<std::pair<bool, KeyRef>> seen(track ? t.fieldCount : 0);
    MORV_TRY(src_.members(n, at, [&](const KeyRef& ref, std::string_view key, Node v) -> Status {
      const FieldInfo* f = find(t, key);
      if (f == nullptr) {
        if (rules_.refuseUnknown) return src_.unknownKey(ref, key, at);
        return Ok();
      }
      if (track) {
        auto& first = seen[static_cast<size_t>(f - t.fields)];
        if (first.first && rules_.refuseRepeated)
          return src_.repeatedKey(ref, key, first.second, at);
        if (!first.first) first = {true, ref};
      }
      const Step step{Step::Kind::kField, &at, &t, rules_.yamlKeys ? f->yamlKey : f->key, 0};
      return Value(v, *f->type, out != nullptr ? f->get(out) : nullptr, step);
    }));
    if (rules_.requireFields) {
      for (size_t i = 0; i < t.fieldCount; ++i) {
        const FieldInfo& f = t.fields[i];
        if (!Required(f) || seen[i].first) continue;
        return src_.missingField(
            Step{Step::Kind::kField, &at, &t, rules_.yamlKeys ? f.yamlKey : f.key, 0});
      }
    }
    return Ok();
  }

  Source& src_;
  Rules rules_;
  ElementSink* sink_;
};

}  // namespace morv::util::wire
