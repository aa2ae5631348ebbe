# relay_vs_gstreamer: the camera's relay (feeder -> extension -> N capture
# clients) next to GStreamer's shmsink/shmsrc, with a bare 90 Hz timerfd
# loop as the floor. A plain program that prints its figures; it starts the
# extension and orvik-capture built beside it.
add_executable(relay_vs_gstreamer ${CMAKE_CURRENT_LIST_DIR}/relay_vs_gstreamer.cpp)
target_link_libraries(relay_vs_gstreamer PRIVATE orvik_config platform_cmio_client platform_media
                      Threads::Threads)
add_dependencies(relay_vs_gstreamer QuorvaneOrvikCamera orvik-capture)
