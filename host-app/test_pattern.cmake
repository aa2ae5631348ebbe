# The test-pattern renderer; included from host-app/CMakeLists.txt.
add_library(orvik_test_pattern STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pattern.cpp)
target_link_libraries(orvik_test_pattern
  PUBLIC orvik_config platform_media platform_graphics platform_foundation)
