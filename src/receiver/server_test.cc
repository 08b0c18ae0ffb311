/*
 * Checks how argument words become a server_request, and that a session with a module root refuses
 * destinations leading out of it. The parser tests hand word lists to parse_server_words and
 * compare the record, the destination or the refusal text it gives back. The session test forks a
 * child that runs run_server_session, plays the client over a socket pair, reads the reply to its
 * end, reaps the child and then looks for anything created outside the module.
 */
#include "receiver/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "test_util.h"

namespace {

class server_words : public ::testing::Test {
  protected:
    // The settings record is process-wide and outlives a test, so it is reset on both sides. The
    // check that the parser leaves it alone relies on these defaults.
    void SetUp() override { settings = settings_record{}; }
    void TearDown() override { settings = settings_record{}; }
};

// Every word the client's argument builder can produce is taken, into the
// settings it stands for.
TEST_F(server_words, takes_every_word_the_client_builds) {
    // A named vector, because the text options in the request point into these strings and are
    // read further down.
    const std::vector<std::string> words = {"--server",
                                            "-vvbunlLWogDtprcCIRxSz",
                                            "-B1024",
                                            "--max-delete=5",
                                            "--timeout=30",
                                            "--bwlimit=100",
                                            "--suffix",
                                            ".bak",
                                            "--delete",
                                            "--delete-excluded",
                                            "--size-only",
                                            "--modify-window=2",
                                            "--partial",
                                            "--force",
                                            "--delete-after",
                                            "--ignore-errors",
                                            "--copy-unsafe-links",
                                            "--safe-links",
                                            "--numeric-ids",
                                            "--existing",
                                            "--ignore-existing",
                                            "--temp-dir",
                                            "/tmp/t",
                                            "--backup-dir",
                                            "old",
                                            "--compare-dest",
                                            "cmp",
                                            ".",
                                            "backup/dir"};
    std::string refusal;
    std::optional<server_request> request = parse_server_words(words, &refusal);
    ASSERT_TRUE(request) << refusal;
    EXPECT_EQ(request->destination, "backup/dir");
    const settings_record& o = request->options;
    // The parser gives its record back and leaves the process record alone.
    EXPECT_EQ(settings.verbose, 0);
    // The words carry both "vv" and --temp-dir, so a parser that wrote to the process record would
    // show up here.
    EXPECT_EQ(settings.temp_dir, nullptr);
    // The two v letters in the flag word add up, unlike the on/off flags below.
    EXPECT_EQ(o.verbose, 2);
    // The order follows the words, so a failing index leads back to its option: 0 to 18 are the
    // letters after "vv" (0 is b for backup, 18 is z for compress), and the long options start at
    // 19 with delete_mode. Last comes modify_window_given, which records that the option was
    // present, apart from its value.
    const int flags[] = {o.backup,
                         o.update,
                         o.dry_run,
                         o.links,
                         o.copy_links,
                         o.whole_file,
                         o.owner,
                         o.group,
                         o.devices,
                         o.times,
                         o.perms,
                         o.recursive,
                         o.checksum,
                         o.cvs_exclude,
                         o.ignore_times,
                         o.relative,
                         o.one_file_system,
                         o.sparse,
                         o.compress,
                         o.delete_mode,
                         o.delete_excluded,
                         o.size_only,
                         o.partial,
                         o.force,
                         o.delete_after,
                         o.ignore_errors,
                         o.copy_unsafe_links,
                         o.safe_links,
                         o.numeric_ids,
                         o.existing,
                         o.ignore_existing,
                         o.modify_window_given};
    for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) EXPECT_EQ(flags[i], 1) << i;
    EXPECT_EQ(o.block_size, 1024);
    EXPECT_EQ(o.max_delete, 5);
    EXPECT_EQ(o.timeout, 30);
    EXPECT_EQ(o.bwlimit, 100);
    EXPECT_EQ(o.modify_window, 2);
    // These four options take their value from the next word, not after "=", so the parser must
    // consume two words for each.
    EXPECT_STREQ(o.suffix, ".bak");
    EXPECT_STREQ(o.temp_dir, "/tmp/t");
    EXPECT_STREQ(o.backup_dir, "old");
    EXPECT_STREQ(o.compare_dest, "cmp");
}

