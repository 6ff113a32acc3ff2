# Native benchmark of the recording format (npm run bench).
if(BREVOXA_BENCH AND NOT BREVOXA_SDK_PREFIX)
  add_executable(bench_format ${CMAKE_SOURCE_DIR}/bench/format_bench.cpp)
  target_include_directories(bench_format PRIVATE ${CMAKE_SOURCE_DIR}/driver/src)
  target_compile_options(bench_format PRIVATE ${BREVOXA_WARNINGS})
  target_link_libraries(bench_format PRIVATE brevoxa_driver Threads::Threads)
  set_target_properties(bench_format PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
endif()
