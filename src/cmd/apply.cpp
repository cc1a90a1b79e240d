#include "cmd/app.hpp"

namespace morv::cmd {

std::unique_ptr<Command> applyCmd() {
  auto apply = std::make_unique<Command>("apply", "Make the account match a stack file");
  apply->Run(notImplemented);
  return apply;
}

}  // namespace morv::cmd
