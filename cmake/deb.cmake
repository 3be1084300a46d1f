# `make deb` (the target deb): the Debian packages dorv and dorv-dev, built
# by dpkg-buildpackage from debian/ with the version of this project, into
# the build tree.
add_custom_target(deb
  COMMAND ${CMAKE_SOURCE_DIR}/tools/make-deb ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)
