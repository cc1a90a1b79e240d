// The unit tests' main. Where there is no fork, a contained child is a new run of the program
// that starts it, here of the tests: such a run does its task and nothing else.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "util/platform.hpp"

namespace morv::util {
std::vector<ChildTask> TestChildTasks();
}  // namespace morv::util

int main(int argc, char** argv) {
  using namespace morv::util;
  if (std::optional<int> status = ChildMain(CommandLine(argc, argv), TestChildTasks())) {
    return *status;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
