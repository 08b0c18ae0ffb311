// The file window. A request inside the window is served from memory; any
// other request places a new window that begins 64 to 96 KiB before it, so
// that the small steps back the block matcher takes stay inside. When the
// new window begins inside the old one and reaches past its end, the
// overlap moves to the front of the buffer and only the tail is read. The
// descriptor is sought only when its position is not already the read start.
// A file that shrank after its size was taken reads as zeros past its end;
// the peer's whole-file check notices the difference.
#include "protocol/fileio.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "base/log.h"
#include "base/util.h"

file_window* map_file(int fd, int64_t file_size, int64_t read_size) {
    auto* w = new file_window;
    w->fd = fd;
    w->file_size = file_size;
    w->read_size = read_size > 0 ? read_size : WINDOW_READ_SIZE;
    return w;
}

const char* map_ptr(file_window* w, int64_t offset, int64_t len) {
    if (len == 0) return nullptr;
    if (len > w->file_size - offset) len = w->file_size - offset;
    // Nothing of the file lies there: no pointer rather than one past the data.
    if (len <= 0 || offset < 0) return nullptr;

    if (w->data && offset >= w->window_start && offset + len <= w->window_start + w->window_len)
        return w->data + (offset - w->window_start);

    int64_t start = offset > WINDOW_LEAD ? (offset - WINDOW_LEAD) / WINDOW_ALIGN * WINDOW_ALIGN : 0;
    int64_t window_len = w->read_size;
    if (start + window_len > w->file_size) window_len = w->file_size - start;
    if (offset + len > start + window_len) window_len = offset + len - start;

    if (window_len > w->capacity) {
        // Keeps the bytes held so far, as the overlap below may move them;
        // the rest is not cleared, since the read below fills it.
        char* grown = new (std::nothrow) char[static_cast<size_t>(window_len)];
        if (!grown) fail_out_of_memory("map_ptr");
        if (w->window_len > 0) std::memcpy(grown, w->data, static_cast<size_t>(w->window_len));
        w->buffer.reset(grown);
        w->data = grown;
        w->capacity = window_len;
    }

    int64_t old_end = w->window_start + w->window_len;
    int64_t read_start;
    int64_t read_offset;  // where in data the read bytes go
    if (start >= w->window_start && start < old_end && start + window_len >= old_end) {
        int64_t keep = old_end - start;
        std::memmove(w->data, w->data + (start - w->window_start), static_cast<size_t>(keep));
        read_start = old_end;
        read_offset = keep;
    } else {
        read_start = start;
        read_offset = 0;
    }

    int64_t count = window_len - read_offset;
    if (count <= 0) {
        msg_printf(MSG_INFO, "Warning: unexpected read size of %d in map_ptr\n",
                   static_cast<int>(count));
    } else {
        if (w->fd_position != read_start) {
            if (do_lseek(w->fd, static_cast<off_t>(read_start), SEEK_SET) != read_start) {
                msg_printf(MSG_ERROR, "lseek failed in map_ptr\n");
                fatal(EXIT_FILE_IO, "fileio", __LINE__);
            }
            w->fd_position = read_start;
        }
        char* dest = w->data + read_offset;
        ssize_t got = read(w->fd, dest, static_cast<size_t>(count));
        if (got < 0) got = 0;
        if (got < count) {
            std::memset(dest + got, 0, static_cast<size_t>(count - got));
            w->zero_filled += count - got;
        }
        w->fd_position += got;
    }

    w->window_start = start;
    w->window_len = window_len;
    return w->data + (offset - start);
}

void unmap_window(file_window* w) {
    delete w;
}
