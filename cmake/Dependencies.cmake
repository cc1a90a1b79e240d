# Every dependency comes from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CURL 7.87 REQUIRED)
# libjq is opened at run time by --jq (output/jq.cpp); only its header is needed here.
find_path(MORV_JQ_INCLUDE_DIR jq.h REQUIRED)
find_package(simdjson REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(httplib REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# Every shared library costs each start of the program the time to map and relocate it, so the
# program takes what it can statically: Debian ships static archives of yaml-cpp and utf8proc,
# and fmt is used header-only. simdjson (no static archive) and libstdc++ (a static copy beside a
# shared C++ library would give the process two) stay shared, as does libcurl (opened at run time
# by the first request, see client/transport.cpp; only its headers are needed here).
option(MORV_STATIC_LIBS "Link yaml-cpp and utf8proc statically, and fmt header-only" ON)
add_library(morv_fmt INTERFACE)
add_library(morv_yaml INTERFACE)
add_library(morv_utf8proc INTERFACE)
if(MORV_STATIC_LIBS)
  find_library(MORV_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
  find_library(MORV_UTF8PROC_ARCHIVE NAMES libutf8proc.a REQUIRED)
  target_link_libraries(morv_fmt INTERFACE fmt::fmt-header-only)
  target_link_libraries(morv_yaml INTERFACE ${MORV_YAML_CPP_ARCHIVE})
  target_include_directories(morv_yaml SYSTEM INTERFACE
    $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(morv_utf8proc INTERFACE ${MORV_UTF8PROC_ARCHIVE})
  target_include_directories(morv_utf8proc SYSTEM INTERFACE ${utf8proc_INCLUDE_DIRS})
else()
  target_link_libraries(morv_fmt INTERFACE fmt::fmt)
  target_link_libraries(morv_yaml INTERFACE yaml-cpp)
  target_link_libraries(morv_utf8proc INTERFACE PkgConfig::utf8proc)
endif()
