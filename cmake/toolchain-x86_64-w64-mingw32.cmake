# Cross build for 64-bit (x86_64) Windows with the mingw-w64 posix-thread compilers
# (their win32-thread variants lack std::thread and std::mutex).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DORVA_WIN_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
