// The daemon under load: more clients at once than it has places for, and a
// long series of sessions. Every client ends (served completely or refused
// with the daemon's "@ERROR" line), and the listener's descriptors, memory
// and children are the same after the series as before it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace fs = std::filesystem;
using daemon_fixtures::running_daemon;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

// Open descriptors of a process.
int descriptor_count(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Resident memory of a process in kB, from /proc/PID/status.
long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            in >> kb;
            return kb;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

// Processes whose parent is pid (the daemon's connection processes).
int child_count(pid_t pid) {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        // pid (comm) state ppid ...: the name may hold blanks, so cut after ')'.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) ++n;
    }
    closedir(d);
    return n;
}

class load_daemon : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir / "module"); }

    std::string config(int max_connections) {
        // Every client comes from 127.0.0.1: only the total bound is tried here.
        return "max connections = " + std::to_string(max_connections) +
               "\nmax connections per address = 1024\n[load]\npath = " + dir / "module" +
               "\nread only = false\n";
    }

    run_result push(int port, const std::string& source, const std::string& target,
                    const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-r"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source + "/");
        argv.push_back("dorva://127.0.0.1:" + std::to_string(port) + "/load/" + target);
        test_util::run_options o;
        o.timeout_seconds = 60;
        o.unset_env = {"DORVA_PROXY", "DORVA_PASSWORD"};
        return run_program(argv, o);
    }

    scoped_temp_dir dir;
};

const std::string REFUSAL = "@ERROR: max connections (20) reached -- try again later";

TEST_F(load_daemon, fifty_clients_at_once_for_twenty_places) {
    running_daemon d(dir, config(20));
    ASSERT_GT(d.port(), 0);
    const int n = 50;
    for (int i = 0; i < n; ++i) {
        const std::string src = dir / ("src" + std::to_string(i));
        write_file(src + "/a", random_bytes(20000, 100 + i));
        write_file(src + "/sub/b", random_bytes(15000 + i, 200 + i));
    }
    // A bandwidth limit keeps each session going for about a second, so the
    // places are all taken while the later clients arrive.
    std::vector<run_result> results(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            results[i] = push(d.port(), dir / ("src" + std::to_string(i)), "c" + std::to_string(i),
                              {"--bwlimit=40"});
        });
    for (auto& t : clients) t.join();

    int served = 0, refused = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const run_result& r = results[i];
        ASSERT_FALSE(r.timed_out);
        const std::string src = dir / ("src" + std::to_string(i));
        const std::string dst = dir / ("module/c" + std::to_string(i));
        if (r.exit_code == 0) {
            ++served;
            EXPECT_EQ(read_file(dst + "/a"), read_file(src + "/a"));
            EXPECT_EQ(read_file(dst + "/sub/b"), read_file(src + "/sub/b"));
        } else {
            ++refused;
            EXPECT_EQ(r.exit_code, 5);
            EXPECT_NE(r.err.find(REFUSAL), std::string::npos) << r.exit_code << "\n" << r.err;
            EXPECT_FALSE(fs::exists(dst + "/a"));
        }
    }
    EXPECT_EQ(served + refused, n);
    EXPECT_GE(served, 20);
    EXPECT_GE(refused, 1);
    RecordProperty("served", served);
    RecordProperty("refused", refused);
}

TEST_F(load_daemon, five_hundred_sessions_leave_nothing_behind) {
    running_daemon d(dir, config(20));
    ASSERT_GT(d.port(), 0);
    const pid_t pid = d.process().pid();
    const std::string src = dir / "src";
    write_file(src + "/file", random_bytes(3000, 7));
    const auto expected = read_file(src + "/file");

    // Waits (bounded) until the listener has reaped its connection processes.
    auto settle = [&] {
        for (int i = 0; i < 200 && child_count(pid) > 0; ++i) usleep(20000);
    };
    // A few sessions first, so that what the listener allocates once is there.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(push(d.port(), src, "warm").exit_code, 0);
    settle();
    const int fds_before = descriptor_count(pid);
    const long rss_before = resident_kb(pid);
    ASSERT_GT(fds_before, 0);
    ASSERT_GT(rss_before, 0);

    // Four workers, one session at a time each: well inside the twenty places.
    const int sessions = 500, workers = 4;
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (int i = next++; i < sessions; i = next++) {
                const std::string target = "s" + std::to_string(i);
                run_result r = push(d.port(), src, target);
                if (r.exit_code != 0 || read_file(dir / ("module/" + target + "/file")) != expected)
                    ++failed;
            }
        });
    for (auto& t : pool) t.join();
    settle();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(child_count(pid), 0);
    EXPECT_EQ(descriptor_count(pid), fds_before);
    const long rss_after = resident_kb(pid);
    // The listener forks a process per connection and keeps nothing of it;
    // a leak of even a few hundred bytes per session would pass this bound.
    // Under ThreadSanitizer the runtime's own records of every fork grow the
    // listener by about a kilobyte per session, so only the plain and the
    // AddressSanitizer builds can hold it.
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(rss_after - rss_before, 256) << rss_before << " kB before, " << rss_after << " after";
#endif
    RecordProperty("rss_before_kb", static_cast<int>(rss_before));
    RecordProperty("rss_after_kb", static_cast<int>(rss_after));
    RecordProperty("fds", fds_before);
}

}  // namespace
