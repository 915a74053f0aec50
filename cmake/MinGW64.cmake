# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads).
# The Windows SDK headers are a newer mingw-w64 release unpacked by the set-up
# (BREVONIX_MINGW_HEADERS); they replace the toolchain's own ones in the search
# list, so every header (also those the C++ library pulls in) comes from one release.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_ASM_COMPILER ${triple}-gcc-posix)

if(NOT BREVONIX_MINGW_HEADERS)
  set(BREVONIX_MINGW_HEADERS "$ENV{BREVONIX_MINGW_HEADERS}")
endif()
if(NOT BREVONIX_WIN_PREFIX)
  set(BREVONIX_WIN_PREFIX "$ENV{BREVONIX_WIN_PREFIX}")
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BREVONIX_MINGW_HEADERS BREVONIX_WIN_PREFIX)

set(gcc_dir /usr/lib/gcc/${triple}/12-posix/include)
set(c_includes "-nostdinc -isystem ${gcc_dir} -isystem ${gcc_dir}-fixed -isystem ${BREVONIX_MINGW_HEADERS}")
set(cxx_includes "-nostdinc -isystem ${gcc_dir}/c++ -isystem ${gcc_dir}/c++/${triple} -isystem ${gcc_dir}/c++/backward -isystem ${gcc_dir} -isystem ${gcc_dir}-fixed -isystem ${BREVONIX_MINGW_HEADERS}")
# Windows 10 1903 declarations (Direct2D 1.3, DirectWrite 3) are what JUCE 8 uses.
set(win_defs "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNTDDI_VERSION=0x0A000007")
set(CMAKE_C_FLAGS_INIT "${c_includes} ${win_defs}")
set(CMAKE_CXX_FLAGS_INIT "${cxx_includes} ${win_defs}")
set(CMAKE_ASM_FLAGS_INIT "${c_includes}")
set(CMAKE_RC_FLAGS_INIT "-I${BREVONIX_MINGW_HEADERS}")
# Nothing but system DLLs at run time: the C, C++ and threads runtimes are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release binaries ship without their symbol tables.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s")

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${BREVONIX_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Build steps that run a built Windows program (JUCE's manifest helper) run it under Wine.
find_program(BREVONIX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(BREVONIX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BREVONIX_WINE64}")
endif()
