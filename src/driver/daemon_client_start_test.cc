// The daemon start against a scripted daemon: the test holds the other end
// of a socketpair, puts the daemon's lines into it before the client reads,
// and afterwards takes what the client sent.
#include "driver/daemon_client_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "protocol/clientserver.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

using test_util::put_all;
using test_util::take_available;

using test_util::scoped_env;

class daemon_handshake_test : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        settings = settings_record{};
        settings.recursive = 1;  // the server words: "--server", "-r"
        int fds[2];
        ASSERT_EQ(platform_socketpair(fds), 0);
        ours = fds[0];
        daemon = fds[1];
        io = std::make_unique<stream>(ours, ours);
    }
    void TearDown() override {
        io.reset();
        close(ours);
        close(daemon);
    }
    int ours = -1;
    int daemon = -1;
    std::unique_ptr<stream> io;
};

struct handshake_case {
    const char* name;
    std::string script;  // what the daemon sends
    const char* user;    // null: from the environment
    const char* path;
    int result;
    std::string sent;  // what the client must have sent
    std::string out;   // standard output
    std::string err;   // standard error
    int32_t version;   // peer_protocol afterwards (when result is 0)
};

TEST_F(daemon_handshake_test, line_exchange_cases) {
    std::string line257(257, 'x');
    std::string line258(258, 'y');
    const std::string args = "--server\n-r\n.\n";
    const handshake_case cases[] = {
        {"plain start", "@DORVAD: 26\n@DORVAD: OK\n", "", "backup/2024/x", 0,
         "@DORVAD: 26\nbackup\n" + args + "backup/2024/x\n\n", "", "", 26},
        {"version with a fraction", "@DORVAD: 26.0\n@DORVAD: OK\n", "", "m", 0,
         "@DORVAD: 26\nm\n" + args + "m\n\n", "", "", 26},
        {"out-of-range version passes here", "@DORVAD: 31\n@DORVAD: OK\n", "", "m", 0,
         "@DORVAD: 26\nm\n" + args + "m\n\n", "", "", 31},
        {"carriage returns dropped", "@DORVAD: 2\r7\r\n@DORVAD: O\rK\r\n", "", "m", 0,
         "@DORVAD: 26\nm\n" + args + "m\n\n", "", "", 27},
        {"greeting text and listing printed", "@DORVAD: 26\nwelcome\n\n@DORVAD: OK\n", "", "m", 0,
         "@DORVAD: 26\nm\n" + args + "m\n\n", "welcome\n\n", "", 26},
        {"OK with trailing text is information", "@DORVAD: 26\n@DORVAD: OK now\n@DORVAD: OK\n", "",
         "m", 0, "@DORVAD: 26\nm\n" + args + "m\n\n", "@DORVAD: OK now\n", "", 26},
        {"257-character line printed", "@DORVAD: 26\n" + line257 + "\n@DORVAD: OK\n", "", "m", 0,
         "@DORVAD: 26\nm\n" + args + "m\n\n", line257 + "\n", "", 26},
        {"258-character line ends the start", "@DORVAD: 26\n" + line258 + "\n", "", "m", -1,
         "@DORVAD: 26\nm\n", "", "dorva: didn't get server startup line\n", 0},
        {"greeting is not one", "HELLO\n", "", "m", -1, "@DORVAD: 26\n", "",
         "dorva: server sent \"HELLO\" rather than greeting\n", 0},
        {"greeting without a number", "@DORVAD: x\n", "", "m", -1, "@DORVAD: 26\n", "",
         "dorva: server sent \"@DORVAD: x\" rather than greeting\n", 0},
        {"NUL in the greeting", std::string("@DOR\0VAD: 26\n", 13), "", "m", -1, "@DORVAD: 26\n",
         "", "dorva: did not see server greeting\n", 0},
        {"daemon error", "@DORVAD: 26\n@ERROR: Unknown module 'm'\n", "", "m", -1,
         "@DORVAD: 26\nm\n", "", "@ERROR: Unknown module 'm'\n", 0},
        {"path without module", "@DORVAD: 26\n", "", "/x", -1, "", "",
         "ERROR: The remote path must start with a module name\n", 0},
        {"module path only", "@DORVAD: 26\n@DORVAD: OK\n", "", "mod", 0,
         "@DORVAD: 26\nmod\n" + args + "mod\n\n", "", "", 26},
    };
    for (const handshake_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        put_all(daemon, c.script);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = daemon_handshake(c.user, c.path, *io);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(take_available(daemon), c.sent);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        if (c.result == 0) {
            EXPECT_EQ(io->peer_protocol, c.version);
        }
    }
}

