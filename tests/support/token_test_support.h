// Fixtures shared by the token writer and reader tests: a loopback
// connection (a socketpair served by the stream layer on the writing side),
// a file on disk with a window on it, and small byte helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/settings.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "test_util.h"
#include "transport/platform.h"

namespace token_test {

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

using test_util::le32;

// What write(out) sends through a fresh stream, collected on the far end of
// a socketpair by a thread until the writing end closes.
inline std::string capture(const std::function<void(stream& out)>& write) {
    int sv[2];
    if (platform_socketpair(sv) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return {};
    }
    std::string got;
    std::thread drain([&] {
        char buf[65536];
        ssize_t k;
        while ((k = socket_recv(sv[1], buf)) > 0) got.append(buf, static_cast<size_t>(k));
    });
    {
        stream out(sv[0], sv[0]);
        write(out);
        out.flush_output();
    }
    platform_close(sv[0]);
    drain.join();
    platform_close(sv[1]);
    return got;
}

// A file with given contents and a window on it; both go when it does.
class window_file {
  public:
    window_file(const test_util::scoped_temp_dir& dir, const std::string& name,
                const std::string& contents)
        : contents_(contents) {
        std::string path = dir / name;
        test_util::write_file(path, contents);
        fd_ = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd_, 0) << path;
        window_ = map_file(fd_, static_cast<int64_t>(contents.size()));
    }
    ~window_file() {
        unmap_window(window_);
        if (fd_ >= 0) close(fd_);
    }
    window_file(const window_file&) = delete;
    window_file& operator=(const window_file&) = delete;
    file_window* window() const { return window_; }
    const std::string& contents() const { return contents_; }

  private:
    std::string contents_;
    int fd_ = -1;
    file_window* window_ = nullptr;
};

// Writes all of data into a socket, as the far end of a connection would.
inline bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t k = socket_send(fd, {data.data() + done, data.size() - done});
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Text-like bytes that deflate well.
inline std::string compressible(size_t n, unsigned seed) {
    static const char* const words[] = {"delta ", "block ",  "window ",
                                        "token ", "stream ", "file\n"};
    std::string s;
    unsigned x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 6];
    }
    s.resize(n);
    return s;
}

}  // namespace token_test
