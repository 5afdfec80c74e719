# The tests that start the program itself read its windows back from the X server; the geometry
# test moves its window there as a window manager would.
if(KELVARO_GUI)
  pkg_check_modules(KELVARO_X11 REQUIRED IMPORTED_TARGET x11)
  foreach(name window_run_test instance_run_test)
    if(TARGET ${name})
      target_link_libraries(${name} PRIVATE PkgConfig::KELVARO_X11)
      add_dependencies(${name} run_kelvaro)
    endif()
  endforeach()
  if(TARGET window_geometry_test)
    target_link_libraries(window_geometry_test PRIVATE PkgConfig::KELVARO_X11)
  endif()
endif()