// The destination is the word after ".". When that word is absent or empty, the request falls back
// to ".", as the first and last rows show.
TEST_F(server_words, destination_forms) {
    struct row {
        std::vector<std::string> words;
        std::string destination;
    };
    const row rows[] = {
        {{"--server", "-t", "."}, "."},  // no path: the login directory
        {{"-t", ".", "d"}, "d"},         // "--server" already taken off
        {{"--server", ".", "/abs/d"}, "/abs/d"},
        {{"--server", "--modify-window=0", ".", ""}, "."},
    };
    for (const row& r : rows) {
        std::string refusal;
        std::optional<server_request> request = parse_server_words(r.words, &refusal);
        ASSERT_TRUE(request) << refusal;
        EXPECT_EQ(request->destination, r.destination);
    }
}

// The client sends "--delete-excluded" without "--delete"; both it and
// "--delete-after" imply deletion.
TEST_F(server_words, delete_family_implies_delete) {
    for (const char* word : {"--delete-excluded", "--delete-after"}) {
        std::string refusal;
        // The word vector is a temporary that is gone after this statement. Only a number is read
        // from the request afterwards; a text option would dangle.
        std::optional<server_request> request =
            parse_server_words({"--server", word, ".", "d"}, &refusal);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->options.delete_mode, 1) << word;
    }
    // The counterpart: a word outside the delete family must leave deletion off.
    std::string refusal;
    std::optional<server_request> request =
        parse_server_words({"--server", "-r", ".", "d"}, &refusal);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->options.delete_mode, 0);
}

// Without -b no backup is made, so a suffix is only a word; ordinary
// suffixes pass with it.
TEST_F(server_words, a_suffix_is_checked_only_when_backups_are_made) {
    // The first suffix holds "/" but comes without -b, so it is not checked. "..." and "~.."
    // contain dots yet are neither "." nor "..", and the last row makes backups with no --suffix
    // at all.
    const std::vector<std::vector<std::string>> accepted = {
        {"--server", "--suffix", "~/../x", ".", "d"},
        {"--server", "-b", "--suffix", ".bak", ".", "d"},
        {"--server", "-b", "--suffix", "...", ".", "d"},
        {"--server", "-b", "--suffix", "~..", ".", "d"},
        {"--server", "-b", ".", "d"},
    };
    for (const std::vector<std::string>& words : accepted) {
        std::string refusal;
        // The message reads words[2], so every row needs at least three words; the shortest rows
        // here have four.
        EXPECT_TRUE(parse_server_words(words, &refusal)) << words[2] << ": " << refusal;
    }
}

// The whole refusal text is compared, so the offending word must be quoted back exactly.
TEST_F(server_words, refuses_what_the_client_never_sends) {
    struct row {
        std::vector<std::string> words;
        std::string refusal;
    };
    // Some rows fix an order or a limit. 99999999999 does not fit in 32 bits. The lone
    // "--temp-dir" also lacks ".", but the missing value is what gets reported. With "-rb" after
    // "--suffix", the suffix cannot be judged when it is read, since the b is still to come. In
    // the last row the first "." is the suffix and the second one marks the destination.
    const row rows[] = {
        {{"--server", "-e", ".", "d"}, "unknown option letter 'e' in \"-e\""},
        {{"--server", "--rsh=x", ".", "d"}, "unknown option \"--rsh=x\""},
        {{"--server", "-B", ".", "d"}, "invalid block size in \"-B\""},
        {{"--server", "-B-5", ".", "d"}, "invalid block size in \"-B-5\""},
        {{"--server", "-B99999999999", ".", "d"}, "invalid block size in \"-B99999999999\""},
        {{"--server", "--max-delete=-1", ".", "d"}, "invalid number in \"--max-delete=-1\""},
        {{"--server", "--bwlimit=", ".", "d"}, "invalid number in \"--bwlimit=\""},
        {{"--server", "--temp-dir"}, "missing value after \"--temp-dir\""},
        {{"--server", "-t"}, "missing \".\" before the destination"},
        {{}, "missing \".\" before the destination"},
        {{"--server", ".", "a", "b"}, "more than one destination (\"b\")"},
        // Under -b a suffix with "/" would put backups in another directory.
        {{"--server", "-b", "--suffix", "~/../../../..x", ".", "d"},
         "refusing --suffix \"~/../../../..x\": it holds \"/\""},
        {{"--server", "--suffix", "/", "-rb", ".", "d"}, "refusing --suffix \"/\": it holds \"/\""},
        {{"--server", "-b", "--backup-dir", "old", "--suffix", "a/b", ".", "d"},
         "refusing --suffix \"a/b\": it holds \"/\""},
        {{"--server", "-b", "--suffix", "..", ".", "d"},
         "refusing --suffix \"..\": it makes \".\" or \"..\""},
        {{"--server", "-b", "--suffix", ".", ".", "d"},
         "refusing --suffix \".\": it makes \".\" or \"..\""},
    };
    for (const row& r : rows) {
        std::string refusal;
        EXPECT_FALSE(parse_server_words(r.words, &refusal));
        EXPECT_EQ(refusal, r.refusal);
    }
}

