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
    "${PREFIX}/bin/orvik-ctl")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endforeach()
file(READ "${extension}/Contents/Info.json" info)
string(JSON identifier GET "${info}" CFBundleIdentifier)
if(NOT identifier STREQUAL "${APP_ID}.camera")
  message(FATAL_ERROR "installed extension identifier is ${identifier}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
