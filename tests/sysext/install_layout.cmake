# cmake -DBUILD_DIR=... -DPREFIX=... -P install_layout.cmake
# Installs the build tree under PREFIX and checks the bundle's layout.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(app "${PREFIX}/${APP_DIR}/QuorvaneCameraOrvik.app")
set(extension "${app}/Contents/Library/SystemExtensions/QuorvaneOrvikCamera.systemextension")
foreach(path
    "${app}/Contents/Info.json"
    "${extension}/Contents/Info.json"
    "${extension}/Contents/MacOS/QuorvaneOrvikCamera"
    "${PREFIX}/bin/orvik-sysextd"
    "${PREFIX}/libexec/quorvane/orvik-camera-gate"
    "${PREFIX}/libexec/quorvane/orvik-approval-prompt"
    "${PREFIX}/libexec/quorvane/orvik-sysext-enter"
    "${PREFIX}/bin/orvik-ctl"
    "${PREFIX}/bin/orvik-feed"
    "${PREFIX}/${FEED_INPUT_DIR}/orvik-feed-input"
    "${PREFIX}/bin/orvik-capture"
    "${PREFIX}/bin/quorvane-camera-orvik"
    "${PREFIX}/share/applications/${APP_ID}.desktop"
    "${PREFIX}/share/metainfo/${APP_ID}.metainfo.xml"
    "${PREFIX}/share/man/man1/orvik-feed.1.gz"
    "${PREFIX}/share/bash-completion/completions/orvik-capture")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endforeach()
# The installed orvik-feed finds its input program: a source that is not
# there is bad input (2), where a missing program would be a failure (1).
execute_process(COMMAND "${PREFIX}/bin/orvik-feed" --input "${PREFIX}/no-such-video.mp4"
                RESULT_VARIABLE fed ERROR_VARIABLE said OUTPUT_QUIET)
if(NOT fed EQUAL 2 OR NOT said MATCHES "no-such-video.mp4: cannot open")
  message(FATAL_ERROR "the installed orvik-feed --input ended with ${fed}: ${said}")
endif()
# Internal helpers are not commands: not in bin/, and they say what they are.
foreach(helper orvik-approval-prompt orvik-sysext-enter orvik-camera-gate orvik-feed-input)
  if(EXISTS "${PREFIX}/bin/${helper}")
    message(FATAL_ERROR "internal helper ${helper} installed in bin/")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/libexec/quorvane/orvik-sysext-enter" --help
                RESULT_VARIABLE result OUTPUT_VARIABLE help ERROR_QUIET)
if(NOT result EQUAL 0 OR NOT help MATCHES "^usage: orvik-sysext-enter")
  message(FATAL_ERROR "orvik-sysext-enter --help: ${result}: ${help}")
endif()
file(READ "${extension}/Contents/Info.json" info)
string(JSON identifier GET "${info}" CFBundleIdentifier)
if(NOT identifier STREQUAL "${APP_ID}.camera")
  message(FATAL_ERROR "installed extension identifier is ${identifier}")
endif()
# The launcher leads into the bundle, and the menu entry starts the bundle's
# executable under this prefix, whatever prefix the build was configured with.
file(REAL_PATH "${PREFIX}/bin/quorvane-camera-orvik" launched)
file(REAL_PATH "${app}/Contents/MacOS/QuorvaneCameraOrvik" executable)
if(NOT launched STREQUAL executable)
  message(FATAL_ERROR "the launcher leads to ${launched}")
endif()
file(STRINGS "${PREFIX}/share/applications/${APP_ID}.desktop" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=\"${app}/Contents/MacOS/QuorvaneCameraOrvik\"")
  message(FATAL_ERROR "the menu entry starts ${exec}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
