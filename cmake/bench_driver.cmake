# Native benchmark of the simulated camera's stream (npm run bench).
if(BREVOXA_BENCH AND NOT BREVOXA_SDK_PREFIX)
  add_executable(bench_driver_stream ${CMAKE_SOURCE_DIR}/bench/driver_stream_bench.cpp)
  target_compile_options(bench_driver_stream PRIVATE ${BREVOXA_WARNINGS})
  target_link_libraries(bench_driver_stream PRIVATE brevoxa_driver Threads::Threads)
  set_target_properties(bench_driver_stream PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
endif()
