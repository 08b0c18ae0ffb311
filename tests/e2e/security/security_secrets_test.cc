// Passwords with the real client and daemon: never on a command line, in
// any output or in the daemon's log; a secrets file that others can read is
// refused at start; failed logins answer late, and later the more they repeat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace fs = std::filesystem;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

const std::string PASSWORD = "s3cret-Pa55word";

class security_secrets : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp / "src/file", "payload\n");
        fs::create_directories(tmp / "module");
        write_file(tmp / "secrets", "alice:" + PASSWORD + "\n");
        chmod((tmp / "secrets").c_str(), 0600);
        module_config =
            "[m]\npath = " + (tmp / "module") +
            "\nread only = no\nauth users = alice\nsecrets file = " + (tmp / "secrets") + "\n";
    }

    run_result push(const std::vector<std::string>& args, const std::string& password) {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options o;
        o.timeout_seconds = 60;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH"};
        o.env["DORVA_PASSWORD"] = password;
        return run_program(argv, o);
    }

    scoped_temp_dir tmp;
    std::string module_config;
};

TEST_F(security_secrets, password_on_no_command_line_and_in_no_output) {
    // The daemon reached over a remote shell that writes down every word it
    // is given, so that what the client passes on a command line is seen.
    const std::string words = tmp / "words";
    const std::string shell = tmp / "shell";
    write_file(shell, "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\" >> '" + words +
                          "'; done\nexec '" + LOCAL_SHELL + "' \"$@\"\n");
    chmod(shell.c_str(), 0755);
    write_file(tmp / "dorvad.conf", "log file = " + (tmp / "daemon.log") + "\n" +
                                        daemon_fixtures::own_identity_keys() + module_config);
    const std::string peer = tmp / "peer";
    write_file(peer, "#!/bin/sh\nexec '" + std::string(DORVA_BIN) + "' --config='" +
                         (tmp / "dorvad.conf") + "' \"$@\"\n");
    chmod(peer.c_str(), 0755);

    run_result r =
        push({"-vvvv", "-e", shell, "--dorva-path=" + peer, "-r", tmp / "src/", "alice@host::m/in"},
             PASSWORD);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(tmp / "module/in/file"), "payload\n");
    const std::string passed = read_file(words).value_or("");
    EXPECT_NE(passed.find("--server"), std::string::npos) << passed;
    EXPECT_EQ(passed.find(PASSWORD), std::string::npos) << passed;
    EXPECT_EQ(r.out.find(PASSWORD), std::string::npos);
    EXPECT_EQ(r.err.find(PASSWORD), std::string::npos);
    EXPECT_EQ(read_file(tmp / "daemon.log").value_or("").find(PASSWORD), std::string::npos);
}

TEST_F(security_secrets, failed_logins_are_logged_without_the_password_and_made_to_wait) {
    daemon_fixtures::running_daemon d(tmp, module_config);
    ASSERT_GT(d.port(), 0);
    const std::string url = "dorva://alice@127.0.0.1:" + std::to_string(d.port()) + "/m/in";
    const std::string wrong = "Wr0ng-guess-xyz";
    // The first failure is answered at once; the next login, inside the
    // delay it started, gets no challenge at all.
    const char* answers[] = {"@ERROR: auth failed on module m",
                             "@ERROR: too many failed logins from 127.0.0.1; try again in "};
    for (const char* answer : answers) {
        run_result r = push({"-r", tmp / "src/", url}, wrong);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 5);
        EXPECT_NE(r.err.find(answer), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(wrong), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(tmp / "module/in"));
    const std::string log =
        daemon_fixtures::wait_for_text(d.log_path(), "auth failed on module m from 127.0.0.1");
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
    EXPECT_EQ(log.find(PASSWORD), std::string::npos) << log;
}

// A secrets file the login would refuse stops the daemon's start, with the
// login's reason, the file and the module's line; a file that only becomes
// unsafe later is still refused at the login (see the listener's tests).
TEST_F(security_secrets, unsafe_secrets_file_refuses_the_start) {
    const std::string secrets = tmp / "secrets";
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;  // -1: the test's own user
        std::string reason;
    } cases[] = {
        {"readable by others", 0644, static_cast<uid_t>(-1), "is accessible by others: refused"},
        {"writable by others", 0602, static_cast<uid_t>(-1), "is accessible by others: refused"},
        {"open to everyone", 0666, static_cast<uid_t>(-1), "is accessible by others: refused"},
        {"readable by its group", 0640, static_cast<uid_t>(-1),
         "is accessible by its group: refused"},
        {"open to its group", 0660, static_cast<uid_t>(-1), "is accessible by its group: refused"},
        {"writable by its group", 0620, static_cast<uid_t>(-1),
         "is accessible by its group: refused"},
        {"another user's", 0600, 4321,
         "is owned by uid 4321, neither root nor the daemon's user: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file away needs root; the unit tests cover the rule then.
        if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;
        write_file(secrets, "alice:" + PASSWORD + "\n");
        ASSERT_EQ(chmod(secrets.c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(chown(secrets.c_str(), c.owner, 0), 0);
        }
        write_file(tmp / "dorvad.conf", "port = 0\naddress = 127.0.0.1\n" + module_config);
        test_util::run_options o;
        o.timeout_seconds = 20;
        run_result r =
            run_program({DORVA_BIN, "--daemon", "--no-detach", "--config", tmp / "dorvad.conf"}, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err.rfind("dorva: " + (tmp / "dorvad.conf") + ":3: module m: secrets file " +
                                  secrets + " " + c.reason + "\n",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(r.err.find(PASSWORD), std::string::npos);
        EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
        unlink(secrets.c_str());
    }
}

}  // namespace
