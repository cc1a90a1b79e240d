#pragma once

// Changes to this process's environment, for unit tests on either system.

#include <cstdlib>
#include <string>

namespace morv::test {

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  (void)_putenv_s(name, value.c_str());
#else
  (void)::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable there.
  (void)_putenv_s(name, "");
#else
  (void)::unsetenv(name);
#endif
}

}  // namespace morv::test
