#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"
#include "util/error.hpp"

namespace morv::cmd {

/// The manual page's name of a command: its path with dashes, "morv-vm-create".
std::string ManPageName(const Command& c);

/// The manual page (roff, man macros, section 1) of `c`, rendered from the same pieces as its
/// help text. Every character outside ASCII is written as a roff escape, so the page reads the
/// same whatever the formatter takes its input encoding to be.
std::string ManPage(const Command& c, std::string_view version);

/// A file of the installed tree: a path relative to the data directory (share/) and its text.
struct ShareFile {
  std::string path;
  std::string content;
};

/// Everything installed under share/ that comes from the command tree: a manual page for each
/// command help lists (man/man1/<name>.1) and each shell's completion script where that shell
/// looks for it. `program` is where the program is installed, for the scripts to fall back on.
util::Result<std::vector<ShareFile>> ShareFiles(const Command& root, std::string_view version,
                                                std::string_view program);

/// Writes ShareFiles into the folder `dir`, creating the folders it needs.
util::Status WriteShareFiles(const Command& root, std::string_view version, const std::string& dir,
                             std::string_view program);

}  // namespace morv::cmd
