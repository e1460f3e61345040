# CMake toolchain for the Windows edition: Debian's mingw-w64 cross compiler (POSIX-threads flavour,
# so std::thread, std::mutex and std::jthread work), with the libraries that scripts/windows-deps builds.
#
#   prefix=$(scripts/windows-deps | tail -n1)
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DFERROVANE_WINDOWS_DEPS_PREFIX="$prefix"
#
# Executables link libgcc, libstdc++ and winpthread statically, so they import Windows system DLLs only.
# The C runtime is msvcrt (not UCRT): it has no UTF-8 locale, so use the wide-character Windows APIs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FERROVANE_WINDOWS_DEPS_PREFIX "" CACHE PATH "Prefix printed by scripts/windows-deps")
# try_compile projects get a copy of this file but not the cache: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROVANE_WINDOWS_DEPS_PREFIX)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

# Look for libraries and headers in the prefix and the compiler's own sysroot only, never in the
# build machine's /usr; build tools (perl, python3, ...) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(FERROVANE_WINDOWS_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${FERROVANE_WINDOWS_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only (PKG_CONFIG_LIBDIR replaces the default search path, so
# the build machine's .pc files are never used) and always gives the flags for static linking.
if(FERROVANE_WINDOWS_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${FERROVANE_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/x86_64-w64-mingw32/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Everything static: FindOpenSSL and friends pick the .a files, and the program carries its runtime.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
