# One forwarded frame's work in the camera service (in-process service, raw
# peers over real sockets, nobody sleeping). It reuses the camera-service
# tests' fixture, so it is built with the tests.
if(ORVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  orvik_add_bench(service_frame_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_frame_bench.cpp
    LIBS platform_cmio_service GTest::gtest)
endif()
