#include <cstdio>
#include <exception>

#include "cmd/root.hpp"

int main(int argc, char** argv) {
  // Every error travels as a value; this catch only keeps a library fault from ending the
  // process without the error line.
  try {
    return morv::cmd::Execute(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  } catch (...) {
    std::fputs("error: unexpected failure\n", stderr);
  }
  return 1;
}
