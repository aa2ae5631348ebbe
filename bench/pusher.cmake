# Frame pusher CPU per pushed frame at 30 fps against the real camera
# extension, per tick against a sink that never drains (the test provider),
# and a bare timer tick for scale. Providers start through the tests' process
# helper, which is built here too when the tests are not.
if(NOT TARGET orvik_test_provider_process)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/support/test_provider
                   ${CMAKE_BINARY_DIR}/tests/support/test_provider)
endif()
orvik_add_bench(pusher_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pusher_bench.cpp
  LIBS orvik_frame_pusher orvik_test_provider_process platform_cmio_client platform_dispatch)
