#pragma once

#include <string>
#include <string_view>

namespace morv::util {

/// `s` as a double-quoted literal (the %q form of messages): '"' and '\' escaped with a backslash;
/// \a \b \f \n \r \t \v; other control bytes and DEL as \xNN; each undecodable byte as \xNN;
/// other non-printable runes as \uNNNN or \UNNNNNNNN (lower-case hex); printable runes unchanged.
[[nodiscard]] std::string Quote(std::string_view s);

} // namespace morv::util
