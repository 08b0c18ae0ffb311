#include "protocol/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

// A file on disk with known contents, opened for reading.
class window_fixture : public testing::Test {
  protected:
    void open_file(size_t size) {
        contents_ = test_util::random_bytes(size, static_cast<unsigned>(size));
        test_util::write_file(path(), contents_);
        fd_ = open(path().c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0);
        w_ = map_file(fd_, static_cast<int64_t>(size));
    }
    void TearDown() override {
        if (w_) unmap_window(w_);
        if (fd_ >= 0) close(fd_);
    }
    std::string path() const { return dir_ / "f"; }
    // Overwrites bytes of the file behind the window's back.
    void scribble(int64_t offset, int64_t len) {
        int wfd = open(path().c_str(), O_WRONLY);
        ASSERT_GE(wfd, 0);
        std::string junk(static_cast<size_t>(len), '\x5A');
        ASSERT_EQ(pwrite(wfd, junk.data(), junk.size(), offset), len);
        close(wfd);
    }
    void expect_bytes(const char* p, int64_t offset, int64_t len) {
        ASSERT_NE(p, nullptr);
        // Report the first differing byte rather than two long strings.
        for (int64_t i = 0; i < len; ++i) {
            if (p[i] != contents_[static_cast<size_t>(offset + i)]) {
                ADD_FAILURE() << "byte " << offset + i << " differs (request at " << offset << ")";
                return;
            }
        }
    }

    test_util::scoped_temp_dir dir_;
    std::string contents_;
    int fd_ = -1;
    file_window* w_ = nullptr;
};

using file_window_test = window_fixture;

TEST_F(file_window_test, zero_length_reads_nothing) {
    open_file(1000);
    EXPECT_EQ(map_ptr(w_, 10, 0), nullptr);
    EXPECT_EQ(w_->data, nullptr);
    EXPECT_EQ(w_->fd_position, 0);
}

TEST_F(file_window_test, small_file_is_read_once_and_served_from_memory) {
    open_file(100);
    expect_bytes(map_ptr(w_, 0, 50), 0, 50);
    EXPECT_EQ(w_->window_start, 0);
    EXPECT_EQ(w_->window_len, 100);
    EXPECT_EQ(w_->fd_position, 100);
    // Changes on disk stay unseen: nothing is read again.
    scribble(0, 100);
    expect_bytes(map_ptr(w_, 10, 90), 10, 90);
    expect_bytes(map_ptr(w_, 99, 1), 99, 1);
    // A length past the end is cut to the file.
    expect_bytes(map_ptr(w_, 60, 1000), 60, 40);
    EXPECT_EQ(w_->fd_position, 100);
    EXPECT_EQ(map_ptr(w_, 100, 5), nullptr);
}

TEST(file_window_reads_test, small_file_takes_one_read_of_its_length) {
    // A pipe stands in for the file: whatever map_ptr reads it consumes, so
    // what is left afterwards shows how much was read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string contents = test_util::random_bytes(100, 9);
    const std::string after(100, '#');
    ASSERT_EQ(write(fds[1], (contents + after).data(), 200), 200);
    file_window* w = map_file(fds[0], 100);
    const char* p = map_ptr(w, 0, 50);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 50), contents.substr(0, 50));
    for (int64_t o : {10, 99, 0, 60}) {
        const char* q = map_ptr(w, o, 100 - o);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(std::string(q, static_cast<size_t>(100 - o)),
                  contents.substr(static_cast<size_t>(o)));
    }
    close(fds[1]);
    std::string left;
    char buf[256];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0) left.append(buf, static_cast<size_t>(k));
    EXPECT_EQ(left, after);
    unmap_window(w);
    close(fds[0]);
}

TEST_F(file_window_test, placement_of_new_windows) {
    struct case_t {
        int64_t offset;
        int64_t len;
        int64_t start;
        int64_t window_len;
    };
    const case_t cases[] = {
        {200000, 700, 131072, 262144},
        {65536, 700, 0, 262144},
        {65537, 700, 0, 262144},
        {98304, 700, 32768, 262144},
        // A range past the usual length enlarges the window to cover it.
        {0, 300000, 0, 300000},
        {100000, 400000, 32768, 467232},
        // Near the end the window stops at the file's end.
        {990000, 700, 917504, 82496},
    };
    open_file(1000000);
    for (const auto& c : cases) {
        // Start each case from a fresh window (and the descriptor at the
        // start of the file, as a freshly opened one) so the placement is its own.
        unmap_window(w_);
        ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
        w_ = map_file(fd_, 1000000);
        expect_bytes(map_ptr(w_, c.offset, c.len), c.offset, c.len);
        EXPECT_EQ(w_->window_start, c.start) << c.offset;
        EXPECT_EQ(w_->window_len, c.window_len) << c.offset;
        EXPECT_GE(w_->capacity, c.window_len);
    }
}

