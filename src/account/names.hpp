#pragma once

// Picking a record of a listed collection by its name. The commands' lookups and the agent
// server's share this rule, so that a name reaches the same record, or none, through either.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/unicode.hpp"

namespace morv::account {

/// The records that `name` names, in list order: those whose `key` member is exactly `name`
/// when there is any, otherwise those whose `key` equals it under simple case folding. Nothing is
/// trimmed. More than one means the name alone cannot tell which record is meant.
template <class T>
std::vector<const T*> MatchName(const std::vector<T>& items, std::string_view name,
                                std::string T::*key) {
  std::vector<const T*> exact;
  std::vector<const T*> folded;
  for (const T& item : items) {
    const std::string& k = item.*key;
    if (k == name) {
      exact.push_back(&item);
    } else if (exact.empty() && util::EqualFold(k, name)) {
      folded.push_back(&item);
    }
  }
  return exact.empty() ? folded : exact;
}

/// MatchName by the records' Name.
template <class T>
std::vector<const T*> MatchName(const std::vector<T>& items, std::string_view name) {
  return MatchName(items, name, &T::Name);
}

/// "<noun> name %q is ambiguous: %q, %q; <advice>", the names joined in the order given.
util::Error AmbiguousName(std::string_view noun, std::string_view name,
                          const std::vector<std::string_view>& names, std::string_view advice);

/// The same, with the `key` members of `matches`.
template <class T>
util::Error AmbiguousName(std::string_view noun, std::string_view name,
                          const std::vector<const T*>& matches, std::string_view advice,
                          std::string T::*key) {
  std::vector<std::string_view> names;
  names.reserve(matches.size());
  for (const T* m : matches) names.push_back(m->*key);
  return AmbiguousName(noun, name, names, advice);
}

/// The same, with the Names of `matches`.
template <class T>
util::Error AmbiguousName(std::string_view noun, std::string_view name,
                          const std::vector<const T*>& matches, std::string_view advice) {
  return AmbiguousName(noun, name, matches, advice, &T::Name);
}

}  // namespace morv::account
