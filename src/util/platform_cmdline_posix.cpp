// The command line on POSIX systems: the arguments arrive as bytes, which are taken as UTF-8.
#include "util/platform.hpp"

namespace morv::util {

std::vector<std::string> CommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc <= 1 || argv == nullptr) return args;
  args.reserve(static_cast<size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace morv::util
