# sysext_bench: a program printing the extension manager's figures (no
# Google Benchmark: the figures are process start-up and restart times).
add_executable(sysext_bench ${CMAKE_CURRENT_LIST_DIR}/sysext_bench.cpp)
target_link_libraries(sysext_bench PRIVATE platform_sysext orvik_tools_common platform_cmio_client)
target_compile_definitions(sysext_bench PRIVATE
  ORVIK_BENCH_SYSEXTD="$<TARGET_FILE:orvik-sysextd>"
  ORVIK_BENCH_APP_BUNDLE="${ORVIK_APP_BUNDLE_DIR}")
add_dependencies(sysext_bench orvik-sysextd QuorvaneOrvikCamera)
