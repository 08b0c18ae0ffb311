// The client over a real OpenSSH server on loopback, started by the test
// with throwaway keys: plain pushes to HOST:PATH, and HOST::MODULE, where
// the shell starts our daemon's line protocol on standard streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::running_sshd;

// Each test pushes a small tree with the client binary through a loopback ssh server, then checks
// exit code, output and landed files. The fixture lays out one temporary directory holding the
// source, module, secrets file, daemon configuration and two helper scripts. One script supplies
// the configuration to the remote program, the other records the words ssh is given. A destination
// with a single colon runs the peer binary directly, while a double colon goes through the
// configuration script to reach a module.
class ssh_push_test : public testing::Test {
  protected:
    void SetUp() override {
        sshd = std::make_unique<running_sshd>(dir);
        // A skip or a failed assertion here returns from SetUp, and the framework then leaves the
        // test body out, so the bodies can use sshd without checking it.
        if (!sshd->skip_reason().empty()) GTEST_SKIP() << sshd->skip_reason();
        ASSERT_TRUE(sshd->ready());
        test_util::write_file(dir / "src/a.txt", "hello\n");
        test_util::write_file(dir / "src/sub/b.bin", test_util::random_bytes(70000, 3));
        test_util::write_file(dir / "secrets", "alice:wonderland\n");
        // The daemon refuses a secrets file that others can access, so the mode must be narrowed
        // before any login to sec.
        chmod((dir / "secrets").c_str(), 0600);
        // The identity keys stand before the first section header and so belong to no module. Both
        // modules share one directory; only sec asks for a login.
        test_util::write_file(
            dir / "dorvad.conf",
            daemon_fixtures::own_identity_keys() + "[files]\npath = " + (dir / "module") +
                "\ncomment = test files\nread only = no\n"
                "[sec]\npath = " +
                (dir / "module") +
                "\nread only = no\nauth users = alice\nsecrets file = " + (dir / "secrets") + "\n");
        mkdir((dir / "module").c_str(), 0755);
        // The remote program with its configuration, as an installation
        // would have it at its default place.
        test_util::write_file(dir / "dorva-daemon", "#!/bin/sh\nexec " + std::string(DORVA_BIN) +
                                                        " --config " + (dir / "dorvad.conf") +
                                                        " \"$@\"\n");
        chmod((dir / "dorva-daemon").c_str(), 0755);
        // A shell that notes its words before running ssh.
        test_util::write_file(
            dir / "ssh-recorder",
            "#!/bin/sh\necho \"$@\" >> " + (dir / "ssh-words") + "\nexec \"$0.real\" \"$@\"\n");
        chmod((dir / "ssh-recorder").c_str(), 0755);
    }
    test_util::run_result push(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", sshd->shell_command()};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options opts;
        opts.env = env;
        opts.unset_env = {"DORVA_PROXY", "DORVA_RSH"};
        opts.timeout_seconds = 60;
        return test_util::run_program(argv, opts);
    }
    // Declared before sshd, so it is destroyed after it and the server object never outlives its
    // directory.
    test_util::scoped_temp_dir dir;
    std::unique_ptr<running_sshd> sshd;
};

