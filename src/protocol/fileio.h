// A sliding in-memory window on an open local file: map_ptr hands out a
// pointer to a byte range, reading only what the window does not hold yet.
// Offsets and sizes are 64-bit so files of 2 GiB and more read correctly.
#pragma once

#include <cstdint>
#include <memory>

// Usual length of a window, and so the usual size of one read.
constexpr int64_t WINDOW_READ_SIZE = 262144;
// A new window starts at least this far before the requested offset ...
constexpr int64_t WINDOW_LEAD = 65536;
// ... rounded down to a multiple of this.
constexpr int64_t WINDOW_ALIGN = 32768;

struct file_window {
    char* data = nullptr;      // window buffer (owned by buffer); null until the first read
    int fd = -1;               // open descriptor, not owned
    int64_t capacity = 0;      // allocated size of data
    int64_t window_len = 0;    // valid bytes in data
    int64_t file_size = 0;     // file length given to map_file
    int64_t window_start = 0;  // file offset of data[0]
    int64_t fd_position = 0;   // where the descriptor's position stands, as far as we know
    int64_t read_size = 0;    // usual window length (WINDOW_READ_SIZE unless a test asks otherwise)
    int64_t zero_filled = 0;  // bytes handed out as zeros because the file ended early (it shrank)
    std::unique_ptr<char[]> buffer;  // owns data
};

// A new window over fd, which stands at the start of a file of file_size
// bytes (as a freshly opened one does); nothing is read yet.
file_window* map_file(int fd, int64_t file_size, int64_t read_size = WINDOW_READ_SIZE);
// Pointer to len bytes at offset (len cut at the end of the file); null when
// nothing is left to return. Valid until the next map_ptr or unmap_window.
const char* map_ptr(file_window* w, int64_t offset, int64_t len);
// Frees the buffer and the record; the descriptor stays open.
void unmap_window(file_window* w);
// Owns a window: unmap_window when it goes.
struct window_closer {
    void operator()(file_window* w) const { unmap_window(w); }
};
using window_ptr = std::unique_ptr<file_window, window_closer>;
