# The packaging tests (tests/e2e/pkg_*_test.cpp) use the example modules,
# and the install test installs the whole build: have those built first
# (DORV_EXAMPLE_MODULE_TARGETS comes from modules/CMakeLists.txt).
foreach(test e2e_pkg_install_test e2e_pkg_modules_test e2e_pkg_site_test)
  if(TARGET ${test})
    add_dependencies(${test} ${DORV_EXAMPLE_MODULE_TARGETS})
  endif()
endforeach()

# The Debian package test builds the packages of this version.
if(TARGET slow_deb_test)
  target_compile_definitions(slow_deb_test PRIVATE DORV_PROJECT_VERSION="${PROJECT_VERSION}")
endif()
