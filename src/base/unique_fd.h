// Owners of small resources, shared by both programs. This folder includes
// nothing of the others.
#pragma once

#include <unistd.h>

// Owns one file descriptor; -1 means none. Move-only.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership and returns the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the current descriptor (if any) and takes fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Owns both descriptors of a pipe or a socket pair, as the call that made
// them filled them in: a pipe reads from first and writes to second; the
// two ends of a socket pair are alike. Each end is closed on its own when
// one process keeps only the other.
struct fd_pair {
    fd_pair() = default;
    explicit fd_pair(const int (&fds)[2]) : first(fds[0]), second(fds[1]) {}

    unique_fd first;
    unique_fd second;
};
