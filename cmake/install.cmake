# Install rules: `cmake --install build --prefix P` (DESTDIR honoured).
#   P/sbin/dorv                      the server
#   P/bin/dorv-precompress           makes FILE.gz and FILE.br siblings
#   P/include/dorv/dv_*.h            the module interface headers (dv_server.h: the
#                                    server operations a module may call)
#   P/lib/pkgconfig/dorv-module.pc   cflags for building modules
#   P/lib/dorv/modules/mod_*.so      the example modules
#   P/etc/dorv/{dorv,mime,icons}.conf  the sample configuration
#   P/share/dorv/htdocs, icons       the example site and listing icons
#   P/share/man/man1, man5, man8     dorv-precompress(1), dorv.conf(5), dorv(8), dorv-acme(8)
#   P/lib/systemd/system/dorv.service
#   P/var/log/dorv/                  the access log of the sample configuration
if(NOT DEFINED DORV_MODULE_INSTALL_DIR)
  set(DORV_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/dorv/modules)
endif()
set(DORV_UNIT_INSTALL_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(DORV_UNIT_LOG_FILE "" CACHE STRING
    "The -l file of the systemd unit; empty: the log goes to the journal")
if(DORV_UNIT_LOG_FILE)
  get_filename_component(DORV_UNIT_LOG_DIR "${DORV_UNIT_LOG_FILE}" DIRECTORY)
else()
  set(DORV_UNIT_LOG_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/dorv")
endif()

install(TARGETS dorv dorv-acme RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/dorv-precompress DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${DORV_MODULE_INCLUDE_DIR}/dv_config.h
  ${DORV_MODULE_INCLUDE_DIR}/dv_http.h
  ${DORV_MODULE_INCLUDE_DIR}/dv_module.h
  ${DORV_MODULE_INCLUDE_DIR}/dv_server.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dorv)

# The .pc file finds its prefix from its own place, so it stays right for
# any --prefix and under DESTDIR.
file(RELATIVE_PATH DORV_PC_PREFIX_FROM_PCDIR
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" DORV_PC_PREFIX_FROM_PCDIR "${DORV_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/dist/dorv-module.pc.in
  ${CMAKE_BINARY_DIR}/dist/dorv-module.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/dorv-module.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/man/dorv.8 ${CMAKE_SOURCE_DIR}/man/dorv-acme.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/man/dorv.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_SOURCE_DIR}/man/dorv-precompress.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/htdocs/icons/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dorv/icons)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/htdocs/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dorv/htdocs
  PATTERN icons EXCLUDE)

# Files with absolute paths in them are written at install time, when the
# final prefix is known.
install(CODE "
  set(DORV_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(DORV_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(DORV_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(DORV_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(DORV_MODULEDIR \"${DORV_MODULE_INSTALL_DIR}\")
  set(DORV_UNITDIR \"${DORV_UNIT_INSTALL_DIR}\")
  set(DORV_UNIT_LOG_FILE \"${DORV_UNIT_LOG_FILE}\")
  set(DORV_LOG_DIR \"${DORV_UNIT_LOG_DIR}\")
  set(DORV_LOCALSTATEDIR \"${CMAKE_INSTALL_LOCALSTATEDIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/dist/install-config.cmake)

# `dorv --help` says where the manual pages are installed.
target_compile_definitions(dorvcore PRIVATE DORV_MANDIR="${CMAKE_INSTALL_FULL_MANDIR}")
