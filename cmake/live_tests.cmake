# The C++ tests dlopen the built module to check its entry symbols.
if(TARGET driver_tests AND TARGET brevoxa_native)
  add_dependencies(driver_tests brevoxa_native)
endif()
