#pragma once

// Records read from util::yaml's tree on the record walker (wire_walk.hpp): a file's keys are the
// fields' YAML keys, declared beside the fields.

#include <cstddef>

#include "util/error.hpp"
#include "util/wire.hpp"
#include "util/yaml.hpp"

namespace morv::util::yaml {

/// How a file is read.
enum class Reading {
  /// A file a person writes by the documented rules: an unknown key, a key given twice and a key
  /// that is not a string are errors, and errors name the value's whole path
  /// ("spec.servers[0].count"). Visits through aliases are bounded by the text's size.
  kStrict,
  /// A file the program writes and a person may edit: unknown and non-string keys are skipped,
  /// a repeated key's last value wins, and errors name the value by its own key.
  kLenient,
};

/// Decodes `doc` (parsed from a text of `textBytes` bytes) into `out`, described by `type`.
/// Strings may be !!binary (base64); null leaves a value empty. Errors, each "yaml: line <n>: "
/// and: "<what> must be a mapping, not <kind>" ("the document" at the top; <kind> "a scalar",
/// "a sequence", "a mapping" or "null"), "<what> must be a sequence, not <kind>", "<what> must be
/// a string, not <kind>", "<what> is not valid base64", "<what> must be an integer, not the
/// string %q", "<what> must be an integer, got %q", "<what> <text> is out of range", "<what> must
/// be true or false, not <kind>", "<what> must be true or false, got %q"; strict only: "a key in
/// <what> must be a string, not <kind>", "unknown key %q in <what>", "key %q repeated in <what>
/// (first on line <n>)", "the document is too large once its aliases are expanded". A map's
/// entries are named "<element record's name> <key>", their keys "a <element record's name> name".
Status DecodeRecord(const Document& doc, size_t textBytes, const wire::TypeInfo& type, void* out,
                    Reading reading);

template <class T>
Status DecodeRecord(const Document& doc, size_t textBytes, T& out, Reading reading) {
  return DecodeRecord(doc, textBytes, wire::TypeOf<T>(), &out, reading);
}

}  // namespace morv::util::yaml
