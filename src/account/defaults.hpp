#pragma once

// What the service is asked for when a person, a stack file or an agent leaves a value out.

#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace morv::account {

/// The image of a new server.
inline constexpr std::string_view kDefaultImage = "ubuntu-24.04";
/// The direction of a new firewall rule.
inline constexpr std::string_view kDefaultDirection = "inbound";
/// The source prefix of a new firewall rule: every address.
inline constexpr std::string_view kEverySource = "::/0";

/// `text`, or `fallback` when `text` is empty or blank.
inline std::string OrDefault(std::string_view text, std::string_view fallback) {
  return std::string(util::IsBlank(text) ? fallback : text);
}

}  // namespace morv::account
