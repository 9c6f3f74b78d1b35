# Builds the macOS tool on Linux with the tools that cmake/macosCross.sh lays out
# (in build-macos-tools, or where MIRELTO_MACOS_TOOLS points). The project's own
# macOS defaults (x86_64, macOS 10.11) apply as on a Mac.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(DEFINED ENV{MIRELTO_MACOS_TOOLS})
    set(mireltoMacosTools "$ENV{MIRELTO_MACOS_TOOLS}")
else()
    get_filename_component(mireltoMacosTools "${CMAKE_CURRENT_LIST_DIR}/../build-macos-tools" ABSOLUTE)
endif()
if(NOT EXISTS "${mireltoMacosTools}/bin/clang++")
    message(FATAL_ERROR "no macOS build tools in ${mireltoMacosTools}: run cmake/macosCross.sh first")
endif()

set(CMAKE_CXX_COMPILER "${mireltoMacosTools}/bin/clang++")
set(CMAKE_CXX_COMPILER_TARGET x86_64-apple-darwin)
set(CMAKE_OSX_SYSROOT "${mireltoMacosTools}/root")
# zig's libc++ headers take their ABI settings from the command line. Its own
# driver would also turn libc++'s macOS availability rules off; they stay on here.
set(CMAKE_CXX_FLAGS_INIT "-D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
# Apple's strip options on llvm-strip (see macosCross.sh).
set(CMAKE_STRIP "${mireltoMacosTools}/bin/strip" CACHE FILEPATH "Strips the macOS program" FORCE)

set(CMAKE_FIND_ROOT_PATH "${CMAKE_OSX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
