# Native benchmark of the live event callback (npm run bench runs every
# build/bin/bench_* executable). It needs the bundled driver's simulator.
if(BREVOXA_BENCH AND NOT BREVOXA_SDK_PREFIX)
  add_executable(bench_live ${CMAKE_SOURCE_DIR}/bench/live_bench.cpp)
  target_compile_options(bench_live PRIVATE ${BREVOXA_WARNINGS})
  target_link_libraries(bench_live PRIVATE brevoxa_core brevoxa_driver Threads::Threads)
  set_target_properties(bench_live PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
endif()