TEST_F(ssh_push_test, daemon_over_ssh_lists_and_refuses) {
    std::string wrapper = dir / "dorva-daemon";
    struct {
        const char* dest;
        int code;
        std::string out;
        std::string err_start;
    } cases[] = {
        {"127.0.0.1::", 0, "files          \ttest files\nsec            \t\n", ""},
        {"127.0.0.1::nope/x", 5, "", "@ERROR: Unknown module 'nope'\n"},
        {"127.0.0.1::/x", 5, "", "ERROR: The remote path must start with a module name\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        test_util::run_result r = push({"--dorva-path", wrapper, dir / "src/", c.dest});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.code) << r.err << sshd->log();
        EXPECT_EQ(r.out, c.out);
        // Only the beginning is compared, so later lines on standard error do not fail a case.
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    }
}

TEST_F(ssh_push_test, wrong_password_over_ssh) {
    // The shell logs in as itself (-l root); alice is the daemon's user only.
    test_util::run_result r = push({"-e", sshd->shell_command() + " -l root", "--dorva-path",
                                    dir / "dorva-daemon", dir / "src/", "alice@127.0.0.1::sec/x"},
                                   {{"DORVA_PASSWORD", "not the one"}});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    // 34 is the length of the expected line with its newline.
    EXPECT_EQ(r.err.substr(0, 34), "@ERROR: auth failed on module sec\n");
    EXPECT_EQ(r.err.find("not the one"), std::string::npos);
    EXPECT_EQ(r.out.find("not the one"), std::string::npos);
}

TEST_F(ssh_push_test, plain_push_over_ssh) {
    std::string dest = dir / "plain";
    test_util::run_result r =
        push({"-a", "--dorva-path", DORVA_BIN, dir / "src/", "127.0.0.1:" + dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sshd->log();
    EXPECT_EQ(test_util::read_file(dest + "/a.txt"), "hello\n");
    // The same size and seed give the same bytes as in SetUp, so no copy of the source has to be
    // kept.
    EXPECT_EQ(test_util::read_file(dest + "/sub/b.bin"), test_util::random_bytes(70000, 3));
}

TEST_F(ssh_push_test, module_push_over_ssh_with_password) {
    std::string recorder_real = dir / "ssh-recorder.real";
    ASSERT_EQ(symlink(daemon_fixtures::find_program({"ssh"}).c_str(), recorder_real.c_str()), 0);
    // The shell logs in as itself (-l root); alice is the daemon's user only.
    std::string shell = sshd->shell_command() + " -l root";
    // Swaps only the first word, the program, and keeps the options after it. The appended " -l
    // root" guarantees that a space is found.
    shell.replace(0, shell.find(' '), dir / "ssh-recorder");
    std::vector<std::string> argv = {DORVA_UP_BIN,   "-a",
                                     "-e",           shell,
                                     "--dorva-path", dir / "dorva-daemon",
                                     dir / "src/",   "alice@127.0.0.1::sec/deep/er"};
    test_util::run_options opts;
    opts.env = {{"DORVA_PASSWORD", "wonderland"}};
    opts.unset_env = {"DORVA_PROXY", "DORVA_RSH"};
    opts.timeout_seconds = 60;
    test_util::run_result r = test_util::run_program(argv, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << sshd->log();
    EXPECT_EQ(test_util::read_file(dir / "module/deep/er/a.txt"), "hello\n");
    EXPECT_EQ(test_util::read_file(dir / "module/deep/er/sub/b.bin"),
              test_util::random_bytes(70000, 3));
    // The shell got the daemon words and no password.
    std::string words = test_util::read_file(dir / "ssh-words").value_or("");
    // echo joins its arguments with single spaces, so host and remote command can be matched as
    // one string. A missing record reads as empty and fails here, which keeps the password check
    // below from passing on nothing.
    EXPECT_NE(words.find("127.0.0.1 " + (dir / "dorva-daemon") + " --server --daemon ."),
              std::string::npos)
        << words;
    EXPECT_EQ(words.find("wonderland"), std::string::npos);
}

// The first push of the README and of dorva-up(1), run word for word with
// the default remote shell: only the user and the host are the reader's
// own. The "ssh" found in PATH is the real one with this server's port and
// keys; the server starts each session in a home directory of the test's
// and finds dorva in PATH, as an installed host would.
TEST(ssh_examples, first_pushes_of_the_documents_run_as_written) {
    test_util::scoped_temp_dir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "bin");
    running_sshd sshd(dir, "ForceCommand PATH=" + (dir / "bin") + ":$PATH; cd " + (dir / "home") +
                               " && eval \"$SSH_ORIGINAL_COMMAND\"\n");
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    ASSERT_TRUE(sshd.ready());
    ASSERT_EQ(symlink(DORVA_BIN, (dir / "bin/dorva").c_str()), 0);
    test_util::write_file(dir / "bin/ssh", "#!/bin/sh\nexec " + sshd.shell_command() + " \"$@\"\n");
    ASSERT_EQ(chmod((dir / "bin/ssh").c_str(), 0755), 0);
    test_util::write_file(dir / "src/a.txt", "hello\n");

    struct {
        const char* document;
        std::string example;  // as the reader sees it
        const char* pushed;   // where a.txt lands, below the home directory
    } cases[] = {
        {"README.md", "dorva-up -alv src/ user@host:backup/", "backup/a.txt"},
        {"man/dorva-up.1", "dorva-up -alv --delete src/ alice@host:backup/src/",
         "backup/src/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.example);
        std::string text =
            test_util::read_file(std::string(DORVA_SOURCE_DIR) + "/" + c.document).value_or("");
        text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
        ASSERT_NE(text.find(c.example), std::string::npos) << "not in " << c.document;
        std::vector<std::string> argv;
        std::istringstream words(c.example);
        for (std::string w; words >> w;) argv.push_back(w);
        argv[0] = DORVA_UP_BIN;
        // The reader's own user and host; sshd logs in as root.
        std::string& dest = argv.back();
        dest = "root@127.0.0.1" + dest.substr(dest.find(':'));
        test_util::run_options o;
        o.cwd = dir.path();
        o.env["PATH"] = (dir / "bin") + ":" + getenv("PATH");
        o.unset_env = {"DORVA_RSH", "DORVA_PROXY"};
        test_util::run_result r = test_util::run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log();
        EXPECT_EQ(test_util::read_file(dir / ("home/" + std::string(c.pushed))), "hello\n");
    }
}

}  // namespace

#endif  // DORVA_BIN
