# What the programs install besides themselves (the window's desktop entry and icon, the man
# pages of both, the copyright file and changelog), and the Debian package made from it with CPack:
#
#   cmake --build <build> --target package        (or: cd <build> && cpack -G DEB)
#
# gives amqp1-client_<version>-<revision>_amd64.deb with both programs. Only the "runtime" component goes
# into it; the libraries, headers, CMake package and pkg-config file are the "dev" component,
# installed by cmake --install.

if(TARGET amqp1-client)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/amqp1-client.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/amqp1-client.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT runtime)
endif()

# The man pages of both programs (packaging/*.1), compressed as Debian ships them.
find_program(ZEQ_GZIP gzip)
set(_zeq_man_pages)
foreach(_zeq_program amqp1-cli amqp1-client)
  if(TARGET ${_zeq_program} AND ZEQ_GZIP)
    set(_zeq_man ${PROJECT_BINARY_DIR}/man/${_zeq_program}.1.gz)
    add_custom_command(
      OUTPUT ${_zeq_man}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${ZEQ_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/${_zeq_program}.1 > ${_zeq_man}
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${_zeq_program}.1
      COMMENT "Man page of ${_zeq_program}")
    list(APPEND _zeq_man_pages ${_zeq_man})
    install(FILES ${_zeq_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endforeach()
if(_zeq_man_pages)
  add_custom_target(zeq-man-pages ALL DEPENDS ${_zeq_man_pages})
endif()

# The package's settings: who maintains it, who holds the copyright and under which licence. The
# licence text comes from ZEQ_PACKAGE_LICENSE_FILE (plain text) when set.
set(ZEQ_PACKAGE_MAINTAINER "amqp1-client maintainers <maintainers@amqp1-client.example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(ZEQ_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package (its version is <project version>-<revision>)")
set(ZEQ_PACKAGE_COPYRIGHT "2026 The amqp1-client developers" CACHE STRING "Copyright line of the Debian package")
set(ZEQ_PACKAGE_LICENSE "other" CACHE STRING "Licence short name of the Debian package's copyright file")
set(ZEQ_PACKAGE_LICENSE_FILE "" CACHE FILEPATH "Plain-text licence for the Debian package's copyright file")
if(ZEQ_PACKAGE_LICENSE_FILE)
  file(READ ${ZEQ_PACKAGE_LICENSE_FILE} _zeq_license)
else()
  set(_zeq_license "No licence has been granted for this software: all rights are reserved by the copyright holders.")
endif()
# The machine-readable copyright format: every line indented, empty lines as " .".
string(STRIP "${_zeq_license}" _zeq_license)
string(REPLACE "\n" "\n " ZEQ_PACKAGE_LICENSE_TEXT " ${_zeq_license}")
string(REGEX REPLACE "\n +\n" "\n .\n" ZEQ_PACKAGE_LICENSE_TEXT "${ZEQ_PACKAGE_LICENSE_TEXT}")
string(REGEX REPLACE "\n +\n" "\n .\n" ZEQ_PACKAGE_LICENSE_TEXT "${ZEQ_PACKAGE_LICENSE_TEXT}")
# SOURCE_DATE_EPOCH, when set, makes the changelog's date (and so the package) reproducible.
string(TIMESTAMP ZEQ_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_zeq_docdir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${_zeq_docdir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_zeq_docdir}/changelog.Debian @ONLY)
if(ZEQ_GZIP AND (TARGET amqp1-cli OR TARGET amqp1-client))
  add_custom_command(
    OUTPUT ${_zeq_docdir}/changelog.Debian.gz
    COMMAND ${ZEQ_GZIP} -9n -c ${_zeq_docdir}/changelog.Debian > ${_zeq_docdir}/changelog.Debian.gz
    DEPENDS ${_zeq_docdir}/changelog.Debian
    COMMENT "Changelog of the Debian package")
  add_custom_target(zeq-package-changelog ALL DEPENDS ${_zeq_docdir}/changelog.Debian.gz)
  install(FILES ${_zeq_docdir}/copyright ${_zeq_docdir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/amqp1-client COMPONENT runtime)
endif()

set(CPACK_PACKAGE_NAME amqp1-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "amqp1-client")
set(CPACK_PACKAGE_CONTACT "${ZEQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AMQP 1.0 client: a Qt 6 window and a command-line tool")
# One string (set() with several would join them with ";"), in lines that fit the 80 columns
# dpkg shows; CPack puts the summary in front and indents the lines.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
              "amqp1-client is a desktop window that connects to an AMQP 1.0 broker\n"
              "(RabbitMQ and others), opens sessions and links, and sends and receives\n"
              "messages, over TCP or TLS, directly or through HTTP CONNECT and SOCKS\n"
              "proxies, logging every event of the connection.\n"
              "\n"
              "amqp1-cli does the same from the command line: it sends messages to an\n"
              "address or receives them from one, with every event on standard error.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Stripped programs; the debugging information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY amqp1-client)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

# One package with the runtime component only.
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # amqp1-client_<version>-<revision>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_NAME amqp1-client)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZEQ_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (Qt, OpenSSL, libuuid, the C++ runtime) become the
# package's Depends through dpkg-shlibdeps (Debian: dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A TLS connection without a CA file of its own verifies against the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
include(CPack)
