/*
 * Runs the list builder over small trees made in a temporary directory and checks what it wrote,
 * byte for byte where that matters. The fixture makes that directory the working directory, so
 * arguments and messages carry short relative names. A typical test makes files, sets opts_,
 * excludes_ or the process-wide settings, calls run() for the bytes sent, and decodes them with a
 * separate entry loop that neither sorts nor cleans. Messages, the io-error flag and the transfer
 * counters are globals, so a test that loops over cases resets them and opts_ before each case.
 * The peer's own reader, damaged input, limits and the link-target rule are tested towards the
 * end.
 */
#include "filelist/flist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "filelist_test_support.h"
#include "protocol/checksum.h"
#include "protocol/io.h"
#include "test_util.h"

using filelist_test::hex;
using filelist_test::le32;
using filelist_test::message_catcher;

namespace {

// One entry as the peer sees it.
struct seen {
    // A copy of the path, taken as soon as the entry is decoded.
    std::string path;
    int flags;
    // Points at an entry of the decoded list, so it is valid only as long as the decoded that
    // holds it.
    file_entry* entry;
};

// Owns the list that its seen entries point into. Keep the whole struct while using an entry; a
// temporary that has gone takes the entries with it.
struct decoded {
    std::vector<seen> entries;  // in wire order
    std::string after_end;      // bytes after the end marker
    std::unique_ptr<file_list, void (*)(file_list*)> list{nullptr, free_file_list};
};

// Decodes a stream written by send_file_list with a fresh decoder of
// entries with fields.
decoded decode_with(const std::string& bytes, const entry_fields& fields, int protocol = 26) {
    // Only appends what it reads: duplicates stay visible and the wire order is kept, which a
    // sorted and cleaned list would hide.
    decoded out;
    entry_codec codec(fields);
    out.list.reset(file_list_new());
    file_list* list = out.list.get();
    filelist_test::wire in(protocol);
    in.feed(bytes);
    // The counter is process-wide and already holds whatever was read before, so only its growth
    // from here tells how far this loop got.
    int64_t start = transfer_stats.bytes_read;
    for (;;) {
        int flags = in.io().read_u8();
        // A flags byte of zero is the end marker, not an entry.
        if (flags == 0) break;
        // The entry's strings go into this list's own area, which flist_append asks for.
        file_entry* e = receive_file_entry(codec, in.io(), flags, &list->strings);
        flist_append(list, e);
        out.entries.push_back({entry_path(e), flags, e});
    }
    // The end marker counts as read, so the remainder starts right behind it: for a stream of one
    // zero byte and le32(0), one byte was read and the four bytes of the flag are left.
    out.after_end = bytes.substr(static_cast<size_t>(transfer_stats.bytes_read - start));
    return out;
}

std::vector<std::string> paths(const decoded& d) {
    std::vector<std::string> out;
    for (const auto& s : d.entries) out.push_back(s.path);
    return out;
}

// Takes a copy so that a temporary or a braced list can be passed. Tests compare sorted paths
// where the order comes from reading a directory, which is not fixed.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Gives each test an empty tree as its working directory, reset globals, default options and one
// wire.
class flist_test : public ::testing::Test {
  protected:
    // The starting directory must be noted before push_dir leaves it, or TearDown would have
    // nowhere to return to.
    void SetUp() override {
        filelist_test::reset_state();
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        start_dir_ = buf;
        ASSERT_NE(push_dir(tmp_.path().c_str(), 0), nullptr);
    }
    // Returns to the starting directory while tmp_ still exists; tmp_ is destroyed after this, and
    // the process should not be standing in it then.
    void TearDown() override {
        push_dir(start_dir_.c_str(), 0);
        filelist_test::reset_state();
        for (file_list* l : lists_) free_file_list(l);
    }
    // The fields the walk's options and the test's settings (which the id
    // lists follow too) put on an entry.
    entry_fields wire_fields() const {
        // Owner, group and devices come from the process's settings, links and checksum from
        // opts_. Sender and decoder must agree on these, since each field changes how many bytes
        // an entry takes: a test that changes either source between run() and decode() would read
        // entries at the wrong offsets.
        return {.owner = settings.owner != 0,
                .group = settings.group != 0,
                .devices = settings.devices != 0,
                .links = opts_.links,
                .checksum = opts_.checksum};
    }
    // The protocol has to be the one set as peer_protocol on w_ for the run; 26 is assumed when
    // none is given.
    decoded decode(const std::string& bytes, int protocol = 26) const {
        return decode_with(bytes, wire_fields(), protocol);
    }
    // Builds and sends the list of the arguments with opts_ and excludes_,
    // over a connection of its own; returns everything it wrote.
    std::string run(std::vector<std::string> args, file_list** result = nullptr) {
        // The pointers lead into args, which is held by value: the strings are writable, as argv
        // needs, and live until send has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // A new codec and builder for each run, so nothing that one listing remembers about shared
        // directories or repeated fields reaches the next.
        entry_codec codec(wire_fields());
        file_list_builder builder(opts_, excludes_, codec);
        file_list* list = builder.send(w_.io(), static_cast<int>(argv.size()), argv.data());
        // The fixture owns the list from here on; the caller gets a plain pointer through result
        // and must not free it.
        lists_.push_back(list);
        if (result) *result = list;
        // The argument's directory is left when its walk is done.
        EXPECT_EQ(builder.current_base_dir(), nullptr);
        // All runs of a test write to the same w_, and tests with several runs compare each result
        // alone, so they rely on take() leaving nothing behind.
        return w_.take();
    }
    // Tests name files in directories that do not exist yet and rely on write_file to make them.
    void file(const std::string& rel, const std::string& data = "x") {
        test_util::write_file(tmp_ / rel, data);
    }
    // Makes one level only and does not check the result: the parent must be there already.
    void dir(const std::string& rel) { mkdir((tmp_ / rel).c_str(), 0755); }
    // The directories of a path relative to the temporary directory (the
    // working directory), which may be too long to name from the root.
    void make_dirs(const std::string& rel) {
        // Makes each leading part in turn: for "a/b/c" first "a", then "a/b". Results are ignored
        // because a part may exist from an earlier call.
        for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            mkdir(rel.substr(0, at).c_str(), 0755);
        // The last directory must be new: an existing one fails the assertion with EEXIST.
        ASSERT_EQ(mkdir(rel.c_str(), 0755), 0) << rel.size();
    }
    void make_file_at(const std::string& rel) {
        // Made from its directory, so that it may be past the path limit.
        const size_t slash = rel.rfind('/');
        // A bare name has no slash and is made in ".". For it slash is npos, and slash + 1 below
        // wraps to 0, so substr gives the whole name.
        const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
        struct stat st;
        // make_dirs fails on a directory that exists, so it is called only when the parent is
        // missing. That lets a test put many files into one directory.
        if (stat(parent.c_str(), &st) != 0) make_dirs(parent);
        unique_fd d(open(parent.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(d.valid()) << parent.size();
        unique_fd fd(
            openat(d.get(), rel.substr(slash + 1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd.valid()) << rel.size();
        ASSERT_EQ(write(fd.get(), "x", 1), 1);
    }

    test_util::scoped_temp_dir tmp_;
    // Lives through the whole test, so a peer_protocol set on it stays for later runs until it is
    // set again.
    filelist_test::wire w_;
    std::string start_dir_;
    std::vector<file_list*> lists_;  // freed after the test
    exclude_list excludes_;          // the session's patterns
    list_options opts_;              // the walk's
};

// How an argument is written decides the names: "dir" keeps its last component, "dir/" is entered
// and listed as ".", and "dir/sub" is listed as "sub", from within "dir".
TEST_F(flist_test, argument_forms_dir_dir_slash_and_dot_slash) {
    file("dir/a", "aa");
    file("dir/sub/b", "bbb");
    opts_.recursive = 1;
    struct form_case {
        const char* arg;
        std::vector<std::string> names;  // first name, then the rest in any order
        const char* root_dir;
    };
    const form_case cases[] = {
        {"dir", {"dir", "dir/a", "dir/sub", "dir/sub/b"}, nullptr},
        {"dir/", {".", "a", "sub", "sub/b"}, "dir"},
        {"./", {".", "dir", "dir/a", "dir/sub", "dir/sub/b"}, nullptr},
        {"dir/sub", {"sub", "sub/b"}, "dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        filelist_test::reset_state();
        opts_ = {};
        opts_.recursive = 1;
        decoded d = decode(run({c.arg}));
        ASSERT_FALSE(d.entries.empty());
        // The argument's own entry has to come first; the others are compared without regard to
        // order.
        EXPECT_EQ(d.entries[0].path, c.names[0]);
        // Only the entry of the argument itself carries the flag, not what the walk finds below
        // it.
        EXPECT_EQ(d.entries[0].flags & TOP_ENTRY, TOP_ENTRY);
        EXPECT_EQ(sorted(paths(d)), sorted(c.names));
        for (size_t i = 1; i < d.entries.size(); ++i)
            EXPECT_EQ(d.entries[i].flags & TOP_ENTRY, 0) << d.entries[i].path;
        // Subdirectory contents follow their directory.
        std::vector<std::string> p = paths(d);
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i].size() > 2 && p[i].substr(p[i].size() - 2) == "/b") {
                // Cuts "/b" off: "dir/sub/b" gives "dir/sub", "sub/b" gives "sub".
                std::string parent = p[i].substr(0, p[i].size() - 2);
                // Also fails when the parent is not listed at all, since find then gives the
                // position past the end, which is not below i.
                EXPECT_LT(std::find(p.begin(), p.end(), parent) - p.begin(), static_cast<long>(i));
            }
        EXPECT_EQ(d.after_end, le32(0));  // io-error flag only: no -o/-g
    }
}

TEST_F(flist_test, root_dir_names_the_directory_changed_into) {
    file("dir/a");
    opts_.recursive = 1;
    file_list* list = nullptr;
    run({"dir/a", "dir/"}, &list);
    // "a", then "." and "a" again from "dir/": the second "a" is cleared.
    ASSERT_EQ(list->count, 3);
    // Cleaning leaves a duplicate in its slot with a null base name and does not lower count, so
    // code going through a list has to skip such entries.
    EXPECT_EQ(list->entries[2]->base_name(), nullptr);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(list->entries[i]->root_dir(), nullptr);
        EXPECT_STREQ(list->entries[i]->root_dir(), "dir");
    }
    // Compares the pointers, not the text: both entries share one copy of the base directory's
    // name.
    EXPECT_EQ(list->entries[0]->root_dir(), list->entries[1]->root_dir());
}

TEST_F(flist_test, directories_without_recursion_are_skipped) {
    message_catcher catcher;
    file("dir/a");
    file("f");
    settings.recursive = 1;  // the process's record; the walk goes by its own options
    // opts_.recursive is still false here. The directory is not even listed as an entry; it leaves
    // only the message.
    decoded d = decode(run({"dir", "f"}));
    EXPECT_EQ(paths(d), (std::vector<std::string>{"f"}));
    EXPECT_EQ(message_catcher::text(MSG_INFO), "skipping directory dir\n");
}

TEST_F(flist_test, relative_mode_sends_implied_directories) {
    file("a/b/c");
    file("a/b/d");
    file("a/x/y");
    opts_.relative = 1;
    file_list* list = nullptr;
    // The implied directories are sent again whenever an argument's leading path differs from the
    // previous one's. "a/b/d" shares "a/b" with "a/b/c", so nothing is repeated; "a/x/y" does not,
    // so "a" goes out a second time although it was sent before.
    decoded d = decode(run({"a/b/c", "a/b/d", "a/x/y"}, &list));
    EXPECT_EQ(paths(d),
              (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/d", "a", "a/x", "a/x/y"}));
    std::vector<int> top;
    for (auto& s : d.entries) top.push_back(s.flags & TOP_ENTRY);
    // The 1s stand for the three arguments themselves; implied directories go without TOP_ENTRY.
    EXPECT_EQ(top, (std::vector<int>{0, 0, 1, 1, 0, 0, 1}));
    ASSERT_EQ(list->count, 7);
    int cleared = 0;
    std::vector<std::string> kept;
    for (int i = 0; i < list->count; ++i) {
        if (!list->entries[i]->base_name())
            ++cleared;
        else
            kept.push_back(entry_path(list->entries[i]));
    }
    // Seven entries were sent; the second "a" is the one cleared, which leaves six.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/d", "a/x", "a/x/y"}));
    // In this mode the names keep their whole path and no directory is changed into, so there is
    // none to record.
    EXPECT_EQ(list->entries[0]->root_dir(), nullptr);
}

TEST_F(flist_test, same_argument_twice_is_sent_twice_and_cleaned_once) {
    file("x");
    file_list* list = nullptr;
    decoded d = decode(run({"x", "x"}, &list));
    EXPECT_EQ(paths(d), (std::vector<std::string>{"x", "x"}));
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[0]->base_name(), "x");
    EXPECT_EQ(list->entries[1]->base_name(), nullptr);
    // Counts entries as they are sent, so the duplicate that cleaning clears is included.
    EXPECT_EQ(transfer_stats.file_count, 2);
}

TEST_F(flist_test, missing_argument_sets_the_io_error_flag) {
    message_catcher catcher;
    file("here");
    decoded d = decode(run({"nothere", "here"}));
    EXPECT_EQ(paths(d), (std::vector<std::string>{"here"}));
    EXPECT_EQ(message_catcher::text(MSG_ERROR), "link_stat nothere : No such file or directory\n");
    EXPECT_EQ(io_error_flag, 1);
    // The flag is also sent as the last four bytes, which is how the peer learns that the list is
    // incomplete.
    EXPECT_EQ(d.after_end, le32(1));
}

TEST_F(flist_test, vanished_entries_are_silent_only_when_excluded) {
    message_catcher catcher;
    dir("d");
    // With links off a link is followed, so a dangling one fails like a file that vanished between
    // reading the directory and looking at the name.
    ASSERT_EQ(symlink("gone-1", (tmp_ / "d/skipped.tmp").c_str()), 0);
    ASSERT_EQ(symlink("gone-2", (tmp_ / "d/reported").c_str()), 0);
    opts_.recursive = 1;
    // The pattern matches only the first link, so the failed look at it gives no message; the flag
    // checked below is due to "reported".
    add_exclude_to("*.tmp", &excludes_, 0);
    decoded d = decode(run({"d"}));
    EXPECT_EQ(paths(d), (std::vector<std::string>{"d"}));
    EXPECT_EQ(message_catcher::text(MSG_ERROR), "readlink d/reported: No such file or directory\n");
    EXPECT_EQ(io_error_flag, 1);
}

// The look-ahead helpers must leave the walk's output exactly as it is
// without them: the same entries in the same order with the same status,
// the same error lines and flag. The tree has a directory of more names
// than one window, subdirectories inside it (their batches nest in the
// outer one's), links that resolve, dangle or climb out, and a directory
// of many small subdirectories, whose names are read ahead of the walk
// (one of them a link to a directory, one empty).
TEST_F(flist_test, walk_ahead_helpers_change_nothing_in_the_list) {
    const int window = static_cast<int>(walk_ahead::WINDOW);
    // Sizes go round from 0 to 6, so a status attached to the wrong neighbour would change the
    // bytes.
    for (int i = 0; i < window + 190; ++i)
        file("top/f" + std::to_string(i), std::string(i % 7, 'x'));
    for (int d = 0; d < 3; ++d) {
        for (int i = 0; i < 40; ++i) file("top/sub" + std::to_string(d) + "/g" + std::to_string(i));
        file("top/sub" + std::to_string(d) + "/deeper/h");
    }
    const int many = 60;
    // Makes d0 to d57; "empty" and "link" bring the directory to 60 names.
    for (int d = 0; d < many - 2; ++d)
        for (int i = 0; i < 3; ++i)
            file("top/many/d" + std::to_string(d) + "/h" + std::to_string(i));
    dir("top/many/empty");
    ASSERT_EQ(symlink("d0", (tmp_ / "top/many/link").c_str()), 0);
    ASSERT_EQ(symlink("f1", (tmp_ / "top/to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub0", (tmp_ / "top/to-dir").c_str()), 0);
    ASSERT_EQ(symlink("gone", (tmp_ / "top/dangling").c_str()), 0);
    // With "top/" as the argument, a link directly in it may not climb at all, so "../outside"
    // counts as leading outside and is followed under copy_unsafe_links.
    ASSERT_EQ(symlink("../outside", (tmp_ / "top/climbing").c_str()), 0);
    file("outside", "out");
    struct mode_case {
        const char* name;
        int links;
        int copy_unsafe_links;
    };
    const mode_case modes[] = {{"followed", 0, 0}, {"-l", 1, 0}, {"--copy-unsafe-links", 1, 1}};
    for (const mode_case& m : modes) {
        std::string wire[2];
        std::string errors[2];
        int flags[2];
        // The first pass, without helpers, is the reference for the second, which asks for four
        // whatever the machine has. The tree is not touched in between, so both passes can be
        // compared in their order too.
        for (int helped = 0; helped < 2; ++helped) {
            filelist_test::reset_state();
            opts_ = {};
            opts_.recursive = 1;
            opts_.links = m.links;
            opts_.copy_unsafe_links = m.copy_unsafe_links;
            opts_.walk_helpers = helped ? 4 : 0;
            message_catcher catcher;
            wire[helped] = run({"top/"});
            errors[helped] = message_catcher::text(MSG_ERROR);
            flags[helped] = io_error_flag;
        }
        // Finds the offset of the first difference, which says more in a failure than two long
        // binary strings.
        const size_t differs =
            std::mismatch(wire[0].begin(), wire[0].end(), wire[1].begin(), wire[1].end()).first -
            wire[0].begin();
        EXPECT_EQ(differs, wire[0].size()) << m.name << ": the bytes differ from there on, of "
                                           << wire[0].size() << " and " << wire[1].size();
        EXPECT_EQ(errors[1], errors[0]) << m.name;
        EXPECT_EQ(flags[1], flags[0]) << m.name;
        // Every name is there: the files, the subdirectories' trees, the
        // links (the dangling one only as a link).
        filelist_test::reset_state();
        // Decoding depends on the entry fields alone, so links is the only option that has to be
        // restored here.
        opts_ = {};
        opts_.links = m.links;
        decoded d = decode(wire[1]);
        // In order: "." itself, the plain files, three subdirectories (each itself, 40 files,
        // "deeper" and its "h"), the four links less the dangling one when followed, the 42 names
        // seen again through "to-dir", then "many", its 60 names, their 174 files and three more
        // through "link". That makes window + 603 when links are followed and window + 559
        // otherwise.
        const size_t expected = 1 + window + 190 + 3 * (1 + 40 + 2) + 4 - (m.links ? 0 : 1) +
                                (m.links ? 0 : 40 + 2) +  // to-dir followed is walked
                                1 + many + (many - 2) * 3 + (m.links ? 0 : 3);
        EXPECT_EQ(d.entries.size(), expected) << m.name;
    }
}

TEST_F(flist_test, excluded_directories_are_not_entered) {
    file("top/keep.c");
    file("top/drop.o");
    file("top/foo/inner.c");
    file("top/bar/foo");
    opts_.recursive = 1;
    add_exclude_to("*.o", &excludes_, 0);
    // The trailing slash limits the pattern to directories: "top/foo" is dropped together with
    // "inner.c", while the plain file "top/bar/foo" stays.
    add_exclude_to("foo/", &excludes_, 0);
    decoded d = decode(run({"top"}));
    EXPECT_EQ(sorted(paths(d)), sorted({"top", "top/keep.c", "top/bar", "top/bar/foo"}));
}

TEST(flist_death_test, unreadable_directory_is_reported_and_skipped) {
    test_util::scoped_temp_dir tmp;
    test_util::write_file(tmp / "d/locked/secret", "s");
    test_util::write_file(tmp / "d/open", "o");
    // The modes are set explicitly because the child may walk the tree as another user, who must
    // get as far as "d" and fail only at "locked".
    chmod(tmp.path().c_str(), 0755);
    chmod((tmp / "d").c_str(), 0755);
    chmod((tmp / "d/open").c_str(), 0644);
    chmod((tmp / "d/locked").c_str(), 0);
    // Root reads every directory: drop to an unprivileged user first.
    EXPECT_EXIT(
        {
            filelist_test::reset_state();
            if (geteuid() == 0) {
                // The unprivileged user may not reach our working directory.
                if (chdir(tmp.path().c_str()) != 0) _exit(4);
                // The group is changed first: once the user id is given up, the process may no
                // longer do it. Exit codes 3 and 4 mark a failed preparation, 1 a wrong listing.
                struct passwd* nobody = getpwnam("nobody");
                if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
            }
            const list_options options{.recursive = true};
            filelist_test::wire w;
            std::string arg = tmp / "d";
            char* argv[] = {arg.data()};
            entry_codec codec;
            file_list* list = send_file_list(w.io(), codec, options, exclude_list{}, 1, argv);
            // d, d/open and d/locked itself are listed; the walk of d/locked failed.
            _exit(io_error_flag == 1 && list->count == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "opendir\\(d/locked\\): Permission denied\n");
}

TEST_F(flist_test, long_paths_are_reported_never_shortened) {
    message_catcher catcher;
    // Twenty directories of 200 characters, one in the other: 4,019 characters.
    std::vector<std::string> expected;
    std::string top;
    for (int i = 0; i < 20; ++i) {
        // Twenty names of 200 characters with 19 slashes between them make 4,019.
        top += (top.empty() ? "" : "/") + std::string(200, static_cast<char>('a' + i));
        expected.push_back(top);
    }
    // Fills the path up to exactly MAX_PATH_CHARS. Such a directory can still be listed, but no
    // name below it fits, so it is reported and not entered.
    const std::string deep = top + "/" + std::string(MAX_PATH_CHARS - top.size() - 1, 'e');
    ASSERT_EQ(deep.size(), static_cast<size_t>(MAX_PATH_CHARS));
    make_dirs(deep);
    // Must not turn up in the result: its path is seven characters longer than the limit.
    make_file_at(deep + "/inside");
    const std::string too_long = std::string(deep.size() - top.size() + 1, 'n');
    make_file_at(top + "/" + too_long);  // one character past the limit
    make_file_at(top + "/ok");
    opts_.recursive = 1;
    decoded d = decode(run({expected.front()}));
    expected.push_back(deep);
    // A sibling that fits is still listed, so one skipped name does not end the walk of its
    // directory.
    expected.push_back(top + "/ok");
    EXPECT_EQ(sorted(paths(d)), sorted(expected));
    std::string errors = message_catcher::text(MSG_ERROR);
    // Lines are cut to the message size: their beginnings name the paths.
    EXPECT_NE(errors.find("skipping long-named directory " + deep.substr(0, 400)),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("skipping " + too_long + " in directory " + top.substr(0, 300)),
              std::string::npos)
        << errors;
    EXPECT_EQ(io_error_flag, 1);
    for (auto& s : d.entries) EXPECT_LE(s.path.size(), static_cast<size_t>(MAX_PATH_CHARS));
}

TEST_F(flist_test, long_entry_message_names_its_directory_after_many_siblings) {
    message_catcher catcher;
    std::string big;
    // Sixteen names of 250 characters and 15 slashes, 4,015 in all. This leaves the last name
    // short enough for a single component, at most 255, while its whole path is too long.
    for (int i = 0; i < 16; ++i) big += (big.empty() ? "" : "/") + std::string(250, 'b');
    // The siblings share the directory's path with the long name, so the message must still show
    // that path intact after many names have been handled in it.
    for (int i = 0; i < 30; ++i) make_file_at(big + "/sibling" + std::to_string(i));
    const std::string name(MAX_PATH_CHARS - big.size() + 1, 'n');
    ASSERT_LE(name.size(), 255u);
    make_file_at(big + "/" + name);
    opts_.recursive = 1;
    decoded d = decode(run({std::string(250, 'b')}));
    // One entry for each of the sixteen directories and one for each sibling; the long name adds
    // none.
    EXPECT_EQ(d.entries.size(), 16u + 30u);
    // The line is cut to the message size after the directory's beginning.
    EXPECT_EQ(message_catcher::text(MSG_ERROR).rfind(
                  "skipping " + name + " in directory " + big.substr(0, 300), 0),
              0u);
}

TEST_F(flist_test, argument_too_long_for_the_path_buffer_is_refused) {
    message_catcher catcher;
    std::string arg(MAX_PATH_CHARS + 1, 'z');
    decoded d = decode(run({arg}));
    EXPECT_TRUE(d.entries.empty());
    // rfind from position 0 can match only at the very start, so this asks whether the text begins
    // with the prefix.
    EXPECT_EQ(message_catcher::text(MSG_ERROR).rfind("link_stat " + arg.substr(0, 400), 0), 0u);
    EXPECT_EQ(io_error_flag, 1);
}

TEST_F(flist_test, progress_lines_count_by_hundreds) {
    for (int i = 0; i < 150; ++i) file("many/f" + std::to_string(i));
    struct progress_case {
        int verbose, progress;
        std::vector<std::string> args;
        std::string expected;
    };
    // The directory counts too, hence 151 for 150 files. Progress replaces "done" with a running
    // count that is shown at 0 and at each hundred, the final line has its own singular, and
    // progress without verbose prints nothing.
    const progress_case cases[] = {
        {1,
         1,
         {"many"},
         "building file list ... \n 0 files...\r 100 files...\r151 files to consider\n"},
        {1, 0, {"many"}, "building file list ... done\n"},
        {1, 1, {"many/f1"}, "building file list ... \n 0 files...\r1 file to consider\n"},
        {0, 1, {"many"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        filelist_test::reset_state();
        opts_ = {};
        message_catcher catcher;
        opts_.recursive = 1;
        opts_.verbose = c.verbose;
        opts_.progress = c.progress;
        run(c.args);
        EXPECT_EQ(message_catcher::text(MSG_INFO), c.expected);
    }
}

TEST_F(flist_test, bytes_after_the_end_marker) {
    file("f");
    struct tail_case {
        int protocol, owner, group, numeric_ids;
        std::string tail;
    };
    // The test's files belong to the test's user; root's id 0 is never listed.
    std::string ids;
    int32_t uid = static_cast<int32_t>(getuid()), gid = static_cast<int32_t>(getgid());
    // An id list is a run of id, name length in one byte and name, closed by a zero id. Id 1000
    // named "bob" would take 4 + 1 + 3 + 4 = 12 bytes; an id of 0 or one without a name leaves
    // just the four zero bytes of the end.
    auto list_of = [](int32_t id, std::optional<std::string> name) {
        return id != 0 && name
                   ? le32(id) + filelist_test::u8(static_cast<int>(name->size())) + *name + le32(0)
                   : le32(0);
    };
    // The tail shrinks with the protocol: 26 sends id lists and the flag, 16 the lists alone, 14
    // nothing. A list whose option is off, or both with numeric ids, is left out entirely, without
    // even its closing zero.
    const tail_case cases[] = {
        {26, 1, 1, 0,
         list_of(uid, owner_name_of(uid)) + list_of(gid, group_name_of(gid)) + le32(0)},
        {26, 0, 1, 0, list_of(gid, group_name_of(gid)) + le32(0)},
        {26, 1, 1, 1, le32(0)},
        {26, 0, 0, 0, le32(0)},
        {16, 1, 1, 0, list_of(uid, owner_name_of(uid)) + list_of(gid, group_name_of(gid))},
        {14, 1, 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol) + " -o " + std::to_string(c.owner) +
                     " -g " + std::to_string(c.group) + " numeric " +
                     std::to_string(c.numeric_ids));
        filelist_test::reset_state();
        // The sender goes by this value and the decoder by its argument; both take c.protocol so
        // that they agree.
        w_.io().peer_protocol = c.protocol;
        opts_ = {};
        settings.owner = c.owner;
        settings.group = c.group;
        settings.numeric_ids = c.numeric_ids;
        decoded d = decode(run({"f"}), c.protocol);
        EXPECT_EQ(paths(d), (std::vector<std::string>{"f"}));
        EXPECT_EQ(hex(d.after_end), hex(c.tail));
    }
    if (uid == 0 && gid == 0) {
        filelist_test::reset_state();
        w_.io().peer_protocol = 26;
        opts_ = {};
        settings.owner = settings.group = 1;
        // Three zero words of four bytes: an empty user list, an empty group list and a clear
        // flag.
        EXPECT_EQ(hex(decode(run({"f"})).after_end), hex(std::string(12, '\0')));
    }
}

TEST_F(flist_test, owner_with_a_name_is_listed_after_the_end_marker) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    struct passwd* pw = getpwnam("daemon");
    if (!pw) GTEST_SKIP() << "no user daemon";
    file("mine");
    file("theirs");
    // A gid of -1 leaves the group as it is.
    ASSERT_EQ(chown((tmp_ / "theirs").c_str(), pw->pw_uid, static_cast<gid_t>(-1)), 0);
    settings.owner = 1;
    decoded d = decode(run({"mine", "theirs"}));
    std::string name = pw->pw_name;
    // Only the daemon user's id is listed, since "mine" belongs to root, whose id 0 is not. The
    // first zero closes the list, the second is the io-error flag; with group off there is no
    // group list between them.
    EXPECT_EQ(hex(d.after_end),
              hex(le32(static_cast<int32_t>(pw->pw_uid)) +
                  filelist_test::u8(static_cast<int>(name.size())) + name + le32(0) + le32(0)));
}

TEST_F(flist_test, list_capacity_grows_1000_2000_4000) {
    message_catcher catcher;
    file_list* list = file_list_new();
    std::vector<int> capacities;
    // One static entry fills all the slots. This relies on the list holding pointers only and on
    // free_file_list not deleting entries one by one.
    static file_entry dummy{};
    // 2,001 is the smallest count that needs the third capacity.
    for (int i = 0; i < 2001; ++i) {
        flist_expand(list, 2);
        if (capacities.empty() || capacities.back() != list->capacity)
            capacities.push_back(list->capacity);
        flist_append(list, &dummy, 2);
    }
    EXPECT_EQ(capacities, (std::vector<int>{1000, 2000, 4000}));
    EXPECT_EQ(list->count, 2001);
    EXPECT_GE(list->entries.capacity(), 4000u);
    std::string info = message_catcher::text(MSG_INFO);
    // The sizes are in bytes: 1,000 pointers of 8 bytes here, 4,000 below.
    EXPECT_NE(info.find("expand file_list to 8000 bytes, did"), std::string::npos) << info;
    EXPECT_NE(info.find("expand file_list to 32000 bytes, did"), std::string::npos) << info;
    // One message for each growth. flist_append makes room as well, but finds it already there and
    // stays silent.
    EXPECT_EQ(message_catcher::messages().size(), 3u);
    free_file_list(list);
}

TEST_F(flist_test, per_directory_cvsignore_applies_to_its_directory_only) {
    file("p/.cvsignore", "skip*\n");
    file("p/skipme");
    file("p/kept");
    file("p/q/skipme2");
    opts_.recursive = 1;
    opts_.cvs_exclude = 1;
    decoded d = decode(run({"p"}));
    // The pattern from "p" does not reach into "p/q", and the .cvsignore file is listed like any
    // other.
    EXPECT_EQ(sorted(paths(d)), sorted({"p", "p/.cvsignore", "p/kept", "p/q", "p/q/skipme2"}));
    // Nor does it outlive the listing: the next one lists what it names.
    file("skipr/skipme3");
    opts_.cvs_exclude = 0;
    EXPECT_EQ(sorted(paths(decode(run({"skipr"})))), sorted({"skipr", "skipr/skipme3"}));
}

TEST_F(flist_test, checksums_fill_for_regular_files_only) {
    file("c/data", "some file contents");
    opts_.recursive = 1;
    opts_.checksum = 1;
    file_list* list = nullptr;
    decoded d = decode(run({"c"}, &list));
    ASSERT_EQ(d.entries.size(), 2u);
    char expected[16];
    // 18 is the length of the text written above.
    whole_file_digest((tmp_ / "c/data").c_str(), 18, expected);
    for (auto& s : d.entries) {
        // With checksum on, each entry has the 16 bytes; the directory's are zeros. The digest may
        // contain zero bytes, so lengths are given explicitly when comparing.
        ASSERT_NE(s.entry->checksum(), nullptr);
        if (s.path == "c/data")
            EXPECT_EQ(std::string(s.entry->checksum(), 16), std::string(expected, 16));
        else
            EXPECT_EQ(std::string(s.entry->checksum(), 16), std::string(16, '\0'));
    }
}

TEST_F(flist_test, statistics_and_traces) {
    message_catcher catcher;
    file("s/a", "12345");
    file("s/b", "123");
    opts_.recursive = 1;
    opts_.verbose = 3;
    file_list* list = nullptr;
    std::string bytes = run({"s"}, &list);
    // Only the two files add to the total, 5 + 3; the directory's own size is left out, although
    // it counts among the three entries below.
    EXPECT_EQ(transfer_stats.total_file_size, 8);
    EXPECT_EQ(transfer_stats.file_count, 3);
    // Covers everything written for the list, including the end marker and the io-error flag. It
    // can equal the byte counter because SetUp reset the counters.
    EXPECT_EQ(transfer_stats.file_list_size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(transfer_stats.bytes_written, static_cast<int64_t>(bytes.size()));
    std::string info = message_catcher::text(MSG_INFO);
    EXPECT_NE(info.find("make_file(" + std::to_string(w_.io().out_fd) + ",s/a)\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("send_file_list done\n"), std::string::npos) << info;
}

TEST_F(flist_test, sizes_past_31_bits_need_protocol_16) {
    int fd = open((tmp_ / "big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 3,221,225,472 bytes, above the 2,147,483,647 that a signed 32-bit size can hold. ftruncate
    // sets the length without writing data.
    const int64_t size = 3LL << 30;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    file("small");
    for (int protocol : {15, 16, 26}) {
        SCOPED_TRACE(protocol);
        filelist_test::reset_state();
        w_.io().peer_protocol = protocol;
        opts_ = {};
        message_catcher catcher;
        decoded d = decode(run({"big", "small"}), protocol);
        // An older peer could not be told the size, so the file is left out with an error and the
        // flag set, and the rest is still sent.
        if (protocol < 16) {
            EXPECT_EQ(paths(d), (std::vector<std::string>{"small"}));
            EXPECT_EQ(io_error_flag, 1);
            EXPECT_EQ(message_catcher::text(MSG_ERROR),
                      "skipping big: its size 3221225472 is too large for protocol version 15\n");
        } else {
            ASSERT_EQ(paths(d), (std::vector<std::string>{"big", "small"}));
            EXPECT_EQ(d.entries[0].entry->size, size);
            EXPECT_EQ(io_error_flag, 0);
        }
    }
}

TEST_F(flist_test, other_filesystem_rules) {
    dir("m");
    dir("m/n");
    file("m/f");
    struct stat st;
    ASSERT_EQ(stat((tmp_ / "m").c_str(), &st), 0);
    struct stat fst;
    ASSERT_EQ(stat((tmp_ / "m/f").c_str(), &fst), 0);
    EXPECT_EQ(on_other_filesystem("m", &st, st.st_dev), 0);
    EXPECT_EQ(on_other_filesystem("m/n", &st, st.st_dev), 0);
    // The function answers 1 for a regular file even on the start device, yet the walk below still
    // lists "m/f" with one_file_system set. Its answer alone therefore does not decide about
    // files.
    EXPECT_EQ(on_other_filesystem("m/f", &fst, st.st_dev), 1);
    const dev_t elsewhere = st.st_dev + 1;  // as if m were mounted from elsewhere
    // With a start device that nothing here is on, a name without a directory part is kept, "m/n"
    // is left out because its parent is not on the start device either, and a name whose parent
    // cannot be examined is kept.
    EXPECT_EQ(on_other_filesystem("m", &st, elsewhere), 0);
    EXPECT_EQ(on_other_filesystem("m/n", &st, elsewhere), 1);
    EXPECT_EQ(on_other_filesystem("no/such/parent", &st, elsewhere), 0);

    opts_.recursive = 1;
    opts_.one_file_system = 1;
    decoded d = decode(run({"m"}));
    EXPECT_EQ(sorted(paths(d)), sorted({"m", "m/n", "m/f"}));
}

TEST_F(flist_test, the_peer_reads_the_same_sorted_list) {
    file("t/b/1", "1");
    file("t/a", "22");
    file("t/b/2", "333");
    file("u");
    opts_.recursive = 1;
    settings.owner = settings.group = 1;
    file_list* mine = nullptr;
    // "missing" is there to set the io-error flag, which has to arrive as 1 in remote_error.
    std::string bytes = run({"t", "u", "t/a", "missing"}, &mine);
    filelist_test::wire in;
    in.feed(bytes);
    entry_codec codec(wire_fields());
    // Starts at a value the sender does not send here, so a flag that was never stored would show.
    int remote_error = -1;
    file_list* theirs = receive_file_list(in.io(), codec, &remote_error);
    lists_.push_back(theirs);
    EXPECT_EQ(remote_error, 1);
    ASSERT_EQ(theirs->count, mine->count);
    for (int i = 0; i < mine->count; ++i) {
        const char* a = entry_path(mine->entries[i]);
        const char* b = entry_path(theirs->entries[i]);
        // A null path is a cleared entry. Both sides must have them in the same slots, because
        // sorting and cleaning happen separately on each.
        EXPECT_EQ(a == nullptr, b == nullptr) << i;
        if (a && b) {
            EXPECT_STREQ(a, b);
            EXPECT_EQ(mine->entries[i]->size, theirs->entries[i]->size);
            EXPECT_EQ(mine->entries[i]->uid, theirs->entries[i]->uid);
        }
    }
}

// The peer's decoder takes at most so many entries and so many bytes of
// names (whole paths); one more ends the session with code 12 and a message
// naming the limit. The list here: "t", "t/a", "t/bb" (8 bytes of names).
TEST_F(flist_test, the_peer_stops_a_list_past_its_limits) {
    file("t/a", "1");
    file("t/bb", "22");
    opts_.recursive = 1;
    const std::string bytes = run({"t"});
    struct limit_case {
        const char* title;
        file_list_limits limits;
        const char* refusal;  // null: accepted
    };
    // The names take 1 + 3 + 4 bytes. Reaching a limit exactly is accepted; only going past it
    // ends the session.
    const limit_case cases[] = {
        {"as many entries and bytes as allowed", {3, 8}, nullptr},
        {"one entry more", {2, 100}, "file list has more than 2 entries\n"},
        {"one byte more", {3, 7}, "file list has more than 7 bytes of names\n"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case decodes the same bytes from the start, so it needs a codec and a wire that
        // have read nothing yet.
        entry_codec codec(wire_fields());
        filelist_test::wire in;
        in.feed(bytes);
        if (c.refusal) {
            // The call runs in a child process, since the refusal ends the process instead of
            // returning.
            EXPECT_EXIT(receive_file_list(in.io(), codec, nullptr, c.limits),
                        ::testing::ExitedWithCode(12), c.refusal);
        } else {
            file_list* list = receive_file_list(in.io(), codec, nullptr, c.limits);
            lists_.push_back(list);
            EXPECT_EQ(list->count, 3);
        }
    }
}

// Streams that a careless or hostile client could send: a valid list with
// bytes changed, or cut short. Each is decoded in a child process, which must
// end with 0 (the changes still made a valid list) or 12, never by a signal
// or a hang.
TEST_F(flist_test, damaged_lists_end_with_code_12_never_a_crash) {
    for (int i = 0; i < 40; ++i)
        file("d/sub" + std::to_string(i % 4) + "/file" + std::to_string(i), "x");
    // With checksums, owners, groups and devices on, an entry has more fields that damage can hit.
    opts_.recursive = opts_.checksum = true;
    settings.owner = settings.group = settings.devices = 1;
    const std::string good = run({"d"});
    ASSERT_GT(good.size(), 100u);
    // A fixed seed repeats the same sequence of choices in each run of the test.
    std::mt19937 gen(7);
    int codes[256] = {};
    for (int round = 0; round < 150; ++round) {
        std::string bytes = good;
        // Every third round is cut short, 50 of the 150. The others get one to four changed bytes:
        // round 7 has 7 % 4 = 3 and so changes four.
        if (round % 3 == 0) {
            // The remainder is below the full size, so at least one byte is lost.
            bytes.resize(gen() % bytes.size());
        } else {
            for (int k = 0; k < 1 + round % 4; ++k)
                bytes[gen() % bytes.size()] = static_cast<char>(gen() & 0xFF);
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Turns a hang into an end by SIGALRM, which the check of the exit below reports.
            alarm(10);
            // Swallows the decoder's messages, which would otherwise flood the test's output.
            set_msg_sink_hook([](int, std::string_view) { return true; });
            entry_codec codec(wire_fields());
            filelist_test::wire in;
            in.feed(bytes);
            // Closes the writing side, so that a stream cut short ends with end of file; without
            // it the reader would wait for more bytes.
            in.close_other();
            int remote_error = 0;
            receive_file_list(in.io(), codec, &remote_error);
            // Leaves at once: returning would carry the child through the rest of the test and
            // TearDown, and on to removing the parent's temporary directory.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Has to come before WEXITSTATUS, which means something only for a process that exited by
        // itself.
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 12) << "round " << round << " exit " << code;
        ++codes[code];
    }
    // At least one round must have been refused; otherwise the damage would not have exercised the
    // refusals at all.
    EXPECT_GT(codes[12], 0);
}

}  // namespace

namespace {

// A link target is safe only by the path it really takes: its leading ".."
// may climb as far as the link's own depth, and no ".." may follow a name
// (that name may be another link, so a count of the text proves nothing).
// Each target is tried at every depth from 0 to 6: safe from the depth
// given on, unsafe below it (NEVER: at no depth).
TEST(flist_link_test, link_target_unsafe_by_leading_parents_and_depth) {
    // Above the highest depth tried, so depth < safe_from holds for all of them and the target
    // must be unsafe throughout.
    constexpr int NEVER = 99;
    struct target_case {
        const char* target;
        int safe_from;  // the smallest depth of the link's directory at which it is safe
    };
    const target_case cases[] = {
        {"file", 0},
        {"sub/dir/", 0},
        {"./file", 0},
        {"a//b/./c", 0},
        {"...", 0},  // a name, not a climb
        {"..x/y", 0},
        {"..", 1},
        {"../x", 1},
        {"./../x", 1},
        {"../../x", 2},
        {"..//../x", 2},
        {".././../x/", 2},
        {"../../../../..", 5},  // the chain's first link, from a/b/c/d/e
        {"/etc/passwd", NEVER},
        {"/", NEVER},
        {"", NEVER},
        {"a/..", NEVER},
        {"a/../x", NEVER},
        {"a/../../x", NEVER},
        {"x/..//../y", NEVER},
        {"../a/../b", NEVER},
        {"a/b/c/d/e/up/../../../../../etc/shadow", NEVER},  // through that link
        {"up/..", NEVER},
    };
    // Going to 6 passes the largest finite threshold, 5, so both sides of each are tried:
    // "../../x" must be unsafe at 0 and 1 and accepted from 2 to 6.
    for (const target_case& c : cases)
        for (int depth = 0; depth <= 6; ++depth)
            EXPECT_EQ(link_target_unsafe(c.target, depth), depth < c.safe_from)
                << "\"" << c.target << "\" at depth " << depth;
}

}  // namespace
