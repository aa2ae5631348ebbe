# Wire protocol and buffer sharing, used by both ends.
add_library(platform_cmio_wire STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wire/buffer_exporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/buffer_importer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/io_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/property_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/runtime_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/sample_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/seqpacket_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire/socket_server.cpp)
target_link_libraries(platform_cmio_wire PUBLIC platform_cmio platform_media Threads::Threads)

add_library(platform_cmio_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/desktop_nodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start_service.cpp)
target_link_libraries(platform_cmio_service PUBLIC platform_cmio platform_cmio_wire platform_foundation platform_log platform_pipewire)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/client.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/client.cmake)
endif()
