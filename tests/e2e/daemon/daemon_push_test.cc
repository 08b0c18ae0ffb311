// Real pushes from dorva-up to our daemon on a loopback port: trees arrive
// byte for byte inside the module, logins and refusals end as they should,
// several clients can push at once, and a client that dies mid-transfer
// leaves the daemon serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::background_process;
using daemon_fixtures::running_daemon;

class daemon_push_test : public testing::Test {
  protected:
    void SetUp() override {
        test_util::write_file(dir / "src/a.txt", "alpha\n");
        test_util::write_file(dir / "src/sub/b.bin", test_util::random_bytes(200000, 5));
        test_util::write_file(dir / "src/sub/empty", "");
        test_util::write_file(dir / "secrets", "alice:wonderland\n");
        chmod((dir / "secrets").c_str(), 0600);
        std::filesystem::create_directories(dir / "module");
        daemon = std::make_unique<running_daemon>(
            dir,
            "[files]\npath = " + (dir / "module") + "\nread only = no\n" +
                "[pub]\npath = " + (dir / "module") + "\n" + "[sec]\npath = " + (dir / "module") +
                "\nread only = no\nauth users = alice\nsecrets file = " + (dir / "secrets") + "\n");
        ASSERT_GT(daemon->port(), 0);
    }
    std::string url(const std::string& path, const std::string& user = "") {
        return "dorva://" + user + "127.0.0.1:" + std::to_string(daemon->port()) + "/" + path;
    }
    test_util::run_result push(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options opts;
        opts.env = env;
        opts.unset_env = {"DORVA_PROXY", "DORVA_RSH"};
        if (!env.count("DORVA_PASSWORD")) opts.unset_env.push_back("DORVA_PASSWORD");
        opts.timeout_seconds = 60;
        return test_util::run_program(argv, opts);
    }
    void expect_tree(const std::string& at) {
        EXPECT_EQ(test_util::read_file(at + "/a.txt"), "alpha\n");
        EXPECT_EQ(test_util::read_file(at + "/sub/b.bin"), test_util::random_bytes(200000, 5));
        EXPECT_EQ(test_util::read_file(at + "/sub/empty"), "");
    }
    test_util::scoped_temp_dir dir;
    std::unique_ptr<running_daemon> daemon;
};

TEST_F(daemon_push_test, tree_arrives_and_updates_send_only_changes) {
    test_util::run_result r = push({"-av", dir / "src/", url("files/backup/2024")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_tree(dir / "module/backup/2024");
    EXPECT_EQ(r.out.find("a.txt\n") != std::string::npos, true) << r.out;

    test_util::write_file(dir / "src/a.txt", "alpha, changed\n");
    r = push({"-av", "--stats", dir / "src/", url("files/backup/2024")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_util::read_file(dir / "module/backup/2024/a.txt"), "alpha, changed\n");
    EXPECT_NE(r.out.find("Number of files transferred: 1\n"), std::string::npos) << r.out;
    // The daemon writes the session's end once the client has its answer.
    std::string log = daemon_fixtures::wait_for_text(daemon->log_path(), ": 1 files, ");
    EXPECT_NE(log.find("push from 127.0.0.1 to module files path backup/2024"), std::string::npos)
        << log;
    // The session's end: the files received and the bytes the session read.
    std::smatch end;
    ASSERT_TRUE(
        std::regex_search(log, end,
                          std::regex("push from 127\\.0\\.0\\.1 to module files: 1 files, "
                                     "([0-9]+) bytes received, [0-9]+\\.[0-9]{2} s, status 0\n")))
        << log;
    // At least the literal data; at most what the client sent, line
    // exchange included.
    const long long received = std::stoll(end[1].str());
    EXPECT_GE(received, 15) << log;
    std::smatch written;
    ASSERT_TRUE(std::regex_search(r.out, written, std::regex("Total bytes written: ([0-9]+)\n")))
        << r.out;
    EXPECT_LE(received, std::stoll(written[1].str())) << r.out << log;
    EXPECT_NE(log.find("push from 127.0.0.1 to module files: 3 files, "), std::string::npos) << log;
}

TEST_F(daemon_push_test, logins_and_refusals) {
    struct {
        const char* name;
        std::string dest;
        std::map<std::string, std::string> env;
        int code;
        std::string err_start;
    } cases[] = {
        {"right password", url("sec/in", "alice@"), {{"DORVA_PASSWORD", "wonderland"}}, 0, ""},
        {"wrong password",
         url("sec/in", "alice@"),
         {{"DORVA_PASSWORD", "looking glass"}},
         5,
         "@ERROR: auth failed on module sec\n"},
        {"read-only module", url("pub/in"), {}, 5, "@ERROR: module pub is read only\n"},
        {"unknown module", url("nope/in"), {}, 5, "@ERROR: Unknown module 'nope'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "module/in");
        test_util::run_result r = push({"-a", dir / "src/", c.dest}, c.env);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
        if (c.code == 0) {
            expect_tree(dir / "module/in");
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "module/in"));
        }
    }
    std::string log = daemon->log();
    EXPECT_EQ(log.find("wonderland"), std::string::npos);
    EXPECT_EQ(log.find("looking glass"), std::string::npos);
    EXPECT_NE(log.find("push from 127.0.0.1 user alice to module sec path in"), std::string::npos)
        << log;
}

TEST_F(daemon_push_test, paths_never_leave_the_module) {
    for (const char* path : {"files/../outside", "files/sub/../../outside"}) {
        SCOPED_TRACE(path);
        test_util::run_result r = push({"-a", dir / "src/", url(path)});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
    }
    EXPECT_NE(daemon_fixtures::wait_for_text(daemon->log_path(), "is outside module files")
                  .find("is outside module files"),
              std::string::npos);
}

TEST_F(daemon_push_test, several_clients_at_once) {
    const int n = 4;
    std::vector<test_util::run_result> results(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            results[i] = push({"-a", dir / "src/", url("files/c" + std::to_string(i))});
        });
    for (auto& t : clients) t.join();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
        expect_tree(dir / ("module/c" + std::to_string(i)));
    }
}

TEST_F(daemon_push_test, client_dying_mid_transfer_leaves_the_daemon_serving) {
    test_util::write_file(dir / "slow/big.bin", test_util::random_bytes(4 << 20, 9));
    {
        // 100 kB/s: the transfer takes far longer than the moment we wait.
        background_process client({DORVA_UP_BIN, "--bwlimit=100", dir / "slow/", url("files/slow")},
                                  dir.path());
        daemon_fixtures::wait_for_text(daemon->log_path(), "to module files path slow");
        usleep(300000);
        kill(client.pid(), SIGKILL);
    }
    test_util::run_result r = push({"-a", dir / "src/", url("files/after")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_tree(dir / "module/after");
    // The half-written file never appears under its own name.
    EXPECT_FALSE(std::filesystem::exists(dir / "module/slow/big.bin"));
}

}  // namespace

#endif  // DORVA_BIN
