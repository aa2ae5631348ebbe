# Internal helper programs: programs that only other programs of this
# project run (never a person, never from PATH). They install into
# <prefix>/${ORVIK_INSTALL_HELPERDIR} (/usr/libexec/quorvane in the package),
# not into bin/, and carry no manual page.
#
# The rule, for a new helper:
#   add_executable(my-helper ...)
#   orvik_internal_helper(my-helper)
# and the program that runs it finds it with
#   platform::sysext::paths::helperProgram("my-helper", buildPath)
# (sysext_paths.h), which looks beside its own executable (the build tree,
# where helpers are built next to the programs that run them, or one helper
# running another), then in the helper folder as seen from an installed
# bin/ or application bundle (relative, so any --prefix of cmake --install
# works), then at buildPath for programs running from the build tree. A
# program that must accept another path reads its own environment variable
# first (ORVIK_APPROVAL_PROMPT, say).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(ORVIK_INSTALL_HELPERDIR "${CMAKE_INSTALL_LIBEXECDIR}/quorvane"
    CACHE STRING "Where internal helper programs go, relative to the install prefix")

# Relative paths from the folders programs run from to the helper folder,
# for sysext_paths.cpp.
file(RELATIVE_PATH ORVIK_BINDIR_TO_HELPERDIR
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${ORVIK_INSTALL_HELPERDIR}")
file(RELATIVE_PATH ORVIK_BUNDLE_TO_HELPERDIR
  "/prefix/${ORVIK_APP_BUNDLE_INSTALL_DIR}/${ORVIK_APP_BUNDLE_NAME}.app/Contents/MacOS"
  "/prefix/${ORVIK_INSTALL_HELPERDIR}")

function(orvik_internal_helper target)
  install(TARGETS ${target} RUNTIME DESTINATION "${ORVIK_INSTALL_HELPERDIR}")
endfunction()
