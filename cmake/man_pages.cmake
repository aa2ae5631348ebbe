# Manual pages of the programs in bin/ (internal helpers have none), made from their --help and --version
# by help2man at build time, so they never drift from the programs. Without
# help2man there are none (a warning says so).
include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(ORVIK_HELP2MAN help2man)
find_program(ORVIK_GZIP gzip)
if(NOT ORVIK_HELP2MAN OR NOT ORVIK_GZIP)
  message(WARNING "help2man or gzip not found: no manual pages")
  return()
endif()

# target: the program; description: its one-line summary (the NAME section).
set(orvik_man_pages
  "orvik-ctl|control camera extensions and camera access"
  "orvik-feed|feed a camera from a video source or with a test pattern"
  "orvik-capture|list, record and photograph cameras"
  "orvik-sysextd|per-user manager of camera extensions"
  "QuorvaneCameraOrvik|install the Quorvane virtual camera and push a test pattern")
set(orvik_man_outputs)
foreach(entry IN LISTS orvik_man_pages)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 target)
  list(GET parts 1 description)
  # The application's page goes with its launcher's name.
  set(page "${target}")
  if(target STREQUAL "QuorvaneCameraOrvik")
    set(page "quorvane-camera-orvik")
  endif()
  set(out "${CMAKE_BINARY_DIR}/man/${page}.1")
  add_custom_command(OUTPUT "${out}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    # help2man reads the program through cmake/man_help.sh: usage lines
    # stay lines, and the page carries its own name.
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM= DISPLAY= WAYLAND_DISPLAY=
            "ORVIK_MAN_PROGRAM=$<TARGET_FILE:${target}>" "ORVIK_MAN_NAME=${page}"
            ${ORVIK_HELP2MAN} --no-info --no-discard-stderr --section=1
            # A short footer: "<name> <version> (build N)" is cut off on an
            # 80-column terminal.
            "--source=Quorvane ${PROJECT_VERSION}"
            "--name=${description}" "--output=${out}" "${CMAKE_SOURCE_DIR}/cmake/man_help.sh"
    COMMAND ${ORVIK_GZIP} -9nf "${out}"
    DEPENDS ${target} "${CMAKE_SOURCE_DIR}/cmake/man_help.sh"
    COMMENT "Manual page ${page}.1"
    VERBATIM)
  list(APPEND orvik_man_outputs "${out}.gz")
endforeach()
add_custom_target(orvik_man_pages ALL DEPENDS ${orvik_man_outputs})
install(FILES ${orvik_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
