// Sessions broken on purpose by a stand-in remote shell (tools/fault_shell):
// the peer killed after N bytes, the client killed after N bytes, a peer that
// goes silent. Whatever the point of the cut, the client never reports
// success and never hangs, and the destination holds old or new complete
// copies and no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using test_util::files_under;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

const std::string FAULT_SHELL = std::string(DORVA_SOURCE_DIR) + "/tests/tools/fault_shell";

// Old and new contents of the pushed tree: some files change, one grows,
// one shrinks, one is new, so the session has requests, deltas and literals.
std::map<std::string, std::string> old_tree() {
    return {{"a.txt", std::string(3000, 'a')},
            {"sub/grows", random_bytes(20000, 1)},
            {"sub/shrinks", random_bytes(90000, 2)},
            {"sub/deeper/same", random_bytes(5000, 3)},
            {"big", random_bytes(300000, 4)}};
}
std::map<std::string, std::string> new_tree() {
    auto t = old_tree();
    t["a.txt"] = std::string(2000, 'a') + "changed" + std::string(1000, 'b');
    t["sub/grows"] += random_bytes(40000, 5);
    t["sub/shrinks"].resize(30000);
    t["sub/fresh"] = random_bytes(70000, 6);
    // One byte longer.
    t["big"].replace(150000, 100, random_bytes(101, 7));
    return t;
}

// Every file gets the time stamp: the old tree's and the new tree's differ,
// so the files of equal size are sent every time, however fast the trees
// were written, and each session carries the same bytes.
constexpr time_t OLD_STAMP = 1000000000, NEW_STAMP = 1100000000;

void make_tree(const std::string& root, const std::map<std::string, std::string>& files,
               time_t stamp) {
    fs::remove_all(root);
    for (const auto& [name, data] : files) {
        const std::string path = root + "/" + name;
        write_file(path, data);
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
}

class fault_session : public ::testing::Test {
  protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        log = tmp / "fault.log";
    }

    run_result push(const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& options = {}, int timeout = 60) {
        fs::remove(log);
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", FAULT_SHELL,
                                         "--dorva-path=" + std::string(DORVA_BIN), "-r"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(src + "/");
        argv.push_back("localhost:" + dst);
        test_util::run_options o;
        o.env = env;
        o.env["FAULT_LOG"] = log;
        o.timeout_seconds = timeout;
        return run_program(argv, o);
    }

    // Bytes relayed in one direction of a whole, unbroken session from the
    // old tree to the new one (measured with a cut that never strikes).
    int64_t session_bytes(const std::string& direction) {
        make_tree(dst, old_tree(), OLD_STAMP);
        make_tree(src, new_tree(), NEW_STAMP);
        std::vector<std::string> argv = {
            DORVA_UP_BIN,       "-r", "--stats",   src + "/",
            "localhost:" + dst, "-e", LOCAL_SHELL, "--dorva-path=" + std::string(DORVA_BIN)};
        run_result r = run_program(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::smatch m;
        const std::regex re(direction == "to-peer" ? "Total bytes written: ([0-9]+)"
                                                   : "Total bytes read: ([0-9]+)");
        if (!std::regex_search(r.out, m, re)) {
            ADD_FAILURE() << r.out;
            return 0;
        }
        return std::stoll(m[1]);
    }

    // Waits (bounded) for the peer behind a killed client to finish.
    void wait_for_peer() {
        for (int i = 0; i < 500; ++i) {
            if (read_file(log).value_or("").find("peer-exit") != std::string::npos) return;
            usleep(20000);
        }
        ADD_FAILURE() << "the peer did not finish: " << read_file(log).value_or("");
    }

    scoped_temp_dir tmp;
    std::string src, dst, log;
};

// A spread of cut points over a session of total bytes: the first bytes (in
// the middle of the version integer and seed), the first frames, and evenly
// over the rest up to the last byte.
std::vector<int64_t> spread(int64_t total) {
    std::vector<int64_t> cuts = {0, 1, 3, 4, 6, 8, 12, 40};
    for (int i = 1; i < 10; ++i) cuts.push_back(total * i / 10);
    cuts.push_back(total - 1);
    return cuts;
}

TEST_F(fault_session, peer_killed_after_n_bytes_never_ends_in_success) {
    for (const std::string direction : {"from-peer", "to-peer"}) {
        const int64_t total = session_bytes(direction);
        ASSERT_GT(total, 1000);
        for (int64_t cut : spread(total)) {
            make_tree(dst, old_tree(), OLD_STAMP);
            make_tree(src, new_tree(), NEW_STAMP);
            run_result r = push({{"FAULT_CUT", std::to_string(cut)},
                                 {"FAULT_DIRECTION", direction},
                                 {"FAULT_ACTION", "kill-peer"}});
            SCOPED_TRACE(direction + " cut " + std::to_string(cut) + " of " +
                         std::to_string(total));
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 12) << r.err;
            EXPECT_NE(r.err.find("dorva-up error:"), std::string::npos) << r.err;
            // Nothing half-written took the place of a file. A peer killed
            // outright cannot remove its temporary file; those are skipped.
            const auto old_files = old_tree(), new_files = new_tree();
            for (const auto& [name, data] : files_under(dst)) {
                if (fs::path(name).filename().string().starts_with(".")) continue;
                const bool is_old = old_files.count(name) && old_files.at(name) == data;
                const bool is_new = new_files.count(name) && new_files.at(name) == data;
                EXPECT_TRUE(is_old || is_new) << name << " is neither copy";
            }
        }
    }
}

