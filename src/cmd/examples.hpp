#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"

namespace morv::cmd {

/// A real invocation of a command and what it does, for the EXAMPLES of its manual page.
struct Example {
  std::string_view command;  ///< as typed, "morv" first
  std::string_view meaning;  ///< one line
};

/// The examples of one command's page.
struct PageExamples {
  std::string_view path;  ///< "morv vm create"
  std::vector<Example> examples;
};

/// Every page's examples.
const std::vector<PageExamples>& AllExamples();

/// The examples of `c` (by its path); none for a command without a page.
std::span<const Example> ExamplesOf(const Command& c);

}  // namespace morv::cmd