TEST_F(daemon_handshake_test, challenge_is_answered_with_user_and_digest) {
    const char* challenge = "q7VzK2mX9pL4rT8wN1cB3A";
    struct {
        const char* password;  // null: DORVA_PASSWORD unset
        const char* user;
        const char* env_user;
        std::string sent_login;
        std::string err;
    } cases[] = {
        // Digests computed independently: base64 of MD4 over four zero bytes,
        // the password and the challenge.
        {"secret", "alice", nullptr, "alice C4+i6lLw1qtuPi3Jo2QOlA\n", ""},
        {"secret", nullptr, "bob", "bob C4+i6lLw1qtuPi3Jo2QOlA\n", ""},
        {"", "alice", nullptr, "alice " + challenge_digest("", challenge) + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent_login);
        TearDown();
        SetUp();
        scoped_env pw("DORVA_PASSWORD", c.password);
        scoped_env user("USER", c.env_user);
        scoped_env logname("LOGNAME", nullptr);
        put_all(daemon, std::string("@DORVAD: 26\n@DORVAD: AUTHREQD ") + challenge +
                            "\nwelcome back\n@DORVAD: OK\n");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = daemon_handshake(c.user, "mod", *io);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(take_available(daemon),
                  "@DORVAD: 26\nmod\n" + c.sent_login + "--server\n-r\n.\nmod\n\n");
        EXPECT_EQ(out, "welcome back\n");
        EXPECT_EQ(err, c.err);
        // The password never reaches the user's screen.
        if (c.password && *c.password) {
            EXPECT_EQ(out.find(c.password), std::string::npos);
            EXPECT_EQ(err.find(c.password), std::string::npos);
        }
    }
}

// No password anywhere and no terminal to ask: one line, and no answer is
// sent for the daemon to refuse.
TEST_F(daemon_handshake_test, no_password_and_no_terminal_fails_with_one_line) {
    if (int tty = open("/dev/tty", O_RDWR | O_NOCTTY); tty >= 0) {
        close(tty);
        GTEST_SKIP() << "this test has a terminal, which the client would ask";
    }
    scoped_env pw("DORVA_PASSWORD", nullptr);
    put_all(daemon, "@DORVAD: 26\n@DORVAD: AUTHREQD q7VzK2mX9pL4rT8wN1cB3A\n@DORVAD: OK\n");
    testing::internal::CaptureStderr();
    int rc = daemon_handshake("alice", "mod", *io);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "no password given: set DORVA_PASSWORD or use --password-file\n");
    EXPECT_EQ(take_available(daemon), "@DORVAD: 26\nmod\n");
}

// A password file is used only while nobody but its owner may read it; it
// wins over DORVA_PASSWORD, and its first line is the password.
TEST_F(daemon_handshake_test, password_file_is_refused_unless_private) {
    test_util::scoped_temp_dir dir;
    const std::string file = dir / "password";
    const char* challenge = "q7VzK2mX9pL4rT8wN1cB3A";
    const std::string login = "alice C4+i6lLw1qtuPi3Jo2QOlA\n";  // the password "secret"
    struct {
        mode_t mode;
        const char* content;
        bool used;
    } cases[] = {
        {0600, "secret\n", true},  {0400, "secret", true},    {0700, "secret\r\nnext\n", true},
        {0640, "secret\n", false}, {0604, "secret\n", false}, {0620, "secret\n", false},
        {0602, "secret\n", false}, {0610, "secret\n", false}, {0601, "secret\n", false},
        {0644, "secret\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        TearDown();
        SetUp();
        test_util::write_file(file, c.content);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        settings.password_file = file.c_str();
        scoped_env pw("DORVA_PASSWORD", "not this one");
        put_all(daemon,
                std::string("@DORVAD: 26\n@DORVAD: AUTHREQD ") + challenge + "\n@DORVAD: OK\n");
        testing::internal::CaptureStderr();
        int rc = daemon_handshake("alice", "mod", *io);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.used) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(take_available(daemon),
                      "@DORVAD: 26\nmod\n" + login + "--server\n-r\n.\nmod\n\n");
            continue;
        }
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "dorva-up: password file \"" + file + "\" refused: its mode " + mode +
                           " lets group or others in; only its owner may read it (chmod 600)\n");
        EXPECT_EQ(take_available(daemon), "@DORVAD: 26\nmod\n");
    }
    // Neither a file that is not there nor one that is no regular file.
    for (const std::string& path : {dir / "missing", dir.path()}) {
        TearDown();
        SetUp();
        settings.password_file = path.c_str();
        put_all(daemon, std::string("@DORVAD: 26\n@DORVAD: AUTHREQD ") + challenge + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_handshake("alice", "mod", *io), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("dorva-up: password file \"" + path + "\" refused: ", 0), 0u) << err;
    }
}

