/*
 * Plays the login process by hand against serve_login_requests and checks what the privileged side
 * decides. SetUp writes a secrets file and a configuration of three modules; each test then gives
 * play a list of steps to send or to expect. play runs the privileged side in a thread on one end
 * of a socket pair and the steps on the other, and joins that thread before it returns. The thread
 * fills start, entered and the reason, so tests read them after play and not during it.
 */
#include "daemon/daemon_login.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/login_messages.h"
#include "protocol/clientserver.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

// The privileged side against a login process that plays a script, as a
// taken-over login process could: whatever it asks out of turn must end
// the connection before a module is entered or a session starts.
class login_requests : public testing::Test {
  protected:
    void SetUp() override {
        const std::string secrets = dir / "secrets";
        test_util::write_file(secrets, "alice:wonderland\n");
        // check_login_answer takes a secrets file open to others as unusable and reports the login
        // as unchecked, so with a looser mode the password would not be compared.
        chmod(secrets.c_str(), 0600);
        // The order of the sections fixes the indices PUB, UP and SEC below. pub does not set
        // "read only", and a case below counts on it being refused for a push.
        const std::string text =
            "[pub]\npath = /tmp\n[up]\npath = /tmp\nread only = no\n"
            "[sec]\npath = /tmp\nread only = no\nauth users = alice\n"
            "secrets file = " +
            secrets + "\n";
        std::string error;
        ASSERT_TRUE(parse_daemon_config(text, "t.conf", &config, &error)) << error;
        client.address = "192.0.2.1";
        client.handshake_seconds = 5;
        // Stands in for the change of user and root directory: it notes the name and agrees, so
        // the tests need no privilege. It runs in the thread of the privileged side.
        client.enter_module = [this](const daemon_module& m, std::string*) {
            entered.push_back(m.name);
            return true;
        };
    }

    // One step of the login process: a message it sends, or the kind and
    // number of the answer it expects (with the challenge of a
    // CHALLENGE_TEXT kept for a later ANSWER whose response is "DIGEST").
    struct step {
        // True sends message as it is, apart from "DIGEST"; false waits for an answer and compares
        // its kind, number and extra with message.
        bool send;
        login_message message;
    };
    // What number and extra hold depends on the kind: in a RESULT they are the outcome and the
    // protocol version, so TRANSFER and 26 end up in start.outcome and start.protocol.
    static step sends(login_kind kind, int module, int number = 0, int extra = 0,
                      std::vector<std::string> strings = {}) {
        return {true, {kind, module, number, extra, std::move(strings)}};
    }
    // The module of -1 is a filler, since play does not compare the module of an answer.
    static step hears(login_kind kind, int number = 0, int extra = 0) {
        return {false, {kind, -1, number, extra, {}}};
    }

    // Plays the steps; the privileged side's verdict and why.
    bool play(const std::vector<step>& steps, std::string* why, std::string raw = "") {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so the raw bytes of a case arrive as one
        // message and do not run into the next.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        bool ok = false;
        std::thread broker(
            [&] { ok = serve_login_requests(config, client, counters, fds[0], &start, why); });
        if (!raw.empty()) {
            EXPECT_GT(send(fds[1], raw.data(), raw.size(), 0), 0);
        }
        std::string challenge;
        for (const step& s : steps) {
            if (s.send) {
                // A copy, because the steps are const and the digest depends on a challenge that
                // is known only once the privileged side has sent it.
                login_message m = s.message;
                for (std::string& text : m.strings)
                    if (text == "DIGEST") text = challenge_digest("wonderland", challenge.c_str());
                if (!send_login_message(fds[1], m)) break;
                continue;
            }
            login_message reply;
            std::string error;
            // The five seconds keep a missing answer from hanging the test. The failure is noted
            // and the loop left, not the function: returning here would destroy a thread that is
            // still joinable, which ends the whole program.
            if (!receive_login_message(fds[1], platform_monotonic_ms() + 5000, &reply, &error)) {
                ADD_FAILURE() << "no answer: " << error;
                break;
            }
            EXPECT_EQ(reply.kind, s.message.kind);
            EXPECT_EQ(reply.number, s.message.number);
            EXPECT_EQ(reply.extra, s.message.extra);
            if (reply.kind == login_kind::CHALLENGE_TEXT && !reply.strings.empty())
                challenge = reply.strings[0];
        }
        // A privileged side still waiting for a request now sees its peer gone and returns;
        // without this the join could block. Its own descriptor is closed after the join, as the
        // thread uses it until then.
        shutdown(fds[1], SHUT_RDWR);
        broker.join();
        close(fds[0]);
        close(fds[1]);
        return ok;
    }

