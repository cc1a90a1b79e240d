# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the -posix compilers, whose
# std::thread and std::jthread work) against the static libraries scripts/windows-deps builds:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DMORV_WINDOWS_DEPS="$(scripts/windows-deps)"
# (or MORV_WINDOWS_DEPS in the environment). Programs built here run under Wine, so CTest and
# the discovery of the unit tests run them through its loader.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORV_MINGW_TRIPLET}-windres)

if(NOT MORV_WINDOWS_DEPS AND DEFINED ENV{MORV_WINDOWS_DEPS})
  set(MORV_WINDOWS_DEPS "$ENV{MORV_WINDOWS_DEPS}")
endif()
if(NOT MORV_WINDOWS_DEPS)
  message(FATAL_ERROR "MORV_WINDOWS_DEPS is not set: give the prefix scripts/windows-deps printed "
    "(-DMORV_WINDOWS_DEPS=... or in the environment)")
endif()
set(MORV_WINDOWS_DEPS "${MORV_WINDOWS_DEPS}" CACHE PATH
  "The prefix of the static Windows libraries (scripts/windows-deps)")
# The checks CMake compiles in their own projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORV_WINDOWS_DEPS)

# Headers, libraries and package files come from the MinGW sysroot and the prefix alone, never
# from the build host; programs (the compilers, Wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORV_MINGW_TRIPLET} ${MORV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 has no `wine` command; this is its loader.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# The release executable carries no symbols: it is what users download.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
