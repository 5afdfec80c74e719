# The end-to-end window test reads the program's window back from the X server; the geometry
# test moves its window there as a window manager would.
if(KELVARO_GUI AND TARGET window_run_test)
  pkg_check_modules(KELVARO_X11 REQUIRED IMPORTED_TARGET x11)
  target_link_libraries(window_run_test PRIVATE PkgConfig::KELVARO_X11)
  add_dependencies(window_run_test run_kelvaro)
endif()
if(KELVARO_GUI AND TARGET window_geometry_test)
  target_link_libraries(window_geometry_test PRIVATE PkgConfig::KELVARO_X11)
endif()
