# The application bundle, laid out in the build tree and installed as is:
#
#   QuorvaneCameraOrvik.app/Contents/Info.json
#   QuorvaneCameraOrvik.app/Contents/MacOS/QuorvaneCameraOrvik        (host app)
#   QuorvaneCameraOrvik.app/Contents/Library/SystemExtensions/
#       QuorvaneOrvikCamera.systemextension/Contents/Info.json
#       QuorvaneOrvikCamera.systemextension/Contents/MacOS/QuorvaneOrvikCamera
#
# Build tree: ${ORVIK_APP_BUNDLE_DIR} (= <build>/QuorvaneCameraOrvik.app).
# Install:    <prefix>/${ORVIK_APP_BUNDLE_INSTALL_DIR}/QuorvaneCameraOrvik.app
#             (default <prefix>/lib/quorvane/QuorvaneCameraOrvik.app).
#
# Info files: CFBundleIdentifier (the application's ${ORVIK_APP_BUNDLE_ID};
# the extension's the same followed by ".camera"), CFBundleName,
# CFBundleDisplayName (what dialogs call it: the application's name for
# both), CFBundleExecutable, CFBundleShortVersionString (the project's
# version, MAJOR.MINOR.PATCH) and CFBundleVersion (the build: ${ORVIK_BUILD_NUMBER}).
#
# The executables are built where they always are and copied into the bundle
# after every build, so tests and tools that run them from the build tree see
# no change.
#
# For the host application:
#   orvik_bundle_app_executable(<target>)
# places the target's executable at Contents/MacOS/ (build tree and install).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(ORVIK_BUILD_NUMBER "1" CACHE STRING "Build number (CFBundleVersion) of both bundles")
set(ORVIK_APP_BUNDLE_NAME "QuorvaneCameraOrvik")
set(ORVIK_EXTENSION_BUNDLE_NAME "QuorvaneOrvikCamera")
set(ORVIK_APP_DISPLAY_NAME "Quorvane Camera Orvik")
set(ORVIK_APP_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${ORVIK_APP_BUNDLE_NAME}.app")
# lib/, not the multiarch library folder: the bundle holds programs.
set(ORVIK_APP_BUNDLE_INSTALL_DIR "lib/quorvane"
    CACHE STRING "Folder under the prefix that receives QuorvaneCameraOrvik.app")
set(ORVIK_EXTENSION_BUNDLE_SUBDIR
    "Contents/Library/SystemExtensions/${ORVIK_EXTENSION_BUNDLE_NAME}.systemextension")

# Writes <bundle>/Contents/Info.json at configure time.
function(_orvik_write_info bundle_dir identifier name executable)
  set(info "{\n")
  string(APPEND info "  \"CFBundleIdentifier\": \"${identifier}\",\n")
  string(APPEND info "  \"CFBundleName\": \"${name}\",\n")
  string(APPEND info "  \"CFBundleDisplayName\": \"${ORVIK_APP_DISPLAY_NAME}\",\n")
  string(APPEND info "  \"CFBundleExecutable\": \"${executable}\",\n")
  string(APPEND info "  \"CFBundleShortVersionString\": \"${PROJECT_VERSION}\",\n")
  string(APPEND info "  \"CFBundleVersion\": \"${ORVIK_BUILD_NUMBER}\"\n")
  string(APPEND info "}\n")
  file(CONFIGURE OUTPUT "${bundle_dir}/Contents/Info.json" CONTENT "${info}" @ONLY)
endfunction()

_orvik_write_info("${ORVIK_APP_BUNDLE_DIR}" "${ORVIK_APP_BUNDLE_ID}"
                  "${ORVIK_APP_BUNDLE_NAME}" "${ORVIK_APP_BUNDLE_NAME}")
_orvik_write_info("${ORVIK_APP_BUNDLE_DIR}/${ORVIK_EXTENSION_BUNDLE_SUBDIR}"
                  "${ORVIK_APP_BUNDLE_ID}.camera" "${ORVIK_EXTENSION_BUNDLE_NAME}"
                  "${ORVIK_EXTENSION_BUNDLE_NAME}")
file(MAKE_DIRECTORY "${ORVIK_APP_BUNDLE_DIR}/Contents/MacOS")

install(FILES "${ORVIK_APP_BUNDLE_DIR}/Contents/Info.json"
        DESTINATION "${ORVIK_APP_BUNDLE_INSTALL_DIR}/${ORVIK_APP_BUNDLE_NAME}.app/Contents")
install(FILES "${ORVIK_APP_BUNDLE_DIR}/${ORVIK_EXTENSION_BUNDLE_SUBDIR}/Contents/Info.json"
        DESTINATION "${ORVIK_APP_BUNDLE_INSTALL_DIR}/${ORVIK_APP_BUNDLE_NAME}.app/${ORVIK_EXTENSION_BUNDLE_SUBDIR}/Contents")

# Copies target's executable into <bundle_dir>/Contents/MacOS after each build
# and installs it there.
function(_orvik_place_executable target bundle_subdir)
  set(macos "${ORVIK_APP_BUNDLE_DIR}/${bundle_subdir}/Contents/MacOS")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${macos}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${target}>" "${macos}/"
    VERBATIM)
  install(TARGETS ${target}
    RUNTIME DESTINATION "${ORVIK_APP_BUNDLE_INSTALL_DIR}/${ORVIK_APP_BUNDLE_NAME}.app/${bundle_subdir}/Contents/MacOS")
endfunction()

# The camera extension (called from camera-extension/CMakeLists.txt).
function(orvik_bundle_extension_executable target)
  _orvik_place_executable(${target} "${ORVIK_EXTENSION_BUNDLE_SUBDIR}")
endfunction()

# The host application (called from host-app/ with its executable target).
function(orvik_bundle_app_executable target)
  _orvik_place_executable(${target} ".")
endfunction()
