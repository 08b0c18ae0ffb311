/*
 * Checks the way of a line from session_log to the installed sink, and how log_safe turns client
 * text into one line. Each test that logs holds a kept_log, whose sink appends to a shared vector
 * that the test then compares.
 */
#include "receiver/session_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filelist/entry.h"
#include "receiver/receive_policy.h"

namespace {

// Global because the sink is a plain function pointer and cannot carry state of its own.
std::vector<std::string> logged;

void keep_line(const char* line) {
    logged.emplace_back(line);
}

// Installs the keeping sink for one test and takes it away after.
struct kept_log {
    kept_log() {
        logged.clear();
        set_session_log_sink(keep_line);
    }
    ~kept_log() { set_session_log_sink(nullptr); }
};

TEST(session_log, lines_reach_the_installed_sink_whole) {
    kept_log kept;
    session_log("refused %s \"%s\"", "named pipe", "fifo");
    session_log("%d files", 3);
    EXPECT_EQ(logged, (std::vector<std::string>{"refused named pipe \"fifo\"", "3 files"}));
}

TEST(session_log, without_a_sink_lines_are_dropped) {
    kept_log kept;
    // Takes the sink away in mid-test; the vector keeps its content, so a line that slipped
    // through would still show.
    set_session_log_sink(nullptr);
    session_log("nobody hears this");
    set_session_log_sink(keep_line);
    session_log("after");
    EXPECT_EQ(logged, std::vector<std::string>{"after"});
}

TEST(session_log, long_lines_are_cut_not_overrun) {
    kept_log kept;
    const std::string long_text(5000, 'x');
    session_log("%s|", long_text.c_str());
    ASSERT_EQ(logged.size(), 1u);
    // The buffer has 1200 bytes and one goes to the terminator, so 1199 remain and the closing "|"
    // is lost.
    EXPECT_EQ(logged[0], std::string(1199, 'x'));
}

TEST(session_log, client_text_is_made_one_safe_line) {
    struct safe_case {
        std::string text;
        std::string logged;
    };
    // The cut comes before the escaping: in the last row the line feed is character 200, so it is
    // kept and grows to four characters, while "tail" is dropped.
    const safe_case cases[] = {
        {"plain name", "plain name"},
        {"two\nlines", "two\\012lines"},
        {"bell\x07", "bell\\007"},
        {std::string(300, 'a'), std::string(200, 'a')},
        {std::string(199, 'a') + "\n" + "tail", std::string(199, 'a') + "\\012"},
    };
    for (const safe_case& c : cases) EXPECT_EQ(log_safe(c.text), c.logged) << c.text;
}

// A refusal of the module's policy is logged through the sink, with the
// client's name made safe.
TEST(session_log, policy_refusals_are_logged_through_the_sink) {
    kept_log kept;
    receive_policy policy;
    policy.fifos = false;
    file_entry fifo_entry;
    fifo_entry.mode = S_IFIFO | 0644;
    EXPECT_FALSE(special_file_permitted(policy, fifo_entry, "odd\nname"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "refused named pipe \"odd\\012name\": not allowed in this module");
}

}  // namespace
