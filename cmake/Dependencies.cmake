# On Linux every dependency comes from Debian's packages (scripts/setup installs them); on
# Windows from the prefix of static libraries scripts/windows-deps builds (see
# cmake/mingw-w64-x86_64.cmake). Either way the rest of the build sees the same targets:
# morv_fmt, morv_yaml, morv_utf8proc, morv_curl, morv_jq, simdjson::simdjson, tl::expected and,
# for the tests, GTest::gtest, GTest::gmock and GTest::gtest_main.
if(WIN32)
  # Everything is linked into the one .exe, the C++ and C run-time support and the threads
  # library too, so that it runs from any folder with nothing beside it.
  add_link_options(-static)

  add_library(morv_fmt INTERFACE)
  find_path(MORV_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
  target_include_directories(morv_fmt SYSTEM INTERFACE ${MORV_FMT_INCLUDE_DIR})
  target_compile_definitions(morv_fmt INTERFACE FMT_HEADER_ONLY=1)

  find_package(tl-expected REQUIRED)
  find_package(simdjson REQUIRED)
  find_package(Threads REQUIRED)

  add_library(morv_yaml INTERFACE)
  find_library(MORV_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
  find_path(MORV_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
  target_link_libraries(morv_yaml INTERFACE ${MORV_YAML_CPP_ARCHIVE})
  target_include_directories(morv_yaml SYSTEM INTERFACE ${MORV_YAML_CPP_INCLUDE_DIR})
  target_compile_definitions(morv_yaml INTERFACE YAML_CPP_STATIC_DEFINE)

  add_library(morv_utf8proc INTERFACE)
  find_library(MORV_UTF8PROC_ARCHIVE NAMES libutf8proc.a REQUIRED)
  find_path(MORV_UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
  target_link_libraries(morv_utf8proc INTERFACE ${MORV_UTF8PROC_ARCHIVE})
  target_include_directories(morv_utf8proc SYSTEM INTERFACE ${MORV_UTF8PROC_INCLUDE_DIR})
  target_compile_definitions(morv_utf8proc INTERFACE UTF8PROC_STATIC)

  # libcurl on OpenSSL, with what both need of Windows: sockets (ws2_32), the root store of
  # trust anchors (crypt32), international host names (normaliz), randomness (bcrypt, advapi32)
  # and what OpenSSL's pkg-config file names besides (gdi32, user32).
  add_library(morv_curl INTERFACE)
  find_library(MORV_CURL_ARCHIVE NAMES libcurl.a REQUIRED)
  find_library(MORV_SSL_ARCHIVE NAMES libssl.a REQUIRED)
  find_library(MORV_CRYPTO_ARCHIVE NAMES libcrypto.a REQUIRED)
  find_path(MORV_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
  target_link_libraries(morv_curl INTERFACE ${MORV_CURL_ARCHIVE} ${MORV_SSL_ARCHIVE}
    ${MORV_CRYPTO_ARCHIVE} ws2_32 crypt32 normaliz bcrypt advapi32 gdi32 user32)
  target_include_directories(morv_curl SYSTEM INTERFACE ${MORV_CURL_INCLUDE_DIR})
  target_compile_definitions(morv_curl INTERFACE CURL_STATICLIB)

  add_library(morv_jq INTERFACE)
  find_library(MORV_JQ_ARCHIVE NAMES libjq.a REQUIRED)
  find_library(MORV_ONIG_ARCHIVE NAMES libonig.a REQUIRED)
  find_path(MORV_JQ_INCLUDE_DIR jq.h REQUIRED)
  target_link_libraries(morv_jq INTERFACE ${MORV_JQ_ARCHIVE} ${MORV_ONIG_ARCHIVE} shlwapi)
  target_include_directories(morv_jq SYSTEM INTERFACE ${MORV_JQ_INCLUDE_DIR})

  if(MORV_TESTS)
    find_package(GTest REQUIRED CONFIG)
  endif()
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CURL 7.87 REQUIRED)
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

# libcurl and libjq are opened at run time on Linux (libcurl by the first request, libjq by --jq
# alone), so only their headers are needed here.
add_library(morv_curl INTERFACE)
target_include_directories(morv_curl SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
add_library(morv_jq INTERFACE)
target_include_directories(morv_jq SYSTEM INTERFACE ${MORV_JQ_INCLUDE_DIR})
