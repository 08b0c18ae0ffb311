// The sender loop against a scripted peer: requests with checksum sets of
// real basis files go in over a socketpair, the answers are rebuilt with the
// token reader, and exit codes and messages are those of the child process.
#include "sender/sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/posix_win32.h"
#include "base/settings.h"
#include "base/stats.h"
#include "filelist/entry.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "sender/match.h"
#include "sender_peer.h"
#include "test_util.h"

namespace {

using sender_peer::answer_reader;
using sender_peer::put_int32;

// A file list whose entries are made as the list builder makes them.
class test_list {
  public:
    // Adds an entry; a null base leaves the slot cleared.
    void add(const std::string* root, const char* dir, const char* base, int64_t size = 0) {
        file_entry fields;
        if (base) {
            // The root is copied through the list's own string area, so the entry does not point
            // into the caller's string. A root without a dir still gets a directory record, with
            // an empty name; with neither, fields.dir keeps its default.
            const char* root_copy = root ? string_area_copy(&list_->strings, *root) : nullptr;
            if (dir || root)
                fields.dir = new_entry_dir(
                    &list_->strings, dir ? std::string_view(dir) : std::string_view(), root_copy);
            fields.size = size;
            fields.mode = 0100644;
        }
        entry_strings more;
        more.base_name = base ? base : "";
        file_entry* e = new_file_entry(&list_->strings, fields, more);
        // A cleared entry is still appended, so it takes up an index and the entries after it keep
        // the positions the requests use.
        if (!base) e->clear();
        flist_append(list_.get(), e);
    }
    file_entry* last() { return list_->entries.back(); }
    file_list* list() { return list_.get(); }

  private:
    // The list comes from a C-style maker, so the pointer carries free_file_list as its deleter;
    // entries and strings must not be used once the test_list is gone.
    std::unique_ptr<file_list, void (*)(file_list*)> list_{file_list_new(), free_file_list};
};

// One item of the sender's output: an end marker (-1) or a served file.
struct served {
    int32_t index;
    // Stays empty for an end marker; an empty string with an index of 0 or more means a served
    // file that rebuilt to no bytes.
    std::string rebuilt;
};

class send_files_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings are global and tests change compress, verbose and dry_run, so each test
        // saves them here and TearDown puts them back for the next one.
        saved_settings_ = settings;
        root_ = dir_.path();
    }
    void TearDown() override { settings = saved_settings_; }

    // A local file under the root, and the basis the peer holds for it.
    void add_file(const std::string& name, const std::string& local, const std::string& basis) {
        test_util::write_file(root_ + "/" + name, local);
        // The number is taken before the push_back, so the file name, the place in basis_ and the
        // index in files_ agree: the second file added gets basis-1 and index 1. Code that adds to
        // files_ by hand must also fill basis_ and write the basis file, or later requests use the
        // wrong basis.
        test_util::write_file(dir_ / ("basis-" + std::to_string(basis_.size())), basis);
        basis_.push_back(basis);
        // Splits at the last slash: "sub/b" becomes directory "sub" and base name "b", while "a"
        // has no directory and lies right under the root.
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            files_.add(&root_, nullptr, name.c_str(), static_cast<int64_t>(local.size()));
        else
            files_.add(&root_, name.substr(0, slash).c_str(), name.c_str() + slash + 1,
                       static_cast<int64_t>(local.size()));
    }
    // One request: the index and the checksum set of its basis.
    std::string request(int32_t index, int sum_bytes, int32_t n = 700) const {
        // Index and set are joined as the sender reads them. The index must have an entry in
        // basis_, since at() throws otherwise; tests of bad indexes therefore write the number
        // themselves.
        std::string out;
        put_int32(out, index);
        out += sender_peer::checksum_set_bytes(basis_.at(static_cast<size_t>(index)), n, sum_bytes,
                                               session_.seed);
        return out;
    }
    static std::string marker() {
        std::string out;
        put_int32(out, -1);
        return out;
    }

    // Runs send_files in a child process, so an exit with an error code ends the child and not the
    // test. The counters change in the child's memory, which the parent cannot see; they are
    // printed there and come back as text in result.out.
    sender_peer::child_result run(const std::string& script) {
        file_list* list = files_.list();
        auto result = sender_peer::run_child(script, session_, [list](stream& io) {
            send_files(list, io);
            printf("stats count=%d size=%lld literal=%lld matched=%lld\n",
                   transfer_stats.transferred_count,
                   static_cast<long long>(transfer_stats.transferred_file_size),
                   static_cast<long long>(transfer_stats.literal_bytes),
                   static_cast<long long>(transfer_stats.matched_bytes));
        });
        // Checked here for every test, so a sender that waits forever fails even where the test
        // itself looks at nothing but output.
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // Reads the answers the way the peer does, rebuilding every served file.
    std::vector<served> parse(const std::string& answer, bool compressed) {
        // Walks the answer in wire order: an index, and for a served file the three header
        // numbers, the tokens and, from protocol 14 on, the checksum. Each part has to be consumed
        // exactly, because the next index is read from wherever the last item stopped.
        std::vector<served> items;
        answer_reader in(answer);
        try {
            while (!in.at_end()) {
                served s{in.int32(), {}};
                if (s.index >= 0) {
                    // Initializers in one declaration run left to right, which gives the order on
                    // the wire. As arguments of a single call the three reads would have no fixed
                    // order.
                    const int32_t count = in.int32(), n = in.int32(), rem = in.int32();
                    s.rebuilt = sender_peer::rebuild(
                        in, compressed, dir_ / ("basis-" + std::to_string(s.index)), count, n, rem);
                    // Protocols 12 and 13 send no whole-file checksum; reading one there would
                    // swallow the following index and part of what comes after it.
                    if (session_.protocol >= 14) {
                        EXPECT_EQ(in.bytes(SUM_LENGTH),
                                  sender_peer::file_sum_of(s.rebuilt, session_.seed));
                    }
                }
                items.push_back(std::move(s));
            }
        } catch (const std::exception& e) {
            // An answer that ends early or does not parse becomes a test failure, and the items
            // read so far are still returned for the caller's checks.
            ADD_FAILURE() << e.what();
        }
        return items;
    }

    static std::vector<int32_t> indexes(const std::vector<served>& items) {
        std::vector<int32_t> out;
        for (const auto& s : items) out.push_back(s.index);
        return out;
    }

    test_util::scoped_temp_dir dir_;
    std::string root_;
    std::vector<std::string> basis_;
    test_list files_;
    // The stream's negotiated values for send_files.
    sender_peer::session_values session_{26, 0x13572468, 2};

  private:
    settings_record saved_settings_;
};

