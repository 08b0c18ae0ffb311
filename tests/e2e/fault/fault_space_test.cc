// A destination that runs out of room, and source files that change while
// they are sent: the old copy stays (or the verified new one arrives) and
// the run says what went wrong; a full file system stops the session.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace fs = std::filesystem;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

// Names in dir that are not in expected (left-over temporary files).
std::vector<std::string> strays(const std::string& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            out.push_back(name);
    }
    return out;
}

run_result push(const std::string& peer, const std::string& src, const std::string& dst,
                const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path=" + peer, "-r"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(src + "/");
    argv.push_back("localhost:" + dst);
    test_util::run_options o;
    o.timeout_seconds = 60;
    return run_program(argv, o);
}

// A tmpfs of the given size mounted for one test, or, where the test may
// not mount one, a peer whose file-size limit plays the full disk.
class small_destination {
  public:
    small_destination(const scoped_temp_dir& tmp, int kib) : dir_(tmp / "dst") {
        fs::create_directories(dir_);
        const std::string opts = "size=" + std::to_string(kib) + "k";
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        peer_ = DORVA_BIN;
        if (!mounted_) {
            // Blocks of 512 bytes; the signal is ignored so that writes fail.
            peer_ = tmp / "limited-peer";
            write_file(peer_, "#!/bin/sh\ntrap '' XFSZ\nulimit -f " + std::to_string(kib * 2) +
                                  "\nexec '" + DORVA_BIN + "' \"$@\"\n");
            chmod(peer_.c_str(), 0755);
        }
    }
    ~small_destination() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    const std::string& dir() const { return dir_; }
    const std::string& peer() const { return peer_; }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    std::string peer_;
    bool mounted_ = false;
};

