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

# The lean native PipeWire producer and slow consumer pipewire_bench sets
# our node beside: libpipewire alone, as PipeWire's own examples.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LEAN_PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
add_executable(pipewire_lean_peer ${CMAKE_CURRENT_LIST_DIR}/pipewire_lean_peer.cpp)
target_link_libraries(pipewire_lean_peer PRIVATE PkgConfig::LEAN_PIPEWIRE)
if(ORVIK_BUILD_TESTS)
  add_dependencies(pipewire_bench pipewire_lean_peer)
endif()
