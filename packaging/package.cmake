# The Debian package, built from the install rules: "cpack -G DEB" in the build directory.
set(QUILLGATE_PACKAGE_CONTACT "QuillGate maintainers <maintainers@quillgate.invalid>" CACHE STRING
  "The maintainer named in packages")

set(CPACK_PACKAGE_NAME quillgate)
set(CPACK_PACKAGE_VENDOR "QuillGate")
set(CPACK_PACKAGE_CONTACT "${QUILLGATE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS tunnel daemon")
# Lines of at most 80 columns; CPack indents them for the control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "QuillGate listens on TCP ports, optionally terminates TLS there (several"
  "certificates chosen by server name, client certificate checks and pinning),"
  "and relays every connection to a backend over plain TCP or over TLS with its"
  "own server name, CA and client certificates. One JSON file, with comments,"
  "include lines and continued lines, describes the tunnels.")
# The package installs where the build was configured to (the unit names the binary's path):
# the release preset configures for /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "A Debian package of this build installs to ${CMAKE_INSTALL_PREFIX}; "
    "configure with -DCMAKE_INSTALL_PREFIX=/usr (as the release preset does) to install to /usr.")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
