add_library(platform_cmio_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hardware.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hardware_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_connection.cpp)
target_link_libraries(platform_cmio_client PUBLIC platform_cmio_wire platform_media platform_log)
