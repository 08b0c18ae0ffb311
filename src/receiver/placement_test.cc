/*
 * Exercises the placement functions mostly against real files in scratch directories, judging them
 * by what is on disk afterwards: contents, length, allocated blocks, mode, time and leftover
 * names. The two suffix tests touch no files and compare returned values only. Table-driven tests
 * reuse one directory or one global setting from case to case, so each round has to reset what the
 * round before left behind. Descriptors are held in unique_fd objects that must outlive the calls
 * borrowing them through get().
 */
#include "receiver/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>

#include "base/settings.h"
#include "receiver/session.h"
#include "test_util.h"

namespace {

using test_util::random_bytes;
using test_util::read_file;
using test_util::scoped_temp_dir;
using test_util::write_file;

// The result is invalid when path is missing or, through O_DIRECTORY, not a directory; callers
// keep it alive while its number is in use.
unique_fd open_dir(const std::string& path) {
    return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Writes pieces through write_sparse into a fresh file; returns its stat.
struct stat write_in_pieces(const std::string& path, const std::string& data, size_t piece) {
    // The sparse test writes every case to the same path: without O_TRUNC, bytes of the case
    // before would show through the ranges that are skipped.
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    int64_t offset = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
        // The last piece may be shorter: 5000 bytes in pieces of 4096 give 4096 and then 904.
        size_t n = std::min(piece, data.size() - at);
        EXPECT_TRUE(write_sparse(fd.get(), std::span(data).subspan(at, n), &offset));
    }
    // The offset counts skipped zeros as well as written bytes, so it must end at the full length.
    EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
    // Seeking past the end does not lengthen a file, so zeros skipped at the end count only once
    // the length is set here.
    EXPECT_TRUE(finish_sparse(fd.get(), offset));
    struct stat st;
    fstat(fd.get(), &st);
    return st;
}

TEST(write_sparse, contents_survive_and_zero_runs_become_holes) {
    const std::string mib_zeros(1 << 20, '\0');
    const std::string data = random_bytes(5000, 1);
    struct sparse_case {
        const char* title;
        std::string contents;
        size_t piece;
        bool holes;  // far fewer blocks than the length needs
    };
    // The piece sizes make zero runs start inside a piece and go on over many others. With 7000
    // the first piece holds 5000 data bytes and 2000 zeros; with 333 the sixteenth holds 5 data
    // bytes and 328 zeros.
    const sparse_case cases[] = {
        {"empty", "", 4096, false},
        {"no zeros", data, 4096, false},
        {"short zero runs are written", std::string(300, '\0') + "x" + std::string(300, '\0'), 4096,
         false},
        {"all zeros", mib_zeros, 65536, true},
        {"zeros at the end", data + mib_zeros, 65536, true},
        {"zeros in the middle", data + mib_zeros + data, 7000, true},
        {"zeros cut into odd pieces", data + mib_zeros + data, 333, true},
    };
    scoped_temp_dir tmp;
    for (const sparse_case& c : cases) {
        SCOPED_TRACE(c.title);
        struct stat st = write_in_pieces(tmp / "f", c.contents, c.piece);
        // The fallback text keeps a failed read from passing as the empty case.
        EXPECT_EQ(read_file(tmp / "f").value_or("<unreadable>"), c.contents);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.contents.size()));
        if (c.holes) {
            // st_blocks counts units of 512 bytes: 1 MiB of zeros must take fewer than 1024 of
            // them, half its length.
            EXPECT_LT(st.st_blocks * 512, st.st_size / 2) << st.st_blocks;
        } else {
            // Without holes the blocks cover the length: 601 bytes need at least two, and the
            // empty file passes with none.
            EXPECT_GE(st.st_blocks * 512, st.st_size) << st.st_blocks;
        }
    }
}

TEST(backup_name, suffix_beside_or_plain_in_a_backup_directory) {
    struct name_case {
        const char* suffix;
        bool in_dir;
        const char* expected;
    };
    const name_case cases[] = {
        {"~", false, "d/f~"},
        {".old", false, "d/f.old"},
        {"~", true, "d/f"},
        {".old", true, "d/f.old"},
    };
    // The suffix is a process-wide setting, so it is put back for later tests; EXPECT rather than
    // ASSERT lets the loop always reach that line.
    const char* saved = settings.suffix;
    for (const name_case& c : cases) {
        settings.suffix = c.suffix;
        EXPECT_EQ(backup_name("d/f", c.in_dir), c.expected) << c.suffix << c.in_dir;
    }
    settings.suffix = saved;
}

TEST(check_backup_suffix, refuses_what_leads_to_another_directory) {
    // Dots are refused only when they are the whole suffix, so "..." and "~.." pass.
    for (const char* ok : {"~", ".bak", "", "...", "~..", ".~1~"})
        EXPECT_EQ(check_backup_suffix(ok), nullptr) << ok;
    for (const char* bad : {"/", "~/../../x", "a/b", "/..", ".", ".."})
        EXPECT_NE(check_backup_suffix(bad), nullptr) << bad;
}