// A login refused for the name taken from the environment names that name.
TEST_F(daemon_handshake_test, refused_login_names_the_user_from_the_environment) {
    struct {
        const char* user;  // given on the command line, or null
        std::string err;
    } cases[] = {
        {nullptr,
         "@ERROR: auth failed on module mod\n"
         "dorva-up: the login was tried as user \"root\" (from USER); to log in as another, "
         "write USER@ before the host\n"},
        {"alice", "@ERROR: auth failed on module mod\n"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        scoped_env pw("DORVA_PASSWORD", "secret");
        scoped_env user("USER", "root");
        put_all(daemon, "@DORVAD: 26\n@DORVAD: AUTHREQD abc\n@ERROR: auth failed on module mod\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_handshake(c.user, "mod", *io), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

TEST_F(daemon_handshake_test, challenge_without_user_name_fails_at_once) {
    scoped_env user("USER", "");
    scoped_env logname("LOGNAME", nullptr);
    put_all(daemon, "@DORVAD: 26\n@DORVAD: AUTHREQD abc\n");
    testing::internal::CaptureStderr();
    int rc = daemon_handshake(nullptr, "mod", *io);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err,
              "dorva: the daemon asks for a password but no user name is known "
              "(use USER@HOST or set USER)\n");
    EXPECT_EQ(take_available(daemon), "@DORVAD: 26\nmod\n");
}

TEST_F(daemon_handshake_test, user_falls_back_to_logname) {
    scoped_env pw("DORVA_PASSWORD", "secret");
    scoped_env user("USER", nullptr);
    scoped_env logname("LOGNAME", "carol");
    put_all(daemon, "@DORVAD: 26\n@DORVAD: AUTHREQD q7VzK2mX9pL4rT8wN1cB3A\n@DORVAD: OK\n");
    ASSERT_EQ(daemon_handshake(nullptr, "m", *io), 0);
    EXPECT_EQ(take_available(daemon),
              "@DORVAD: 26\nm\ncarol C4+i6lLw1qtuPi3Jo2QOlA\n--server\n-r\n.\nm\n\n");
}

TEST_F(daemon_handshake_test, exit_line_ends_the_program_with_zero) {
    // Forked in place, so the child writes into this test's socket.
    GTEST_FLAG_SET(death_test_style, "fast");
    put_all(daemon, "@DORVAD: 26\nbackup         \tnightly\npub\t\n@DORVAD: EXIT\n");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the module list, on standard output, joins standard error
            // An error printed earlier does not turn this end into 23.
            error_reported = 1;
            daemon_handshake("", "", *io);
            fprintf(stderr, "returned\n");
        },
        testing::ExitedWithCode(0), "^backup         \tnightly\npub\t\n$");
    EXPECT_EQ(take_available(daemon), "@DORVAD: 26\n\n");
}

TEST_F(daemon_handshake_test, demultiplexing_starts_here_only_for_version_22) {
    // A data frame holding the integer 7, then the same integer unframed.
    std::string frame = std::string("\x04\x00\x00\x07", 4) + std::string("\x07\x00\x00\x00", 4);
    for (int version : {22, 23}) {
        SCOPED_TRACE(version);
        TearDown();
        SetUp();
        put_all(daemon, "@DORVAD: " + std::to_string(version) + "\n@DORVAD: OK\n" + frame);
        ASSERT_EQ(daemon_handshake("", "m", *io), 0);
        int32_t first = io->read_int32();
        // 22: the frame was taken apart; 23: the header is read as data.
        EXPECT_EQ(first, version == 22 ? 7 : 0x07000004);
    }
}

TEST(answer_challenge, nothing_without_a_user) {
    int fds[2];
    ASSERT_EQ(platform_socketpair(fds), 0);
    stream io(fds[0], fds[0]);
    EXPECT_TRUE(answer_challenge(io, nullptr, "abc", "m"));
    EXPECT_TRUE(answer_challenge(io, "", "abc", "m"));
    EXPECT_EQ(take_available(fds[1]), "");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
