#include "cmd/root.hpp"

namespace morv::cmd {

int Execute(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace morv::cmd