    test_util::scoped_temp_dir dir;
    daemon_config config;
    daemon_client client;
    // start.module points into config.modules, so config must not be parsed again while start is
    // in use.
    daemon_start start;
    std::vector<std::string> entered;
    // Null unless a test sets it: a wrong answer is then heard with extra 0, while the test with
    // an address table hears a delay of 1.
    module_counters* counters = nullptr;
};

constexpr int PUB = 0, UP = 1, SEC = 2;
// The path lies in sec. Cases that send these lines for another module expect the request itself
// to be refused, before the path matters.
const std::vector<std::string> PUSH = {"--server", "-r", ".", "sec/in"};

TEST_F(login_requests, an_honest_login_and_push) {
    std::string why;
    ASSERT_TRUE(play(
        {sends(login_kind::CHALLENGE, SEC), hears(login_kind::CHALLENGE_TEXT),
         sends(login_kind::ANSWER, SEC, 0, 0, {"alice", "DIGEST"}), hears(login_kind::VERDICT, 1),
         sends(login_kind::ENTER, SEC), hears(login_kind::ENTERED, 1),
         sends(login_kind::RESULT, SEC, daemon_start::TRANSFER, 26, PUSH)},
        &why))
        << why;
    EXPECT_EQ(entered, std::vector<std::string>{"sec"});
    EXPECT_EQ(start.outcome, daemon_start::TRANSFER);
    // Compares addresses: the module must be the entry of the configuration itself, not a copy.
    EXPECT_EQ(start.module, &config.modules[SEC]);
    EXPECT_EQ(start.user, "alice");
    EXPECT_EQ(start.protocol, 26);
    // settle_session_words drops "--server" and takes the module name off the path, so "sec/in"
    // becomes "in", the last word.
    EXPECT_EQ(start.words.back(), "in");
}

