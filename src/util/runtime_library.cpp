/*
 * Wraps dlopen and dlsym, and records failures in members instead of raising them.
 */
#include "util/runtime_library.hpp"

#include <dlfcn.h>

namespace morv::util {

RuntimeLibrary::RuntimeLibrary(const char* file) : handle_(dlopen(file, RTLD_LAZY | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = dlerror();
    openError_ = why != nullptr ? why : "unknown error";
  }
}

void* RuntimeLibrary::symbol(const char* name) {
  void* sym = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
  // Without a handle each lookup is null, so the first name asked for is kept.
  if (sym == nullptr && missing_.empty()) missing_ = name;
  return sym;
}

}  // namespace morv::util
