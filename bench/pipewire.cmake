# The camera's PipeWire node with real processes (a private PipeWire
# session, the camera extension, GStreamer); uses the test fixtures, so it
# is built with the tests.
if(ORVIK_BUILD_TESTS)
  add_executable(pipewire_bench ${CMAKE_CURRENT_LIST_DIR}/pipewire_bench.cpp)
  target_link_libraries(pipewire_bench PRIVATE pipewire_process_fixture sink_process_fixture platform_pipewire)
  target_compile_definitions(pipewire_bench PRIVATE ORVIK_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                                    ORVIK_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(pipewire_bench QuorvaneOrvikCamera orvik-camera-gate)
endif()