// Changes a copy in three places: 8 bytes go in at 300, 77 go out at 2000 and 4 are added at the
// end, so 9000 bytes become 8935. The input needs at least 1992 bytes, or erase throws because
// 2000 lies past the end. With blocks of 700 the first two edits fall in blocks 0 and 2 of the
// original, so other blocks can still match.
std::string edited(std::string s) {
    s.insert(300, "new text");
    s.erase(2000, 77);
    return s + "more";
}

struct phase_case {
    const char* name;
    int32_t protocol;
    int first_sum_bytes;  // what the version exchange set
    bool compressed;
};

class send_files_phase_test : public send_files_test,
                              public ::testing::WithParamInterface<phase_case> {};

// Covers an unchanged file, an edited one, one whose basis is the edited side, and an empty file
// against a basis of 9000 bytes. From protocol 13 on, a second phase asks again for files 0 and 1
// with full 16-byte sums, whatever length the first phase used.
TEST_P(send_files_phase_test, both_phases_serve_and_rebuild) {
    const auto& c = GetParam();
    session_.protocol = c.protocol;
    session_.sum_length = c.first_sum_bytes;
    settings.compress = c.compressed ? 1 : 0;
    const std::string a = test_util::random_bytes(5000, 21);
    const std::string b = test_util::random_bytes(9000, 22);
    const std::string z = test_util::random_bytes(3000, 23);
    add_file("a", a, a);
    add_file("sub/b", edited(b), b);
    add_file("c.gz", z, edited(z));
    add_file("empty", "", b);

    std::string script = request(0, c.first_sum_bytes) + request(1, c.first_sum_bytes) +
                         request(2, c.first_sum_bytes) + request(3, c.first_sum_bytes) + marker();
    const bool two_phases = c.protocol >= 13;
    if (two_phases) script += request(0, 16) + request(1, 16) + marker();

    const auto result = run(script);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto items = parse(result.answer, c.compressed);
    // Every end marker of the peer is answered by one -1, so two phases give two of them and
    // protocol 12 gives one.
    const std::vector<int32_t> expected = two_phases
                                              ? std::vector<int32_t>{0, 1, 2, 3, -1, 0, 1, -1}
                                              : std::vector<int32_t>{0, 1, 2, 3, -1};
    // Has to stop the test on a mismatch: the loop below uses s.index to pick from an array of
    // four.
    ASSERT_EQ(indexes(items), expected);
    const std::string locals[] = {a, edited(b), z, ""};
    for (const auto& s : items) {
        if (s.index >= 0) {
            // Compared inside EXPECT_TRUE so that a failure names the file and does not print
            // thousands of random bytes.
            EXPECT_TRUE(s.rebuilt == locals[s.index]) << "file " << s.index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, send_files_phase_test,
                         ::testing::Values(phase_case{"protocol26_plain", 26, 2, false},
                                           phase_case{"protocol26_compressed", 26, 2, true},
                                           phase_case{"protocol13_no_file_sum", 13, 16, false},
                                           phase_case{"protocol12_one_phase", 12, 16, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(send_files_test, sets_of_thousands_of_chunks_are_read_whole) {
    // 6250 blocks of 16 bytes: more than one read and several growths of
    // the chunk array, in both phases.
    const std::string b = test_util::random_bytes(100000, 35);
    add_file("a", edited(b), b);
    // The same file is asked for in both phases, first with 2-byte and then with 16-byte sums.
    const auto result = run(request(0, 2, 16) + marker() + request(0, 16, 16) + marker());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto items = parse(result.answer, false);
    ASSERT_EQ(indexes(items), (std::vector<int32_t>{0, -1, 0, -1}));
    EXPECT_TRUE(items[0].rebuilt == edited(b));
    EXPECT_TRUE(items[2].rebuilt == edited(b));
    long long matched = 0;
    const size_t at = result.out.find("matched=");
    ASSERT_NE(at, std::string::npos) << result.out;
    std::sscanf(result.out.c_str() + at, "matched=%lld", &matched);
    // The edits break 7 of the 6250 blocks: number 18 by the insertion and 124 to 129 by the
    // erased bytes. That leaves 6243 * 16 = 99888 matched bytes per answer, about 199776 for both,
    // above the limit of 198000.
    EXPECT_GT(matched, 2 * (100000 - 1000)) << "both answers should be mostly block references";
}

TEST_F(send_files_test, counters_and_trace_lines) {
    settings.verbose = 3;
    const std::string a = test_util::random_bytes(5000, 31);
    // The basis of 5000 bytes is 7 blocks of 700 and a tail of 100. With "xyz" behind it the tail
    // no longer ends the file and goes out as data: 7 * 700 = 4900 matched, 100 + 3 = 103 literal,
    // 5003 in all.
    add_file("a", a + "xyz", a);
    const auto result = run(request(0, 2) + marker() + marker());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string path = root_ + "/a";
    // Each line is searched for on its own, so the test proves that it was printed, not in which
    // order.
    for (const std::string& line :
         {std::string("send_files starting\n"), "send_files(0," + path + ")\n",
          "send_files mapped " + path + " of size 5003\n", "calling match_sums " + path + "\n",
          "sender finished " + path + "\n", std::string("send_files phase=1\n"),
          std::string("send files finished\n"),
          std::string("total: matches=7  tag_hits=7  false_alarms=0 data=103\n"),
          std::string("stats count=1 size=5003 literal=103 matched=4900\n")})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nin:\n" << result.out;
}

class send_files_refusal_test : public send_files_test,
                                public ::testing::WithParamInterface<const char*> {};

// A request that cannot be served reports its error, sets the io-error flag
// (exit code 23), reads and drops its checksum set and writes nothing; the
// requests after it are served as usual.
TEST_P(send_files_refusal_test, later_requests_are_still_served) {
    const std::string kind = GetParam();
    const std::string a = test_util::random_bytes(3000, 41);
    const std::string c = test_util::random_bytes(4000, 42);
    add_file("a", a, a);
    std::string long_root(MAX_PATH_CHARS, 'r');
    // Comes to MAX_PATH_CHARS - 4 characters: the root, a slash and MAX_PATH_CHARS - root_.size()
    // - 5 times 'd'. It fits by itself, but "/sub/name" adds 9 and takes the joined path over the
    // limit. The directory is not created.
    const std::string deep_root = root_ + "/" + std::string(MAX_PATH_CHARS - root_.size() - 5, 'd');
    std::string expected_error;
    if (kind == "pipe" || kind == "directory") {
        // add_file would write a regular file under this name, so the basis for index 1 is set up
        // by hand before the pipe or directory is made.
        basis_.push_back("basis");
        test_util::write_file(dir_ / "basis-1", "basis");
        const std::string path = root_ + "/" + kind;
        // Opening a pipe for reading normally blocks until a writer comes, and here there is none,
        // so the refusal must arrive without such a wait.
        if (kind == "pipe")
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        files_.add(&root_, nullptr, kind.c_str(), 4096);
        expected_error = "send_files: " + path + " is not a regular file\n";
    } else if (kind == "vanished") {
        add_file("gone", "soon gone", "basis");
        // Removed after it was listed: the entry keeps its name and size, and the open is the
        // first step that can notice.
        unlink((root_ + "/gone").c_str());
        expected_error =
            "send_files failed to open " + root_ + "/gone: No such file or directory\n";
    } else {
        basis_.push_back("basis");
        test_util::write_file(dir_ / "basis-1", "basis");
        if (kind == "cleared_slot") {
            files_.add(nullptr, nullptr, nullptr);
            expected_error = "send_files failed to open entry 1: No such file or directory\n";
        } else if (kind == "symlink") {
            // Listed as itself (-l): what it points to is never sent.
            test_util::write_file(dir_ / "target", "readable data");
            // The target exists and can be read, so an open that followed the link would succeed;
            // the refusal has to come from the listed mode.
            ASSERT_EQ(symlink((dir_ / "target").c_str(), (root_ + "/symlink").c_str()), 0);
            files_.add(&root_, nullptr, "symlink", 13);
            // add() gives every named entry the mode of a regular file, so the link type is put in
            // afterwards.
            files_.last()->mode = S_IFLNK | 0777;
            expected_error = "send_files refused entry 1: a symbolic link has no data\n";
        } else if (kind == "long_root_dir") {
            files_.add(&long_root, nullptr, "x");
            // Lines are cut to the message size.
            expected_error =
                "send_files failed on long-named directory " + long_root.substr(0, 400);
        } else {
            // A base directory that is gone: the name is opened inside it.
            files_.add(&deep_root, "sub", "name");
            expected_error = "send_files failed to open " + deep_root.substr(0, 400);
        }
    }
    add_file("c", c, c);
    // The failing entry sits between two good ones. If its checksum set were not read to the end,
    // the rest of it would be taken for the index of request 2.
    const auto result = run(request(0, 2) + request(1, 2) + request(2, 2) + marker() + marker());
    EXPECT_EQ(result.exit_code, EXIT_PARTIAL_TRANSFER) << result.err;
    EXPECT_NE(result.err.find(expected_error), std::string::npos) << result.err;
    const auto items = parse(result.answer, false);
    ASSERT_EQ(indexes(items), (std::vector<int32_t>{0, 2, -1, -1}));
    // Positions in items are those of the answer, where index 1 is absent: items[1] is file 2.
    EXPECT_TRUE(items[0].rebuilt == a);
    EXPECT_TRUE(items[1].rebuilt == c);
}

// "base_gone" is the kind the test body does not name: it takes the last else. A new kind needs
// its own branch, or it would run as that case.
INSTANTIATE_TEST_SUITE_P(cases, send_files_refusal_test,
                         ::testing::Values("vanished", "cleared_slot", "long_root_dir", "base_gone",
                                           "pipe", "directory", "symlink"),
                         [](const auto& param_info) { return std::string(param_info.param); });

TEST_F(send_files_test, invalid_index_ends_with_protocol_code) {
    add_file("a", "aaa", "aaa");
    add_file("b", "bbb", "bbb");
    // With two entries, 2 is the first index past the end. Among the negatives -2 is used because
    // -1 is the end marker.
    for (int32_t index : {2, -2, 1000000}) {
        SCOPED_TRACE(index);
        std::string script;
        put_int32(script, index);
        const auto result = run(script);
        EXPECT_EQ(result.exit_code, EXIT_PROTOCOL_VERSION);
        EXPECT_NE(result.err.find("Invalid file index " + std::to_string(index) + " (count=2)\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("protocol incompatibility (code 2) at sender("),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.answer, "");
    }
}

struct header_case {
    int32_t count, n, rem;
};

class send_files_header_test : public send_files_test,
                               public ::testing::WithParamInterface<header_case> {};

TEST_P(send_files_header_test, bad_checksum_set_header_ends_with_stream_code) {
    const auto& h = GetParam();
    add_file("a", "aaa", "aaa");
    add_file("b", "bbb", "bbb");
    // The script stops after the header, with no sums behind it, so the expected code and message
    // must come from checking the header alone.
    std::string script;
    put_int32(script, 1);
    put_int32(script, h.count);
    put_int32(script, h.n);
    put_int32(script, h.rem);
    const auto result = run(script);
    EXPECT_EQ(result.exit_code, EXIT_STREAM_DATA);
    char expected[128];
    snprintf(expected, sizeof expected,
             "Invalid checksum set for file index 1: count=%d n=%d rem=%d\n", h.count, h.n, h.rem);
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("(code 12) at sender("), std::string::npos) << result.err;
    EXPECT_EQ(result.answer, "");
}

// The last case is one past the accepted edge, rem equal to n. The case with count 0 shows that a
// negative rem is refused even when the set is empty.
INSTANTIATE_TEST_SUITE_P(cases, send_files_header_test,
                         ::testing::Values(header_case{-1, 700, 0}, header_case{INT32_MIN, 700, 0},
                                           header_case{1, 0, 0}, header_case{3, -700, 0},
                                           header_case{2, 700, -1}, header_case{0, 700, -5},
                                           header_case{2, 700, 701}));

TEST_F(send_files_test, header_edges_that_are_accepted) {
    // rem equal to n, and an empty set with any block length.
    const std::string a = test_util::random_bytes(1400, 51);
    add_file("a", a, a);
    std::string script;
    put_int32(script, 0);
    put_int32(script, 2);
    put_int32(script, 700);
    put_int32(script, 700);
    // Each block sends its 4-byte rolling checksum and then the first 2 of the SUM_LENGTH strong
    // bytes, the length the session was set to. 1400 bytes make two full blocks, so the last one
    // is as long as the rest.
    for (int i = 0; i < 2; ++i) {
        put_int32(script, static_cast<int32_t>(rolling_checksum({a.data() + 700 * i, 700})));
        char strong[SUM_LENGTH];
        get_checksum2({a.data() + 700 * i, 700}, session_.seed, strong);
        script.append(strong, 2);
    }
    // A second request for the same file with an empty set: there is nothing to match, so the
    // whole file must come back as one literal run of 1400 bytes.
    put_int32(script, 0);
    put_int32(script, 0);
    put_int32(script, -3);
    put_int32(script, 0);
    script += marker() + marker();
    const auto result = run(script);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Read number by number, since the point is that the header comes back as it was sent, even
    // the -3.
    answer_reader in(result.answer);
    EXPECT_EQ(in.int32(), 0);
    EXPECT_EQ(in.int32(), 2);
    EXPECT_EQ(in.int32(), 700);
    EXPECT_EQ(in.int32(), 700);
    EXPECT_EQ(sender_peer::read_plain_tokens(in),
              (std::vector<sender_peer::plain_item>{{false, 0}, {false, 1}}));
    // Skips the whole-file checksum that protocol 26 puts after the tokens; without this the next
    // index would be read from its bytes.
    in.bytes(SUM_LENGTH);
    EXPECT_EQ(in.int32(), 0);
    EXPECT_EQ(in.int32(), 0);
    EXPECT_EQ(in.int32(), -3);
    EXPECT_EQ(in.int32(), 0);
    EXPECT_EQ(sender_peer::read_plain_tokens(in),
              (std::vector<sender_peer::plain_item>{{true, 1400}}));
    in.bytes(SUM_LENGTH);
    EXPECT_EQ(in.int32(), -1);
    EXPECT_EQ(in.int32(), -1);
    EXPECT_TRUE(in.at_end());
}

TEST_F(send_files_test, dry_run_answers_with_indexes_alone) {
    settings.dry_run = 1;
    settings.verbose = 1;
    add_file("a", "aaa", "aaa");
    add_file("sub/b", "bbb", "bbb");
    unlink((root_ + "/sub/b").c_str());  // never opened in a dry run
    // In a dry run the requests too are bare indexes, with no checksum set behind them. They go in
    // as 1, 0, so the names must be printed in the order of the requests and not of the list.
    std::string script;
    put_int32(script, 1);
    put_int32(script, 0);
    script += marker() + marker();
    const auto result = run(script);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    answer_reader in(result.answer);
    for (int32_t expected : {1, 0, -1, -1}) EXPECT_EQ(in.int32(), expected);
    EXPECT_TRUE(in.at_end());
    EXPECT_NE(result.out.find("sub/b\na\n"), std::string::npos) << result.out;
    // sub/b is gone from the disk, so an attempt to open it would show up here as an error.
    EXPECT_EQ(result.err, "");
}

TEST_F(send_files_test, peer_that_stops_mid_set_ends_the_session_without_hanging) {
    const std::string a = test_util::random_bytes(7000, 61);
    add_file("a", a, a);
    const std::string whole = request(0, 2);
    // Ten blocks make 4 + 12 + 10 * 6 = 76 bytes. The half, 38, holds the index, the header, three
    // whole sums and the rolling checksum of the fourth, so the input ends inside the set.
    const auto result = run(whole.substr(0, whole.size() / 2));
    EXPECT_NE(result.exit_code, 0);
    // Not even the index may go out before the set has been read completely.
    EXPECT_EQ(result.answer, "");
}

}  // namespace
