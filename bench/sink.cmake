# The sink path end to end across processes (feeder -> camera extension ->
# capture clients); starts the extension built beside it.
orvik_add_bench(sink_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_bench.cpp
  LIBS orvik_config platform_cmio_client platform_media)
target_compile_definitions(sink_bench PRIVATE ORVIK_EXTENSION_PATH="$<TARGET_FILE:QuorvaneOrvikCamera>")
add_dependencies(sink_bench QuorvaneOrvikCamera)
