# What the programs install besides themselves (the window's desktop entry and icon, the man
# page of amqp1-cli), and the Debian package made from it with CPack:
#
#   cmake --build <build> --target package        (or: cd <build> && cpack -G DEB)
#
# gives amqp1-client_<version>_amd64.deb with both programs. Only the "runtime" component goes
# into it; the libraries, headers, CMake package and pkg-config file are the "dev" component,
# installed by cmake --install.

if(TARGET amqp1-client)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/amqp1-client.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/amqp1-client.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT runtime)
endif()

# The man page of amqp1-cli, made by help2man from `amqp1-cli --help` and `--version`.
if(TARGET amqp1-cli AND ZEQ_BUILD_APP)
  find_program(ZEQ_HELP2MAN help2man)
  find_program(ZEQ_GZIP gzip)
  if(ZEQ_HELP2MAN AND ZEQ_GZIP)
    set(_zeq_man ${PROJECT_BINARY_DIR}/man/amqp1-cli.1)
    add_custom_command(
      OUTPUT ${_zeq_man}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${ZEQ_HELP2MAN} --no-info --section=1 --source=amqp1-client
              "--name=send and receive messages through an AMQP 1.0 broker"
              --output=${_zeq_man} $<TARGET_FILE:amqp1-cli>
      COMMAND ${ZEQ_GZIP} -9nf ${_zeq_man}
      DEPENDS amqp1-cli
      COMMENT "Man page of amqp1-cli (help2man)"
      VERBATIM)
    add_custom_target(amqp1-cli-man ALL DEPENDS ${_zeq_man}.gz)
    install(FILES ${_zeq_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  else()
    message(STATUS "Man page of amqp1-cli left out: help2man was not found (Debian: help2man)")
  endif()
endif()

set(CPACK_PACKAGE_NAME amqp1-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "amqp1-client")
set(CPACK_PACKAGE_CONTACT "amqp1-client maintainers <amqp1-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AMQP 1.0 client: a Qt 6 window and a command-line tool")
set(CPACK_PACKAGE_DESCRIPTION
    "amqp1-client connects to an AMQP 1.0 broker (RabbitMQ and others), "
    "opens sessions and links and sends and receives messages, over TCP or TLS, directly or through HTTP "
    "CONNECT and SOCKS proxies. amqp1-cli does the same from the command line.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY amqp1-client)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

# One package with the runtime component only.
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # amqp1-client_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_NAME amqp1-client)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (Qt, OpenSSL, libuuid, the C++ runtime) become the
# package's Depends through dpkg-shlibdeps (Debian: dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A TLS connection without a CA file of its own verifies against the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
include(CPack)
