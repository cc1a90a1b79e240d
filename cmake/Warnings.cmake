add_library(morv_warnings INTERFACE)
target_compile_options(morv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2
  -Wimplicit-fallthrough -Wnon-virtual-dtor -Wold-style-cast)
# GCC 12's MinGW build reports -Wrestrict falsely inside std::string's own copies (GCC bug
# 105329); there it is a warning of the library's, not of this code.
if(MINGW AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(morv_warnings INTERFACE -Wno-restrict)
endif()
if(MORV_WERROR)
  target_compile_options(morv_warnings INTERFACE -Werror)
endif()

add_library(morv_sanitizers INTERFACE)
if(MORV_SANITIZE)
  target_compile_options(morv_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(morv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
