# What `cmake --install` puts under the prefix, and the Debian package made of the same tree.
include(GNUInstallDirs)

# The Windows program is the .exe alone; the manual pages, completion scripts and the Debian
# package are written by running the program, which a cross build cannot do on its own host.
if(WIN32)
  install(TARGETS morv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  return()
endif()

# The manual pages and completion scripts are written by the program from its own command tree,
# so they cannot drift from --help: once by the build (share/ in the build tree, for reading with
# `man -l` and for the tests), and again at install time, because the completion scripts name
# where the program was installed.
set(MORV_SHARE_DIR ${PROJECT_BINARY_DIR}/share)
add_custom_command(
  OUTPUT ${MORV_SHARE_DIR}/man/man1/morv.1
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${MORV_SHARE_DIR}
  COMMAND morv __share-files ${MORV_SHARE_DIR} ${CMAKE_INSTALL_FULL_BINDIR}/morv
  DEPENDS morv
  COMMENT "Writing the manual pages and completion scripts"
  VERBATIM)
add_custom_target(morv_share ALL DEPENDS ${MORV_SHARE_DIR}/man/man1/morv.1)

install(TARGETS morv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(share \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
  set(program \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/morv\")
  message(STATUS \"Installing: \${share}/man/man1/morv*.1.gz and the completion scripts\")
  execute_process(COMMAND \"$<TARGET_FILE:morv>\" __share-files \"\${share}\" \"\${program}\"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"writing the manual pages and completion scripts failed\")
  endif()
  # Manual pages are installed compressed, reproducibly (no name or time in the header).
  file(GLOB pages \"\${share}/man/man1/morv*.1\")
  execute_process(COMMAND gzip -9nf \${pages} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"compressing the manual pages failed\")
  endif()
  set(doc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  file(MAKE_DIRECTORY \"\${doc}\")
  execute_process(COMMAND gzip -9nc \"${PROJECT_SOURCE_DIR}/packaging/changelog\"
    OUTPUT_FILE \"\${doc}/changelog.gz\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"compressing the changelog failed\")
  endif()
  file(GLOB pages \"\${share}/man/man1/morv*.1.gz\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${pages} \"\${doc}/changelog.gz\"
    \"\${share}/bash-completion/completions/morv\"
    \"\${share}/zsh/vendor-completions/_morv\"
    \"\${share}/fish/vendor_completions.d/morv.fish\")
")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: `cpack -G DEB` in the build tree writes morv_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(MORV_PACKAGE_MAINTAINER "morv developers <morv@example.com>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${MORV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the morvane hosting service")
set(CPACK_PACKAGE_DESCRIPTION
  "morv manages one morvane account's servers, private IPv6 networks, firewall
groups, SSH keys and API tokens, and reads plans and balance: one command per
operation, a table by default and JSON with --json. `morv apply` makes the
account match a declarative stack file, and `morv mcp` is a Model Context
Protocol server for agents.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links are found by dpkg-shlibdeps. libcurl is opened at run time by
# the first request, so no scan sees it: it is named here, at the oldest version with every
# option the transport sets (CURLOPT_QUICK_EXIT came in 7.87.0). The OpenSSL flavour is the one
# whose TLS the program is tested with (trust anchors from SSL_CERT_FILE and hashed folders).
# libjq is opened the same way, by --jq only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0), libjq1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
# Installing under DESTDIR keeps CMAKE_INSTALL_PREFIX the package's own (/usr) while the files
# are gathered, so the completion scripts name /usr/bin/morv.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
