add_library(morv_warnings INTERFACE)
target_compile_options(morv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2
  -Wimplicit-fallthrough -Wnon-virtual-dtor -Wold-style-cast)
if(MORV_WERROR)
  target_compile_options(morv_warnings INTERFACE -Werror)
endif()

add_library(morv_sanitizers INTERFACE)
if(MORV_SANITIZE)
  target_compile_options(morv_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(morv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
