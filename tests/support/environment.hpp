#pragma once

// Changes to this process's environment, for unit tests on either system.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace morv::test {

#ifdef _WIN32
// The narrow variables are in the ANSI code page; the wide ones hold any UTF-8 value.
inline std::wstring Wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}
#endif

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  (void)_wputenv_s(Wide(name).c_str(), Wide(value).c_str());
#else
  (void)::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable there.
  (void)_wputenv_s(Wide(name).c_str(), L"");
#else
  (void)::unsetenv(name);
#endif
}

/// Whether this Windows program runs under Wine, which differs from Windows where a test says
/// so (it keeps no access lists on files, and enforces no job limits).
inline bool UnderWine() {
#ifdef _WIN32
  return std::getenv("MORV_TEST_UNDER_WINE") != nullptr;
#else
  return false;
#endif
}

}  // namespace morv::test
