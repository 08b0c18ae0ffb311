# Cross build for 32-bit (i686) Windows with the mingw-w64 posix-thread compilers
# (their win32-thread variants lack std::thread and std::mutex).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DORVA_WIN_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
