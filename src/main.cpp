#include "cmd/root.hpp"

int main(int argc, char** argv) { return morv::cmd::Main(argc, argv); }