TEST_F(fault_session, silent_peer_ends_with_the_timeout_code) {
    const int64_t total = session_bytes("from-peer");
    for (int64_t cut : {int64_t{0}, int64_t{8}, total / 2}) {
        make_tree(dst, old_tree(), OLD_STAMP);
        make_tree(src, new_tree(), NEW_STAMP);
        run_result r = push({{"FAULT_CUT", std::to_string(cut)}, {"FAULT_ACTION", "hang"}},
                            {"--timeout=2"}, 30);
        SCOPED_TRACE("cut " + std::to_string(cut));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 30) << r.err;
        EXPECT_NE(r.err.find("io timeout after "), std::string::npos) << r.err;
    }
}

TEST_F(fault_session, client_killed_after_n_bytes_leaves_complete_copies_only) {
    const int64_t total = session_bytes("to-peer");
    ASSERT_GT(total, 1000);
    const auto old_files = old_tree(), new_files = new_tree();
    for (int64_t cut : spread(total)) {
        make_tree(dst, old_files, OLD_STAMP);
        make_tree(src, new_files, NEW_STAMP);
        run_result r = push({{"FAULT_CUT", std::to_string(cut)},
                             {"FAULT_DIRECTION", "to-peer"},
                             {"FAULT_ACTION", "kill-client"}});
        SCOPED_TRACE("cut " + std::to_string(cut) + " of " + std::to_string(total));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 128 + SIGKILL);
        wait_for_peer();
        for (const auto& [name, data] : files_under(dst)) {
            ASSERT_FALSE(fs::path(name).filename().string().starts_with("."))
                << "temporary file left: " << name;
            const bool is_old = old_files.count(name) && old_files.at(name) == data;
            const bool is_new = new_files.count(name) && new_files.at(name) == data;
            EXPECT_TRUE(is_old || is_new) << name << " is neither copy";
        }
        // What existed before is still there, whole or updated.
        for (const auto& [name, data] : old_files)
            EXPECT_TRUE(fs::exists(dst + "/" + name)) << name;
    }
}

TEST_F(fault_session, partial_keeps_what_arrived_of_a_cut_file) {
    // One large new file and no old copy: a cut in its middle leaves nothing
    // by default, and the data that arrived with --partial.
    const std::string data = random_bytes(4 << 20, 9);
    for (const bool partial : {false, true}) {
        make_tree(src, {{"large", data}}, NEW_STAMP);
        fs::remove_all(dst);
        fs::create_directories(dst);
        std::vector<std::string> options;
        if (partial) options.push_back("--partial");
        run_result r = push({{"FAULT_CUT", std::to_string(2 << 20)},
                             {"FAULT_DIRECTION", "to-peer"},
                             {"FAULT_ACTION", "kill-client"}},
                            options);
        SCOPED_TRACE(partial ? "--partial" : "default");
        ASSERT_FALSE(r.timed_out);
        wait_for_peer();
        const auto files = files_under(dst);
        if (!partial) {
            EXPECT_TRUE(files.empty()) << files.begin()->first;
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        ASSERT_TRUE(files.count("large"));
        const std::string& kept = files.at("large");
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), data.size());
        EXPECT_EQ(kept, data.substr(0, kept.size())) << "the kept part is not what was sent";
    }
}

}  // namespace
