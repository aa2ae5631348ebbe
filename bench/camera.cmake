# camera_bench: the camera extension as a process, with 1, 4 and 16 capture
# clients (processes). A plain program that prints its figures.
orvik_add_bench(camera_bench
  SOURCES camera_bench.cpp
  LIBS platform_cmio_client platform_cmio_wire platform_media)
target_compile_definitions(camera_bench PRIVATE
  ORVIK_CAMERA_EXTENSION_PATH="$<TARGET_FILE:QuorvaneOrvikCamera>")
add_dependencies(camera_bench QuorvaneOrvikCamera)
