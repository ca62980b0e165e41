# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain. The "posix" thread model
# is the one whose libstdc++ has std::thread, std::mutex and std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries are looked for only among the cross compiler's own and, when it is given, the folder
# of Windows libraries built by scripts/build-windows-deps.sh (AI_BRIVANE_WINDOWS_DEPS).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(AI_BRIVANE_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH "${AI_BRIVANE_WINDOWS_DEPS}")
    list(APPEND CMAKE_PREFIX_PATH "${AI_BRIVANE_WINDOWS_DEPS}")
    # pkg-config reads the Windows libraries' files, never the host's.
    set(ENV{PKG_CONFIG_LIBDIR} "${AI_BRIVANE_WINDOWS_DEPS}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AI_BRIVANE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
