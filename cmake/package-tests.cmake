# The packaging tests (tests/e2e/pkg_*_test.cpp) use the example modules,
# and the install test installs the whole build: have those built first.
set(DORV_EXAMPLE_MODULE_TARGETS mod_alias mod_denypath mod_user)
foreach(test e2e_pkg_install_test e2e_pkg_modules_test e2e_pkg_site_test)
  if(TARGET ${test})
    foreach(mod ${DORV_EXAMPLE_MODULE_TARGETS})
      if(TARGET ${mod})
        add_dependencies(${test} ${mod})
      endif()
    endforeach()
  endif()
endforeach()
