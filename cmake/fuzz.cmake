# Fuzzing of the recording reader. With -DBREVOXA_FUZZ=ON and clang the
# libFuzzer target reader_fuzz is built (run it by hand, e.g.
# build-fuzz/bin/reader_fuzz -max_total_time=600 fuzz/corpus). The seed
# corpus is replayed through the same function by an ordinary test.
set(READER_FUZZ_SOURCES
  ${CMAKE_SOURCE_DIR}/driver/src/format_codec.cpp
  ${CMAKE_SOURCE_DIR}/driver/src/format_index.cpp
  ${CMAKE_SOURCE_DIR}/driver/src/file_reader.cpp
  ${CMAKE_SOURCE_DIR}/driver/src/sim_recordings.cpp
  ${CMAKE_SOURCE_DIR}/driver/src/format_writer.cpp)

if(BREVOXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BREVOXA_FUZZ needs clang (CXX=clang++)")
  endif()
  add_executable(reader_fuzz ${CMAKE_SOURCE_DIR}/fuzz/reader_fuzz.cpp ${READER_FUZZ_SOURCES})
  target_include_directories(reader_fuzz PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/driver/include ${CMAKE_SOURCE_DIR}/driver/src)
  target_compile_options(reader_fuzz PRIVATE ${BREVOXA_WARNINGS} -g
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(reader_fuzz PRIVATE Threads::Threads)
endif()

if(BREVOXA_TESTS AND NOT BREVOXA_SDK_PREFIX)
  add_executable(reader_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/reader_fuzz.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(reader_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/driver/src)
  target_compile_options(reader_fuzz_replay PRIVATE ${BREVOXA_WARNINGS})
  target_link_libraries(reader_fuzz_replay PRIVATE brevoxa_driver)
  set_target_properties(reader_fuzz_replay PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
  add_test(NAME reader_fuzz_corpus COMMAND reader_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus)
endif()