TEST_F(file_window_test, forward_move_keeps_the_overlap_and_reads_only_the_tail) {
    open_file(1000000);
    expect_bytes(map_ptr(w_, 200000, 700), 200000, 700);  // [131072, 393216)
    // The part the next window shares with this one must come from memory.
    scribble(327680, 393216 - 327680);
    const char* p = map_ptr(w_, 400000, 700);  // [327680, 589824)
    EXPECT_EQ(w_->window_start, 327680);
    EXPECT_EQ(w_->window_len, 262144);
    EXPECT_EQ(w_->fd_position, 589824);
    expect_bytes(p, 400000, 700);
    expect_bytes(map_ptr(w_, 327680, 65536), 327680, 65536);
}

TEST_F(file_window_test, backward_move_rereads_the_whole_window) {
    open_file(1000000);
    expect_bytes(map_ptr(w_, 500000, 700), 500000, 700);
    const char* p = map_ptr(w_, 100000, 700);
    EXPECT_EQ(w_->window_start, 32768);
    EXPECT_EQ(w_->window_len, 262144);
    EXPECT_EQ(w_->fd_position, 32768 + 262144);
    expect_bytes(p, 100000, 700);
    expect_bytes(map_ptr(w_, 32768, 262144), 32768, 262144);
}

TEST_F(file_window_test, walks_see_every_byte_with_any_read_size) {
    // Forward walks keep and move the overlap, random jumps re-read; a small
    // usual window length makes both happen often.
    open_file(1000003);
    const int64_t size = 1000003;
    for (int64_t read_size : {WINDOW_READ_SIZE, int64_t{4096}, int64_t{1}}) {
        unmap_window(w_);
        ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
        w_ = map_file(fd_, size, read_size);
        for (int64_t o = 0; o < size; o += 4093)
            expect_bytes(map_ptr(w_, o, 5000), o, std::min<int64_t>(5000, size - o));
        uint32_t x = 12345;
        for (int i = 0; i < 300; ++i) {
            x = x * 1103515245u + 12345u;
            int64_t o = static_cast<int64_t>(x % static_cast<uint32_t>(size));
            int64_t len = 1 + static_cast<int64_t>((x >> 8) % 70000);
            expect_bytes(map_ptr(w_, o, len), o, std::min(len, size - o));
        }
    }
}

TEST_F(file_window_test, shrunk_file_reads_as_zeros) {
    open_file(1000);
    ASSERT_EQ(truncate(path().c_str(), 600), 0);
    const char* p = map_ptr(w_, 0, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 600), contents_.substr(0, 600));
    EXPECT_EQ(std::string(p + 600, 400), std::string(400, '\0'));
}

// The window counts the bytes that stood in for a shrunk file's lost end, so
// that the sender can refuse to vouch for what it sent; a whole file counts 0.
TEST_F(file_window_test, shrunk_file_counts_the_zeros_handed_out) {
    open_file(1000);
    ASSERT_NE(map_ptr(w_, 0, 1000), nullptr);
    EXPECT_EQ(w_->zero_filled, 0);
    unmap_window(w_);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    w_ = map_file(fd_, 1000);
    ASSERT_EQ(truncate(path().c_str(), 600), 0);
    ASSERT_NE(map_ptr(w_, 0, 1000), nullptr);
    EXPECT_EQ(w_->zero_filled, 400);
}

TEST_F(file_window_test, offsets_beyond_two_gibibytes) {
    // A sparse file of 5 GiB with marks at offsets that do not fit 32 bits.
    int wfd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(wfd, 0);
    const int64_t size = int64_t{5} << 30;
    if (ftruncate(wfd, size) != 0) GTEST_SKIP() << "no sparse files here";
    const int64_t marks[] = {(int64_t{1} << 31) + 5, (int64_t{1} << 32) + 77, size - 3};
    for (int64_t m : marks) ASSERT_EQ(pwrite(wfd, "MRK", 3, m), 3);
    close(wfd);
    fd_ = open(path().c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    w_ = map_file(fd_, size);
    for (int64_t m : marks) {
        const char* p = map_ptr(w_, m - 1, 10);
        ASSERT_NE(p, nullptr);
        int64_t avail = std::min<int64_t>(10, size - (m - 1));
        std::string want =
            std::string(1, '\0') + "MRK" + std::string(static_cast<size_t>(avail - 4), '\0');
        EXPECT_EQ(std::string(p, static_cast<size_t>(avail)), want) << m;
    }
}

TEST(file_window_death_test, failed_seek_ends_with_file_io_error) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EXIT(
        {
            file_window* w = map_file(fds[0], 1000000);
            map_ptr(w, 200000, 10);  // needs a seek to 131072; a pipe cannot
        },
        testing::ExitedWithCode(11),
        "^lseek failed in map_ptr\ndorva-up error: error in file IO \\(code 11\\) at "
        "fileio\\([0-9]+\\)\n$");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
