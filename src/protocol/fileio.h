// A sliding in-memory window on an open local file: map_ptr hands out a
// pointer to a byte range, reading only what the window does not hold yet.
// Offsets and sizes are 64-bit so files of 2 GiB and more read correctly.
#pragma once

#include <cstdint>

// Usual length of a window, and so the usual size of one read.
constexpr int64_t WINDOW_READ_SIZE = 262144;
// A new window starts at least this far before the requested offset ...
constexpr int64_t WINDOW_LEAD = 65536;
// ... rounded down to a multiple of this.
constexpr int64_t WINDOW_ALIGN = 32768;

struct file_window {
    char* data;            // window buffer, owned; null until the first read
    int fd;                // open descriptor, not owned
    int64_t capacity;      // allocated size of data
    int64_t window_len;    // valid bytes in data
    int64_t file_size;     // file length given to map_file
    int64_t window_start;  // file offset of data[0]
    int64_t fd_position;   // where the descriptor's position stands, as far as we know
    int64_t read_size;     // usual window length (WINDOW_READ_SIZE unless a test asks otherwise)
    int64_t zero_filled;   // bytes handed out as zeros because the file ended early (it shrank)
};

// A new window over fd, which stands at the start of a file of file_size
// bytes (as a freshly opened one does); nothing is read yet.
file_window* map_file(int fd, int64_t file_size, int64_t read_size = WINDOW_READ_SIZE);
// Pointer to len bytes at offset (len cut at the end of the file); null when
// nothing is left to return. Valid until the next map_ptr or unmap_window.
const char* map_ptr(file_window* w, int64_t offset, int64_t len);
// Frees the buffer and the record; the descriptor stays open.
void unmap_window(file_window* w);
