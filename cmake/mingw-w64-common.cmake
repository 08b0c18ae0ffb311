# The part of the mingw-w64 cross builds that both targets share; the
# toolchain file of each target sets CMAKE_SYSTEM_PROCESSOR and
# DORVA_WIN_TARGET first. Libraries come from /usr/TARGET (zlib) and from
# the prefix that scripts/bootstrap-windows builds popt and GoogleTest into;
# ctest runs each .exe under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${DORVA_WIN_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORVA_WIN_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${DORVA_WIN_TARGET}-windres)

if(NOT DEFINED DORVA_WIN_PREFIX)
  set(DORVA_WIN_PREFIX /opt/dorva-win/${DORVA_WIN_TARGET})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${DORVA_WIN_TARGET} ${DORVA_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static zlib (the package also ships an import library for zlib1.dll), so
# the programs need nothing beside the system's DLLs.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
