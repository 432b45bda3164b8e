# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, which
# std::thread and JUCE's threads need).
set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set (CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set (CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set (CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)
set (CMAKE_AR           ${TOOLCHAIN_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set (CMAKE_RANLIB       ${TOOLCHAIN_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries come from the mingw-w64 sysroot and from the prefix the Windows dependencies
# are built into (TARROWIND_WINDOWS_DEPS, passed on the command line), never from the host.
set (CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${TARROWIND_WINDOWS_DEPS})
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries' .pc files, not the host's.
if (TARROWIND_WINDOWS_DEPS)
    set (ENV{PKG_CONFIG_LIBDIR} ${TARROWIND_WINDOWS_DEPS}/lib/pkgconfig)
endif()

# A self-contained executable: static archives only (libz.dll.a sits beside libz.a in the
# sysroot), and the compiler's runtime linked in rather than imported from DLLs.
set (CMAKE_FIND_LIBRARY_SUFFIXES .a)
set (CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
