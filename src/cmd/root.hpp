#pragma once

namespace morv::cmd {

/// Builds the command tree, runs the command named by argv and returns the exit status:
/// 0 on success; 1 after printing "error: <message>" on standard error.
int Execute(int argc, char** argv);

}  // namespace morv::cmd