TEST(fault_space, full_destination_keeps_the_old_copy) {
    scoped_temp_dir tmp;
    small_destination dst(tmp, 512);
    const std::string src = tmp / "src";
    const std::string old_big = random_bytes(150000, 1), old_small = "old small\n";
    // Both copies of the big file do not fit at once: its temporary file
    // runs out of room (or past the size limit) before it is complete.
    const std::string new_big = random_bytes(600000, 2), new_small = "the new small copy\n";
    write_file(dst.dir() + "/big", old_big);
    write_file(dst.dir() + "/small", old_small);
    write_file(src + "/big", new_big);
    write_file(src + "/small", new_small);

    run_result r = push(dst.peer(), src, dst.dir());
    SCOPED_TRACE(dst.mounted() ? "tmpfs" : "file-size limit");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(read_file(dst.dir() + "/big"), old_big);
    EXPECT_EQ(strays(dst.dir(), {"big", "small"}), std::vector<std::string>{});
    if (dst.mounted()) {
        // A full file system stops the session at the file that met it.
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("write failed on big: No space left on device\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("dorva error: error in file IO (code 11)"), std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dst.dir() + "/small"), old_small);
    } else {
        // Past a file-size limit only that file fails.
        EXPECT_EQ(r.exit_code, 23) << r.err;
        EXPECT_NE(r.err.find("big"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dst.dir() + "/small"), new_small);
    }
}

// Many files into a small tmpfs, filled by the helpers that write small
// files as well as by the receiver: one line names the file and the error,
// the session ends with "error in file IO", nothing after the full point is
// tried, the old copy of a later file stays and no temporary file is left.
TEST(fault_space, full_file_system_stops_the_session_with_one_line) {
    scoped_temp_dir tmp;
    small_destination dst(tmp, 2048);
    if (!dst.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string src = tmp / "src";
    std::vector<std::string> expected = {"z_old"};
    for (int i = 0; i < 100; ++i) {
        char name[8];
        snprintf(name, sizeof name, "f%02d", i);
        write_file(src + "/" + name, random_bytes(40000, 100 + i));
        expected.push_back(name);
    }
    const std::string old_copy = random_bytes(100000, 1);
    write_file(dst.dir() + "/z_old", old_copy);
    write_file(src + "/z_old", random_bytes(3000000, 2));

    run_result r = push(dst.peer(), src, dst.dir());
    ASSERT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    size_t lines = 0, at = 0;
    while ((at = r.err.find("No space left on device", at)) != std::string::npos) ++lines, ++at;
    EXPECT_EQ(lines, 1u) << r.err;
    // The line names one of the files that did not fit.
    const size_t line = r.err.find(": No space left on device\n");
    ASSERT_NE(line, std::string::npos) << r.err;
    const size_t newline = r.err.rfind('\n', line);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    const std::string text = r.err.substr(start, line - start);
    EXPECT_TRUE(text.rfind("write failed on f", 0) == 0 ||
                text.rfind("cannot create a temporary file for f", 0) == 0)
        << text;
    EXPECT_NE(r.err.find("dorva error: error in file IO (code 11)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dst.dir() + "/z_old"), old_copy);
    std::vector<std::string> left = strays(dst.dir(), expected);
    EXPECT_EQ(left, std::vector<std::string>{});
}

// The same through the daemon: the client shows the line, and the daemon's
// log has it too.
TEST(fault_space, full_module_stops_the_daemon_session_with_the_reason_on_both_ends) {
    scoped_temp_dir tmp;
    small_destination dst(tmp, 1024);
    if (!dst.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string src = tmp / "src";
    const std::string old_copy = random_bytes(100000, 1);
    write_file(dst.dir() + "/big", old_copy);
    write_file(src + "/big", random_bytes(3000000, 2));
    daemon_fixtures::running_daemon daemon(tmp,
                                           "[files]\npath = " + dst.dir() + "\nread only = no\n");
    ASSERT_GT(daemon.port(), 0);
    std::vector<std::string> argv = {
        DORVA_UP_BIN, "-r", src + "/",
        "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/files"};
    test_util::run_options o;
    o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
    o.timeout_seconds = 60;
    run_result r = run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    const std::string line = "write failed on big: No space left on device";
    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
    EXPECT_NE(daemon_fixtures::wait_for_text(daemon.log_path(), line).find(line), std::string::npos)
        << daemon.log();
    EXPECT_EQ(read_file(dst.dir() + "/big"), old_copy);
    EXPECT_EQ(strays(dst.dir(), {"big"}), std::vector<std::string>{});
}

// Source files changed by a thread while the client reads them: each ends as
// the verified new copy or the old one, never as a mix, and a file that
// vanished is reported.
TEST(fault_space, files_changing_while_sent_never_arrive_mixed) {
    scoped_temp_dir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    const std::string old_data = random_bytes(2 << 20, 3);
    struct change_case {
        const char* name;
        void (*change)(const std::string& path);
    };
    const change_case cases[] = {
        {"grows",
         [](const std::string& p) { std::ofstream(p, std::ios::app) << random_bytes(1 << 20, 4); }},
        {"shrinks", [](const std::string& p) { fs::resize_file(p, 1000); }},
        {"vanishes", [](const std::string& p) { fs::remove(p); }},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(dst);
        write_file(dst + "/f", old_data);
        // Many files so that some are changed while in flight.
        const int n = 20;
        std::vector<std::string> sent(n);
        for (int i = 0; i < n; ++i) {
            sent[i] = random_bytes(2 << 20, 10 + i);
            write_file(src + "/f" + std::to_string(i), sent[i]);
        }
        std::atomic<bool> done{false};
        std::thread changer([&] {
            for (int i = n - 1; i >= 0 && !done; --i) {
                usleep(3000);
                c.change(src + "/f" + std::to_string(i));
            }
        });
        run_result r = push(DORVA_BIN, src, dst, {"--whole-file"});
        done = true;
        changer.join();
        ASSERT_FALSE(r.timed_out);
        // Each destination file is what the client read from one state of
        // its source, or absent; nothing is a mix of two states.
        for (int i = 0; i < n; ++i) {
            const std::string name = "f" + std::to_string(i);
            auto got = read_file(dst + "/" + name);
            if (!got) continue;
            const auto now = read_file(src + "/" + name);
            const bool whole = *got == sent[i] || (now && *got == *now);
            EXPECT_TRUE(whole) << name << " arrived mixed (" << got->size() << " bytes), exit "
                               << r.exit_code << "\n"
                               << r.err;
        }
        if (r.exit_code != 0) {
            EXPECT_EQ(r.exit_code, 23) << r.err;
            EXPECT_FALSE(r.err.empty());
        }
        EXPECT_EQ(read_file(dst + "/f"), old_data);
    }
}

TEST(fault_space, file_cut_short_in_the_middle_of_its_send_is_reported) {
    // The stand-in shell truncates the source file once 2 MiB of it went to
    // the peer; the client reads it in windows and is at most a few hundred
    // KiB ahead, so the rest of the file reads short.
    scoped_temp_dir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    const std::string old_copy = random_bytes(100000, 1);
    write_file(src + "/f", random_bytes(16 << 20, 2));
    write_file(dst + "/f", old_copy);
    std::vector<std::string> argv = {DORVA_UP_BIN,
                                     "-e",
                                     std::string(DORVA_SOURCE_DIR) + "/tests/tools/fault_shell",
                                     "--dorva-path=" + std::string(DORVA_BIN),
                                     "-r",
                                     "--whole-file",
                                     src + "/",
                                     "localhost:" + dst};
    test_util::run_options o;
    o.timeout_seconds = 60;
    o.env = {{"FAULT_CUT", std::to_string(2 << 20)},
             {"FAULT_DIRECTION", "to-peer"},
             {"FAULT_ACTION", "command"},
             {"FAULT_COMMAND", "truncate -s 1000 '" + src + "/f'"},
             {"FAULT_LOG", tmp / "fault.log"}};
    run_result r = run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_NE(read_file(tmp / "fault.log").value_or("").find("cut "), std::string::npos);
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_NE(r.err.find("send_files: " + src + "/f shrank while it was sent\n"), std::string::npos)
        << r.err;
    // The peer refused the zero-padded copy; its second request read the
    // file as it now is, so the copy is that, verified, or the old one.
    const auto got = read_file(dst + "/f");
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == old_copy || *got == *read_file(src + "/f")) << got->size() << " bytes";
    EXPECT_EQ(strays(dst, {"f"}), std::vector<std::string>{});
}

}  // namespace
