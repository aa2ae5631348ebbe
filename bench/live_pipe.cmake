# live_pipe_bench: pictures written into orvik-feed's standard input -> a
# capture client of the camera, latency p50/p99 over rounds. Starts the
# extension and orvik-feed built beside it.
add_executable(live_pipe_bench ${CMAKE_CURRENT_LIST_DIR}/live_pipe_bench.cpp)
target_link_libraries(live_pipe_bench PRIVATE platform_cmio_client platform_media Threads::Threads)
add_dependencies(live_pipe_bench QuorvaneOrvikCamera orvik-feed)
