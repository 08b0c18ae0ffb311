// Runs that stop in the middle of a file: the client killed and the
// connection cut with it, the destination's disk full (a small tmpfs where the test may
// mount one) or the peer's file-size limit reached. Whatever happens, no
// destination name holds a half-written file and the previous copy is not
// lost, except that --partial by design puts what arrived in its place
// (keeping the previous copy as a backup under -b). No temporary file is
// left behind, in the destination or in --temp-dir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::files_under;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

const std::string FAULT_SHELL = std::string(DORVA_SOURCE_DIR) + "/tests/tools/fault_shell";

// What the destination's "big" must hold afterwards.
enum outcome { OLD_COPY, PARTIAL_DATA };

class push_interrupt : public ::testing::Test {
  protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        log = tmp / "fault.log";
        old_data = random_bytes(3 << 20, 1);
        new_data = random_bytes(3 << 20, 2);
    }

    void fill() {
        fs::remove_all(src);
        fs::remove_all(dst);
        write_file(src + "/big", new_data);
        write_old_copy();
    }

    // Same size as the new copy but older, so the quick check sends it.
    void write_old_copy() {
        write_file(dst + "/big", old_data);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dst + "/big").c_str(), times, 0), 0);
    }

    run_result push(const std::string& shell, const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& options, const std::string& peer = DORVA_BIN) {
        fs::remove(log);
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", shell, "--dorva-path=" + peer, "-r"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(src + "/");
        argv.push_back("localhost:" + dst);
        test_util::run_options o;
        o.env = env;
        o.env["FAULT_LOG"] = log;
        o.timeout_seconds = 60;
        return run_program(argv, o);
    }

    // Waits (bounded) for the peer behind a killed client to finish.
    bool wait_for_peer() {
        for (int i = 0; i < 1000; ++i) {
            if (read_file(log).value_or("").find("peer-exit") != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

    // The destination after the run: "big" as expected, a backup only where
    // asked for, and nothing else (no temporary file).
    void check_destination(outcome expected, bool backup) {
        auto files = files_under(dst);
        ASSERT_TRUE(files.count("big")) << "the destination name is gone";
        const std::string& big = files["big"];
        if (expected == OLD_COPY) {
            EXPECT_TRUE(big == old_data)
                << "the previous copy was changed (" << big.size() << " bytes)";
        } else {
            EXPECT_GT(big.size(), 0u);
            EXPECT_LT(big.size(), new_data.size());
            EXPECT_TRUE(big == new_data.substr(0, big.size()))
                << "the kept part is not what was sent";
        }
        std::map<std::string, std::string> others = files;
        others.erase("big");
        if (backup) {
            ASSERT_TRUE(others.count("big~")) << "no backup of the replaced copy";
            EXPECT_TRUE(others["big~"] == old_data);
            others.erase("big~");
        }
        for (const auto& [name, data] : others) ADD_FAILURE() << "left behind: " << name;
    }

    scoped_temp_dir tmp;
    std::string src, dst, log, old_data, new_data;
};

// The client dies after half of the file went out and the connection goes
// with it: the peer sees its input end and finishes on its own. Also through a temporary directory
// on another file system (/dev/shm), where the partial file must be copied into place.
TEST_F(push_interrupt, client_killed_in_the_middle_of_a_file) {
    std::string far_temp = tmp / "temp";
    std::optional<scoped_temp_dir> far;
    struct stat a, b;
    if (stat("/dev/shm", &b) == 0 && stat(tmp.path().c_str(), &a) == 0 && a.st_dev != b.st_dev &&
        access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 1);
        far.emplace();
        unsetenv("TMPDIR");
        far_temp = far->path();
    }
    struct kill_case {
        const char* title;
        std::vector<std::string> options;
        outcome expected;
        bool backup;
    };
    const kill_case cases[] = {
        {"default", {}, OLD_COPY, false},
        {"backups", {"-b"}, OLD_COPY, false},
        {"partial", {"--partial"}, PARTIAL_DATA, false},
        {"partial with backups", {"--partial", "-b"}, PARTIAL_DATA, true},
        {"temporary directory", {"--temp-dir", far_temp}, OLD_COPY, false},
        {"partial through a temporary directory",
         {"--partial", "--temp-dir", far_temp},
         PARTIAL_DATA,
         false},
    };
    for (const kill_case& c : cases) {
        SCOPED_TRACE(c.title);
        fill();
        fs::create_directories(far_temp);
        run_result r = push(FAULT_SHELL,
                            {{"FAULT_CUT", std::to_string(3 << 19)},
                             {"FAULT_DIRECTION", "to-peer"},
                             {"FAULT_ACTION", "kill-client"}},
                            c.options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 128 + 9);
        ASSERT_TRUE(wait_for_peer()) << "the peer did not finish";
        check_destination(c.expected, c.backup);
        EXPECT_TRUE(fs::is_empty(far_temp)) << "temporary file left in " << far_temp;
    }
}

// No room for the new copy: the write fails, the file counts as not
// transferred (code 23), and the old copy stays, with or without --partial.
// Once on a full tmpfs (root only), once past the peer's file-size limit.
TEST_F(push_interrupt, full_destination_keeps_the_old_copy) {
    struct limit_case {
        const char* title;
        bool tmpfs;
    };
    std::string limited = tmp / "dorva-limited";
    // 4096 blocks of 512 bytes: 2 MiB, less than the new copy.
    write_file(limited,
               "#!/bin/sh\nulimit -f 4096\nexec '" + std::string(DORVA_BIN) + "' \"$@\"\n");
    chmod(limited.c_str(), 0755);
    for (const limit_case& lc :
         {limit_case{"full tmpfs", true}, limit_case{"file-size limit", false}}) {
        for (bool partial : {false, true}) {
            SCOPED_TRACE(std::string(lc.title) + (partial ? ", --partial" : ""));
            fill();
            bool mounted = false;
            if (lc.tmpfs) {
                if (geteuid() != 0) {
                    std::cout << "[  SKIPPED ] full tmpfs: mounting needs root\n";
                    continue;
                }
                fs::remove_all(dst);
                fs::create_directories(dst);
                // Room for the old copy and a little more, not for both.
                mounted = mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=4m") == 0;
                if (!mounted) {
                    std::cout << "[  SKIPPED ] full tmpfs: mount failed\n";
                    continue;
                }
                write_old_copy();
            }
            std::vector<std::string> options;
            if (partial) options.push_back("--partial");
            run_result r = push(LOCAL_SHELL, {}, options, lc.tmpfs ? DORVA_BIN : limited);
            EXPECT_FALSE(r.timed_out);
            if (lc.tmpfs) {
                // A full file system stops the session.
                EXPECT_NE(r.exit_code, 0) << r.err;
                EXPECT_NE(r.err.find("write failed on big: No space left on device\n"),
                          std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find("(code 11)"), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.exit_code, 23) << r.err;
                EXPECT_NE(r.err.find("write failed on big"), std::string::npos) << r.err;
            }
            check_destination(OLD_COPY, false);
            if (mounted) umount2(dst.c_str(), MNT_DETACH);
        }
    }
}

}  // namespace