// With a module root, the destination the client names is joined under it:
// names that climb out, and links inside the module that point out, are
// refused and nothing is created outside. The session runs in a child
// process on a socket pair; the test is the client, with bytes by hand.
TEST(server_session, destination_stays_inside_the_module) {
    struct row {
        const char* destination;
        const char* message;
    };
    // The messages separate two ways of failing: the first two names are refused as written, while
    // "link/sub" looks like an ordinary relative name and fails only when it is opened.
    const row rows[] = {
        {"../outside", "refusing destination \"../outside\""},
        {"/abs", "refusing destination \"/abs\""},
        {"link/sub", "cannot open destination link/sub"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.destination);
        // Each row gets a fresh tree, so nothing left by one destination can affect the checks of
        // the next.
        test_util::scoped_temp_dir tmp;
        ASSERT_EQ(mkdir((tmp / "module").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
        ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "module/link").c_str()), 0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            server_options options;
            options.module_root = tmp / "module";
            // _exit keeps the child from returning into the test, where it would run the client's
            // part and destroy its own copy of tmp while the parent still uses the tree.
            _exit(run_server_session(fds[1], fds[1], {"-r", ".", r.destination}, options));
        }
        // The parent must drop its copy of the session's end, or the read loop below would never
        // see end of file after the child exits.
        close(fds[1]);
        // Version 26; one directory entry "d" (flags 1C: rdev, uid and gid as
        // the zero start), size 0, mtime 0x5F000000, mode 040755; end marker;
        // io-error flag 0; then both end markers the client echoes.
        const unsigned char input[] = {0x1A, 0, 0,    0,    0x1C, 1,    'd',  0,    0,    0,   0,
                                       0,    0, 0,    0x5F, 0xED, 0x41, 0,    0,    0,    0,   0,
                                       0,    0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The whole input is only 32 bytes, so it fits in the socket buffer and can be sent before
        // any reply is read. Numbers go low byte first: ED 41 is 0x41ED, octal 040755.
        ASSERT_EQ(write(fds[0], input, sizeof input), static_cast<ssize_t>(sizeof input));
        // Closes only the sending half: the session finds end of input after these bytes, while
        // its reply can still be read.
        shutdown(fds[0], SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t got;
        while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Both ways of failing must end with the same status.
        EXPECT_EQ(WEXITSTATUS(status), 3);
        // The output also holds protocol bytes, so the message is searched for, not compared
        // whole.
        EXPECT_NE(out.find(r.message), std::string::npos);
        struct stat st;
        // "sub" would appear if the link were followed, and "d" if "../outside" were accepted and
        // the listed directory made there.
        EXPECT_NE(stat((tmp / "outside/sub").c_str(), &st), 0);
        EXPECT_NE(stat((tmp / "outside/d").c_str(), &st), 0);
        EXPECT_NE(stat((tmp / "abs").c_str(), &st), 0);
    }
}

}  // namespace