// move_file takes single components only: a name with "/" moves nothing.
TEST(move_file, refuses_names_with_a_slash) {
    test_util::scoped_temp_dir tmp;
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    // With this directory present, "v2~/../../target" really resolves from d to the file target,
    // so a refusal cannot come merely from a path that does not exist.
    ASSERT_EQ(mkdir((tmp / "d/v2~").c_str(), 0755), 0);
    test_util::write_file(tmp / "d/v2", "attacker");
    test_util::write_file(tmp / "target", "precious");
    unique_fd d(open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d.valid());
    EXPECT_FALSE(move_file(d.get(), "v2", d.get(), "v2~/../../target"));
    EXPECT_EQ(errno, EINVAL);
    // A name without a slash can still lead elsewhere, so ".." is refused too.
    EXPECT_FALSE(move_file(d.get(), "v2", d.get(), ".."));
    EXPECT_EQ(test_util::read_file(tmp / "target"), "precious");
    EXPECT_EQ(test_util::read_file(tmp / "d/v2"), "attacker");
}

// rename(2) within one file system, the copy across two (/dev/shm is a
// tmpfs on most systems; skipped where it is not a different one).
TEST(move_file, renames_or_copies_and_keeps_mode_and_time) {
    scoped_temp_dir tmp;
    std::string other_base;
    struct stat a, b;
    if (stat("/dev/shm", &b) == 0 && stat(tmp.path().c_str(), &a) == 0 && a.st_dev != b.st_dev)
        other_base = "/dev/shm";
    const std::string contents = random_bytes(200000, 4);
    for (bool across : {false, true}) {
        if (across && other_base.empty()) {
            GTEST_SKIP() << "no second file system at /dev/shm to move across";
        }
        SCOPED_TRACE(across ? "across file systems" : "same file system");
        std::optional<scoped_temp_dir> far;
        std::string from = tmp / "from";
        if (across) {
            // TMPDIR is changed only while far is constructed, to place that one directory on the
            // other file system.
            setenv("TMPDIR", other_base.c_str(), 1);
            far.emplace();
            unsetenv("TMPDIR");
            from = far->path();
        }
        std::filesystem::create_directories(from);
        std::filesystem::create_directories(tmp / "to");
        write_file(from + "/f", contents);
        chmod((from + "/f").c_str(), 0640);
        // Only the modification time is set, to a moment long past, so a copy that kept its own
        // fresh time would be noticed. It has to follow the write, which would update it.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        utimensat(AT_FDCWD, (from + "/f").c_str(), times, 0);
        // In the second round g still holds the moved contents of the first; rewriting it proves
        // that this move replaced it.
        write_file(tmp / "to/g", "old");
        unique_fd src = open_dir(from), dst = open_dir(tmp / "to");
        ASSERT_TRUE(move_file(src.get(), "f", dst.get(), "g"));
        EXPECT_EQ(read_file(tmp / "to/g").value_or(""), contents);
        EXPECT_FALSE(std::filesystem::exists(from + "/f"));
        struct stat st;
        ASSERT_EQ(stat((tmp / "to/g").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtime, 1000000000);
        // Nothing but the target is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "to"),
                                std::filesystem::directory_iterator()),
                  1);
        // Cleared first, so that ENOENT can only come from the call below.
        errno = 0;
        EXPECT_FALSE(move_file(src.get(), "missing", dst.get(), "h"));
        EXPECT_EQ(errno, ENOENT);
    }
}

// Option directories: relative to the destination, and inside a module only
// as plain relative names.
TEST(open_option_dir, confined_names_stay_under_the_destination) {
    scoped_temp_dir tmp;
    std::filesystem::create_directories(tmp / "dest/inner");
    std::filesystem::create_directories(tmp / "outside");
    peer_session s;
    int err = 0;
    ASSERT_TRUE(dest_root::open(tmp / "dest", &s.root, &err));
    std::filesystem::create_symlink(tmp / "outside", tmp / "dest/link");
    struct dir_case {
        std::string path;
        bool confined;
        bool create;
        bool opens;
    };
    // The same path appears with and without confinement where the answer differs: "../outside"
    // and the absolute path open only unconfined. "link" leads to an existing directory, so its
    // refusal is due to the link itself.
    const dir_case cases[] = {
        {"inner", false, false, true},         {"inner", true, false, true},
        {"../outside", false, false, true},    {"../outside", true, false, false},
        {tmp / "outside", false, false, true}, {tmp / "outside", true, false, false},
        {"link", true, false, false},          {"missing", false, false, false},
        {"made/here", true, true, true},       {"made/there", false, true, true},
    };
    for (const dir_case& c : cases) {
        SCOPED_TRACE(c.path + (c.confined ? " confined" : " open"));
        // A new object for each case, so that valid() cannot reflect an earlier success.
        dest_root out;
        EXPECT_EQ(open_option_dir(s, "--temp-dir", c.path.c_str(), c.confined, c.create, &out),
                  c.opens);
        EXPECT_EQ(out.valid(), c.opens);
    }
    // Created directories must lie under the destination, not under the working directory of the
    // test.
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "dest/made/here"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "dest/made/there"));
}

}  // namespace