TEST_F(login_requests, what_is_out_of_turn_ends_it) {
    const struct {
        const char* name;
        std::vector<step> steps;
        std::string raw;  // sent first, as it is
        std::string why;
    } cases[] = {
        {"entering a login module without the login",
         {sends(login_kind::ENTER, SEC)},
         "",
         "request out of turn"},
        {"entering after a wrong answer",
         {sends(login_kind::CHALLENGE, SEC), hears(login_kind::CHALLENGE_TEXT),
          sends(login_kind::ANSWER, SEC, 0, 0, {"alice", "wrong"}), hears(login_kind::VERDICT, 0),
          sends(login_kind::ENTER, SEC)},
         "",
         "request out of turn"},
        {"a second answer to one challenge",
         {sends(login_kind::CHALLENGE, SEC), hears(login_kind::CHALLENGE_TEXT),
          sends(login_kind::ANSWER, SEC, 0, 0, {"alice", "wrong"}), hears(login_kind::VERDICT, 0),
          sends(login_kind::ANSWER, SEC, 0, 0, {"alice", "DIGEST"})},
         "",
         "request out of turn"},
        {"a second challenge",
         {sends(login_kind::CHALLENGE, SEC), hears(login_kind::CHALLENGE_TEXT),
          sends(login_kind::CHALLENGE, SEC)},
         "",
         "request out of turn"},
        {"a challenge for a module without login",
         {sends(login_kind::CHALLENGE, UP)},
         "",
         "request out of turn"},
        {"a module that does not exist", {sends(login_kind::ENTER, 57)}, "", "request out of turn"},
        {"a negative module", {sends(login_kind::ENTER, -5)}, "", "request out of turn"},
        {"a session in a module not entered",
         {sends(login_kind::ENTER, UP), hears(login_kind::ENTERED, 1),
          sends(login_kind::RESULT, SEC, daemon_start::TRANSFER, 26, PUSH)},
         "",
         "request out of turn"},
        {"a session without entering",
         {sends(login_kind::RESULT, UP, daemon_start::TRANSFER, 26, PUSH)},
         "",
         "request out of turn"},
        {"a session after a read-only module was refused",
         {sends(login_kind::ENTER, PUB), hears(login_kind::ENTERED, 0),
          sends(login_kind::RESULT, PUB, daemon_start::TRANSFER, 26, PUSH)},
         "",
         "request out of turn"},
        {"a version nobody speaks",
         {sends(login_kind::ENTER, UP), hears(login_kind::ENTERED, 1),
          sends(login_kind::RESULT, UP, daemon_start::TRANSFER, 99, PUSH)},
         "",
         "request out of turn"},
        {"an unknown outcome", {sends(login_kind::RESULT, -1, 77)}, "", "request out of turn"},
        {"a message meant for the other side",
         {sends(login_kind::VERDICT, SEC, 1)},
         "",
         "request out of turn"},
        {"bytes that are no message", {}, std::string("\x09garbage", 8), "unknown login message"},
        {"a login process that goes", {}, "", "login process gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entered.clear();
        // Cases share the fixture, so an outcome left by the one before must not show in the next.
        start = daemon_start();
        std::string why;
        EXPECT_FALSE(play(c.steps, &why, c.raw));
        // The reason is compared as well, so a case cannot pass because its message was refused
        // for some other cause, such as not decoding.
        EXPECT_EQ(why, c.why);
        // Nothing was entered for a module it had no right to.
        for (const std::string& m : entered) EXPECT_EQ(m, "up");
    }
}

// The delays of failed logins are the privileged side's: an address inside
// one gets no challenge, and so no answer is taken; a wrong answer starts
// the delay.
TEST_F(login_requests, failed_logins_make_the_address_wait) {
    address_table* table = make_address_table();
    module_counters with_table;
    with_table.addresses = table;
    counters = &with_table;
    std::string why;
    // True although the login failed: reporting AUTH_FAILED after a wrong answer is in turn. The 1
    // heard with the verdict is the delay in seconds.
    EXPECT_TRUE(play(
        {sends(login_kind::CHALLENGE, SEC), hears(login_kind::CHALLENGE_TEXT),
         sends(login_kind::ANSWER, SEC, 0, 0, {"alice", "wrong"}), hears(login_kind::VERDICT, 0, 1),
         sends(login_kind::RESULT, -1, daemon_start::AUTH_FAILED)},
        &why))
        << why;
    EXPECT_EQ(login_wait_seconds(table, "192.0.2.1"), 1);
    // A new exchange that shares just the table with the first. It has to start within that one
    // second, and the challenge answer then carries the wait of 1, after which even an ANSWER with
    // the right user is out of turn.
    EXPECT_FALSE(play({sends(login_kind::CHALLENGE, SEC), hears(login_kind::CHALLENGE_TEXT, 0, 1),
                       sends(login_kind::ANSWER, SEC, 0, 0, {"alice", "DIGEST"})},
                      &why));
    EXPECT_EQ(why, "request out of turn");
    munmap(table, sizeof *table);
}

// The argument lines are checked again on the privileged side: a path out
// of the module is refused whatever the login process made of it.
TEST_F(login_requests, argument_lines_are_checked_again) {
    std::string why;
    // The request is in turn, so play succeeds and the refusal shows in start. After "--server" is
    // dropped, "." and one path remain, which is well formed; module_relative_path then stops at
    // the first ".." component, although the path begins with "up/".
    ASSERT_TRUE(play({sends(login_kind::ENTER, UP), hears(login_kind::ENTERED, 1),
                      sends(login_kind::RESULT, UP, daemon_start::TRANSFER, 26,
                            {"--server", ".", "up/../../etc"})},
                     &why))
        << why;
    EXPECT_EQ(start.outcome, daemon_start::REFUSED_LATE);
    EXPECT_EQ(start.refusal, "path \"up/../../etc\" is outside module up");
    EXPECT_TRUE(start.words.empty());
    // And an outcome that starts no session needs no module.
    ASSERT_TRUE(play({sends(login_kind::RESULT, -1, daemon_start::LISTED)}, &why)) << why;
    EXPECT_EQ(start.outcome, daemon_start::LISTED);
}

}  // namespace
