/*
 * Builds the error for a name that fits several records; a quoted name is never empty, so even a
 * blank first candidate gets its separator.
 */
#include "account/names.hpp"

#include "util/quote.hpp"

namespace morv::account {

util::Error AmbiguousName(std::string_view noun, std::string_view name,
                          const std::vector<std::string_view>& names, std::string_view advice) {
  std::string quoted;
  for (std::string_view n : names) {
    if (!quoted.empty()) quoted += ", ";
    quoted += util::Quote(n);
  }
  return util::Errorf("{} name {} is ambiguous: {}; {}", noun, util::Quote(name), quoted, advice);
}

}  // namespace morv::account
