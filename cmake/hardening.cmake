# The hardening Debian asks of every binary, built in whatever the build
# type, so that a package made from any build folder has it (hardening-check
# reads the binaries, not how they were configured):
#   stack protector and stack clash protection, compiled;
#   _FORTIFY_SOURCE=2 where the code is optimised (glibc needs -O for it and
#     warns otherwise) and not under a sanitizer (which replaces the same
#     libc functions with its own checking copies);
#   position-independent executables; RELRO and immediate binding
#     (-z relro -z now), so the GOT is read-only once the program runs.
# ORVIK_HARDEN=OFF leaves the compiler's defaults.
include_guard(GLOBAL)
option(ORVIK_HARDEN "Build with Debian's hardening flags" ON)
if(NOT ORVIK_HARDEN)
  return()
endif()

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(NOT ORVIK_SANITIZE)
  # -U first: a compiler that defines it already would warn of a redefinition.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_link_options(-Wl,-z,relro -Wl,-z,now)
