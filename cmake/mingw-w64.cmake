# Cross build for Windows x64 with Debian's mingw-w64 (the -posix compilers:
# the win32 thread model has no std::thread or std::shared_mutex).
#
# VELK_WIN_DEPS names the folder where scripts/build-windows.sh installed the
# Windows builds of the dependencies; only it and the mingw-w64 sysroot are
# searched, so no Linux header or library can slip into the build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VELK_WIN_DEPS AND DEFINED ENV{VELK_WIN_DEPS})
  set(VELK_WIN_DEPS "$ENV{VELK_WIN_DEPS}")
endif()
# try_compile projects read this file again; hand the folder on to them.
set(ENV{VELK_WIN_DEPS} "${VELK_WIN_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELK_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELK_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${VELK_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must read the Windows .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${VELK_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 API level; keep windows.h's min/max macros away from std::min.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DNOMINMAX")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DNOMINMAX")
# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The system libraries are named by the project (velk_core's link interface),
# so they follow the static libraries that need them.
