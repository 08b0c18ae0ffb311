/*
 * Checks the entry codec, the path, the sort and the string area byte by byte and field by field.
 * A test_entry builds a real record in an area of its own, send_file_entry turns it into bytes on
 * a test wire, and w.take() empties the wire for a comparison with bytes spelled out by hand. The
 * decoder tests go the other way: they feed bytes, read the flag byte, then call
 * receive_file_entry. The codec remembers the previous entry in each direction, so the order of
 * sends within a test decides the expected flags and prefixes, and a test that wants a fixed
 * encoding resets that state first. Malformed input is tried in child processes, because the
 * decoder ends the process.
 */
#include "filelist/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/posix_win32.h"
#include "filelist_test_support.h"
#include "protocol/io.h"

using filelist_test::hex;
using filelist_test::le32;
using filelist_test::message_catcher;
using filelist_test::u8;

namespace {

// Parts of a test entry that most entries lack.
struct entry_extras {
    // With 0 the record gets no device number part at all, and file_entry::rdev() then reads back
    // 0.
    uint64_t rdev = 0;
    std::string link_target;
    bool checksum = false;  // room for a checksum, zero-filled
};

// An entry made as a list makes them, in a string area of the test's own
// that its copies share.
struct test_entry {
    // Members are initialized in the order declared here, and e is initialized by make(), which
    // assigns dir and allocates from area. Both must therefore stay declared before e.
    std::string dir;  // the path's directory part, "" for none
    std::shared_ptr<string_area> area;
    // Refers to the record inside area, not to storage in this object, so copying or moving a
    // test_entry, as a growing vector does, leaves the reference valid while any copy holds the
    // area.
    file_entry& e;
    test_entry(const std::string& path, uint16_t mode, int64_t size = 0, int32_t mtime = 0,
               const entry_extras& x = {})
        : area(string_area_new(0)), e(make(path, mode, size, mtime, x)) {}

  private:
    // Splits the path at its last slash: "a/b/c" gives the directory "a/b" and the base name "c",
    // while "name" leaves fields.dir null. Each call makes a directory record of its own, so two
    // test entries of one directory do not share a record unless a test assigns it.
    file_entry& make(const std::string& path, uint16_t mode, int64_t size, int32_t mtime,
                     const entry_extras& x) {
        const size_t slash = path.rfind('/');
        file_entry fields;
        if (slash != std::string::npos) {
            dir = path.substr(0, slash);
            fields.dir = new_entry_dir(area.get(), dir, nullptr);
        }
        fields.mode = mode;
        fields.size = size;
        fields.mtime = mtime;
        entry_strings more;
        // The view is cut from path itself. Calling path.substr() here would leave base_name
        // pointing into a temporary string that is gone before new_file_entry reads it.
        more.base_name = slash != std::string::npos ? std::string_view(path).substr(slash + 1)
                                                    : std::string_view(path);
        more.rdev = x.rdev;
        more.link_target = x.link_target;
        more.checksum = x.checksum;
        return *new_file_entry(area.get(), fields, more);
    }
};

// A list whose slots are the given entries, in that order.
std::unique_ptr<file_list, void (*)(file_list*)> list_of(const std::vector<file_entry*>& slots) {
    // The slots only point at the records. Those made by a test_entry live in that entry's area,
    // not in list->strings, so they must outlive the use of the list.
    std::unique_ptr<file_list, void (*)(file_list*)> list(file_list_new(), free_file_list);
    for (file_entry* e : slots) flist_append(list.get(), e);
    return list;
}

// Resets the process-wide test state on both sides of each test. The codec and the wire are
// members, and the framework builds a new fixture object per test, so a first send meets an
// all-zero previous entry.
class entry_test : public ::testing::Test {
  protected:
    void SetUp() override { filelist_test::reset_state(); }
    void TearDown() override { filelist_test::reset_state(); }
    filelist_test::wire w;
    entry_codec codec;  // the connection's, fresh for each test
};

// The zeroed state counts as a previous entry: uid, gid and rdev of 0 match it and are flagged as
// repeated, while mode and mtime differ from 0 and are sent. The order on the wire is flags, name
// length, name, size, mtime, mode.
TEST_F(entry_test, first_entry_with_owner_and_group_zero_repeats_them) {
    // Both ids are enabled so that their absence from the bytes is due to the repeat flags and not
    // to fields that are switched off.
    codec.fields.owner = codec.fields.group = 1;
    test_entry f("f", S_IFREG | 0644, 5, 1000);
    send_file_entry(codec, &f.e, w.io(), 0);
    const int flags = UID_REPEATED | GID_REPEATED | RDEV_REPEATED;
    EXPECT_EQ(hex(w.take()),
              hex(u8(flags) + u8(1) + "f" + le32(5) + le32(1000) + le32(S_IFREG | 0644)));
}

// A flag byte of 0 is the end marker, so an entry that would have no flags must borrow a harmless
// bit. A directory takes NAME_LENGTH_INT and so sends its 1-byte name with a 4-byte length; a
// regular file takes TOP_ENTRY and keeps the 1-byte length.
TEST_F(entry_test, otherwise_zero_flags_become_top_entry_or_name_length_int) {
    struct zero_case {
        uint16_t mode;
        std::string expected_head;
    };
    const zero_case cases[] = {
        {S_IFDIR | 0755, u8(NAME_LENGTH_INT) + le32(1)},
        {S_IFREG | 0644, u8(TOP_ENTRY) + u8(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each stored value below is chosen to differ from the entry's, and "zzz" shares no first
        // letter with "a", so no repeat or prefix flag is set. The reset per case matters too:
        // after the first send the state would hold the name "a" and the same ids.
        codec.sent = entry_wire_state{};
        codec.sent.mode = S_IFREG | 0600;
        codec.sent.rdev = 5;
        codec.sent.uid = 7;
        codec.sent.gid = 8;
        codec.sent.mtime = 99;
        strcpy(codec.sent.last_name, "zzz");
        test_entry d("a", c.mode, 4096, 100);
        d.e.uid = 1;
        d.e.gid = 2;
        send_file_entry(codec, &d.e, w.io(), 0);
        EXPECT_EQ(hex(w.take()),
                  hex(c.expected_head + "a" + le32(4096) + le32(100) + le32(c.mode)));
    }
}

// "dir/b.txt" shares the 4 bytes "dir/" with the name before it, so it travels as prefix 4, suffix
// length 5 and "b.txt". Mode and mtime repeat, which leaves the size as the only field after the
// name. The repeat flags for the ids and the device number are set even though those fields are
// off.
TEST_F(entry_test, names_share_a_prefix_with_the_previous_name) {
    test_entry a("dir/a.txt", S_IFREG | 0644, 1, 7);
    test_entry b("dir/b.txt", S_IFREG | 0644, 2, 7);
    send_file_entry(codec, &a.e, w.io(), TOP_ENTRY);
    send_file_entry(codec, &b.e, w.io(), 0);
    const int rep = RDEV_REPEATED | UID_REPEATED | GID_REPEATED;
    std::string first =
        u8(TOP_ENTRY | rep) + u8(9) + "dir/a.txt" + le32(1) + le32(7) + le32(S_IFREG | 0644);
    std::string second =
        u8(rep | MODE_REPEATED | MTIME_REPEATED | NAME_PREFIX) + u8(4) + u8(5) + "b.txt" + le32(2);
    EXPECT_EQ(hex(w.take()), hex(first + second));
    // The state keeps the whole path and not just the suffix sent, since the next prefix is
    // counted against it.
    EXPECT_STREQ(codec.sent.last_name, "dir/b.txt");
    EXPECT_STREQ(w.io().write_phase, "unknown");
}

// A suffix length above 255 does not fit one byte, so 258 sets NAME_LENGTH_INT. The second name
// shares 257 bytes with the first, but the prefix length is one byte and stops at 255, so the
// remaining 258 - 255 = 3 bytes, "aab", are sent as the suffix.
TEST_F(entry_test, long_suffix_uses_a_4_byte_length_and_prefix_stops_at_255) {
    std::string long_a(258, 'a');
    test_entry one(long_a, S_IFREG | 0644);
    send_file_entry(codec, &one.e, w.io(), 0);
    std::string bytes = w.take();
    // Stops the test here on short output, as the indexing and substr calls below need these bytes
    // to exist.
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]) & (NAME_LENGTH_INT | NAME_PREFIX),
              NAME_LENGTH_INT);
    EXPECT_EQ(bytes.substr(1, 4), le32(258));
    EXPECT_EQ(bytes.substr(5, 258), long_a);

    std::string similar = std::string(257, 'a') + "b";
    test_entry two(similar, S_IFREG | 0644);
    send_file_entry(codec, &two.e, w.io(), 0);
    bytes = w.take();
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]) & (NAME_LENGTH_INT | NAME_PREFIX), NAME_PREFIX);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 255);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 3);
    EXPECT_EQ(bytes.substr(3, 3), "aab");
}

// With -l a link's target follows the device number and comes before the
// checksum (zeros, as for anything but a regular file); without -l nothing
// of it is sent, and a regular file never carries one.
TEST_F(entry_test, link_target_follows_the_device_number_with_links_on) {
    // Both entries hold device number 5. The link differs from the zeroed state and lacks
    // RDEV_REPEATED, and the file then repeats it; with devices off the number itself is not sent
    // in either case.
    test_entry link("d/l", S_IFLNK | 0777, 4, 9, {5, "../t", true});
    test_entry file("d/m", S_IFREG | 0644, 4, 9, {5, "", true});

    codec.fields.links = 1;
    codec.fields.checksum = 1;
    // From protocol 21 on a checksum takes its full 16 bytes, which is why 16 zeros are expected
    // for each entry below.
    w.io().peer_protocol = 26;
    send_file_entry(codec, &link.e, w.io(), 0);
    send_file_entry(codec, &file.e, w.io(), 0);
    EXPECT_EQ(w.take(),
              u8(UID_REPEATED | GID_REPEATED) + u8(3) + "d/l" + le32(4) + le32(9) +
                  le32(S_IFLNK | 0777) + le32(4) + "../t" + std::string(16, '\0') +
                  u8(RDEV_REPEATED | UID_REPEATED | GID_REPEATED | NAME_PREFIX | MTIME_REPEATED) +
                  u8(2) + u8(1) + "m" + le32(4) + le32(S_IFREG | 0644) + std::string(16, '\0'));

    // The decoder of a session with -l reads the target back.
    filelist_test::reset_state();
    // A new codec drops the encoder's and decoder's memory together with the fields. The fed bytes
    // are those of a first entry, so the decoder must start from zero to read them.
    codec = entry_codec({.links = true});
    filelist_test::wire in;
    in.feed(u8(UID_REPEATED | GID_REPEATED) + u8(3) + "d/l" + le32(4) + le32(9) +
            le32(S_IFLNK | 0777) + le32(4) + "../t");
    auto strings = string_area_new(0);
    // The caller reads the flag byte because it must first tell an entry from the end marker;
    // receive_file_entry takes over from the byte after it.
    file_entry* got = receive_file_entry(codec, in.io(), in.io().read_u8(), strings.get());
    ASSERT_NE(got->link_target(), nullptr);
    EXPECT_STREQ(got->link_target(), "../t");
    EXPECT_STREQ(got->base_name(), "l");
    EXPECT_STREQ(got->dir_name(), "d");
    EXPECT_EQ(got->checksum(), nullptr);
    EXPECT_EQ(got->mode, S_IFLNK | 0777);

    filelist_test::reset_state();
    // With links off the same entry ends after its mode, although the record still holds the
    // target.
    codec = entry_codec();
    send_file_entry(codec, &link.e, w.io(), 0);
    EXPECT_EQ(w.take(), u8(UID_REPEATED | GID_REPEATED) + u8(3) + "d/l" + le32(4) + le32(9) +
                            le32(S_IFLNK | 0777));
}

// Below protocol 21 only the first 2 bytes of a checksum are sent, from 21 on all 16. The values
// 20 and 21 test both sides of that boundary.
TEST_F(entry_test, checksum_length_depends_on_the_peer_version) {
    codec.fields.checksum = 1;
    std::string sum = "0123456789abcdef";
    for (int protocol : {20, 21, 26}) {
        SCOPED_TRACE(protocol);
        w.io().peer_protocol = protocol;
        // Without this the second and third rounds would find "f" and its fields repeated, and the
        // head would no longer be the same for each protocol.
        codec.sent = entry_wire_state{};
        test_entry f("f", S_IFREG | 0644, 3, 1, {0, "", true});
        memcpy(f.e.checksum(), sum.data(), ENTRY_CHECKSUM_LENGTH);
        send_file_entry(codec, &f.e, w.io(), 0);
        std::string bytes = w.take();
        size_t expected = protocol < 21 ? 2 : 16;
        std::string head = u8(RDEV_REPEATED | UID_REPEATED | GID_REPEATED) + u8(1) + "f" + le32(3) +
                           le32(1) + le32(S_IFREG | 0644);
        EXPECT_EQ(hex(bytes), hex(head + sum.substr(0, expected)));
    }
}

// The cases share one codec and depend on their order: the second is left out only because the
// first stored the same number. The last one has a new number, but a regular file does not send
// it.
TEST_F(entry_test, device_numbers_follow_devices_and_fifos_only) {
    codec.fields.devices = 1;
    struct dev_case {
        uint16_t mode;
        uint64_t rdev;
        bool sent;
    };
    const dev_case cases[] = {
        {S_IFCHR | 0600, 0x100000105ull, true},   // only the low 32 bits travel
        {S_IFCHR | 0600, 0x100000105ull, false},  // repeated
        {S_IFBLK | 0600, 0x0802ull, true},       {S_IFIFO | 0600, 0x77ull, true},
        {S_IFREG | 0600, 0x99ull, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        test_entry d("d", c.mode, 0, 0, {c.rdev, "", false});
        send_file_entry(codec, &d.e, w.io(), 0);
        std::string bytes = w.take();
        // Drops the high half as the wire does: 0x100000105 becomes 0x105.
        std::string tail = le32(static_cast<int32_t>(static_cast<uint32_t>(c.rdev)));
        // A device number would be the last field here. When it is not sent, the output ends in
        // the size (0) or the mode (0x8180) instead, and neither equals the number looked for.
        bool has = bytes.size() >= 4 && bytes.substr(bytes.size() - 4) == tail;
        EXPECT_EQ(has, c.sent) << hex(bytes);
    }
}

// A size that does not fit 32 bits is sent as -1 and then its low and high halves: 0x123456789 is
// 0x23456789 plus 1 times 2 to the 32nd.
TEST_F(entry_test, large_sizes_use_the_long_form) {
    test_entry f("big", S_IFREG | 0644, 0x123456789ll, 1);
    send_file_entry(codec, &f.e, w.io(), 0);
    std::string bytes = w.take();
    std::string expected = le32(-1) + le32(0x23456789) + le32(1);
    EXPECT_NE(bytes.find(expected), std::string::npos) << hex(bytes);
}

TEST_F(entry_test, end_marker_is_one_zero_byte_and_keeps_the_state) {
    test_entry f("x", S_IFREG | 0644, 1, 5);
    send_file_entry(codec, &f.e, w.io(), 0);
    // Throws away the first entry's bytes so that the next take() holds the marker alone.
    w.take();
    entry_wire_state before = codec.sent;
    // A null entry writes the marker and must leave the previous-entry state as it was, so the
    // comparison below covers the whole record, last_name included.
    send_file_entry(codec, nullptr, w.io(), 0);
    EXPECT_EQ(w.take(), std::string(1, '\0'));
    EXPECT_EQ(memcmp(&before, &codec.sent, sizeof before), 0);
}

// Each connection has a codec of its own: two lists encoded side by side,
// entry for entry, come out as each would alone, and the fields on the wire
// are the codec's, whatever the command-line record of the process says.
TEST_F(entry_test, codecs_of_two_connections_keep_apart) {
    test_entry a1("d/a", S_IFREG | 0644, 1, 7), a2("d/b", S_IFREG | 0644, 2, 7);
    test_entry b1("e/x", S_IFDIR | 0755, 3, 8), b2("e/y", S_IFREG | 0600, 4, 9);
    a1.e.uid = a2.e.uid = 5;
    b1.e.uid = b2.e.uid = 6;
    const entry_fields with_owner{.owner = true};
    // Encodes two entries with a codec used for nothing else, giving the bytes that the
    // interleaved run must reproduce.
    auto alone = [&](const entry_fields& fields, test_entry& first, test_entry& second) {
        entry_codec c(fields);
        send_file_entry(c, &first.e, w.io(), 0);
        send_file_entry(c, &second.e, w.io(), 0);
        return w.take();
    };
    const std::string want_a = alone(with_owner, a1, a2);
    const std::string want_b = alone({}, b1, b2);
    EXPECT_NE(want_a.find(le32(5)), std::string::npos) << "the owner travels with -o";

    settings.owner = 1;  // not what either codec goes by
    // The sends alternate between the codecs. If they shared their memory, "e/x" would come
    // between "d/a" and "d/b", and the second name would lose its 2-byte prefix and its repeated
    // mode.
    entry_codec first(with_owner), second;
    filelist_test::wire other;
    send_file_entry(first, &a1.e, w.io(), 0);
    send_file_entry(second, &b1.e, other.io(), 0);
    send_file_entry(first, &a2.e, w.io(), 0);
    send_file_entry(second, &b2.e, other.io(), 0);
    EXPECT_EQ(hex(w.take()), hex(want_a));
    EXPECT_EQ(hex(other.take()), hex(want_b));
    EXPECT_STREQ(first.sent.last_name, "d/b");
    EXPECT_STREQ(second.sent.last_name, "e/y");
}

// Covers the null results, the joining, the reuse of buffers and the cut at the path limit.
TEST_F(entry_test, entry_path_joins_and_rotates_ten_buffers) {
    EXPECT_EQ(entry_path(nullptr), nullptr);
    file_entry cleared{};
    EXPECT_EQ(entry_path(&cleared), nullptr);
    test_entry plain("name", S_IFREG);
    test_entry nested("a/b/c", S_IFREG);
    EXPECT_STREQ(entry_path(&plain.e), "name");
    EXPECT_STREQ(entry_path(&nested.e), "a/b/c");

    std::vector<test_entry> many;
    for (int i = 0; i < 10; ++i) many.emplace_back("d/" + std::to_string(i), S_IFREG);
    // The ten pointers are compared only after the tenth call, so each must still hold its own
    // path. One more call would overwrite the first of them.
    std::vector<const char*> results;
    for (auto& t : many) results.push_back(entry_path(&t.e));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(results[static_cast<size_t>(i)], "d/" + std::to_string(i));

    // The joined path would have MAX_PATH_CHARS - 58 + 1 + 100 characters, 43 more than the limit,
    // and it is cut to exactly MAX_PATH_CHARS.
    test_entry too_long(std::string(MAX_PATH_CHARS - 58, 'd') + "/" + std::string(100, 'b'),
                        S_IFREG);
    EXPECT_EQ(strlen(entry_path(&too_long.e)), static_cast<size_t>(MAX_PATH_CHARS));
}

// The names pin down byte order: "." (0x2E) sorts before "/" (0x2F), and both before letters, so
// "a.c" precedes "a/b", which precedes "ab". The byte 0xE9 comes last only when compared as
// unsigned; as a signed char it would be negative and come first.
TEST_F(entry_test, compare_entries_orders_by_unsigned_path_bytes) {
    const std::vector<std::string> sorted = {"a", "a.c", "a/b", "a/b/c", "ab", "z", "\xE9"};
    std::vector<test_entry> items;
    // Appended in reverse, so the list needs real sorting.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) items.emplace_back(*it, S_IFREG);
    file_entry cleared{};
    std::vector<file_entry*> ptrs;
    for (auto& t : items) ptrs.push_back(&t.e);
    // An already cleared slot in the middle must move to the front, which is why the paths are
    // looked up at i + 1 below.
    ptrs.insert(ptrs.begin() + 3, &cleared);
    auto list = list_of(ptrs);
    sort_and_clean(list.get());
    EXPECT_EQ(list->entries[0], &cleared);
    for (size_t i = 0; i < sorted.size(); ++i)
        EXPECT_STREQ(entry_path(list->entries[i + 1]), sorted[i].c_str());

    // Entries that share one directory record compare by base name alone.
    test_entry x("dir/x", S_IFREG), y("dir/y", S_IFREG);
    // Test entries have separate directory records, so sharing has to be set up by hand. The
    // record belongs to x's area, and x must therefore live as long as y is used.
    y.e.dir = x.e.dir;
    EXPECT_LT(compare_entries(&x.e, &y.e), 0);
    EXPECT_GT(compare_entries(&y.e, &x.e), 0);
    EXPECT_EQ(compare_entries(&cleared, &cleared), 0);
    EXPECT_LT(compare_entries(&cleared, &x.e), 0);
    EXPECT_GT(compare_entries(&x.e, &cleared), 0);
    // The same path in a separate directory record and with another type: the comparison falls
    // back to whole paths, and the type does not count.
    test_entry x2("dir/x", S_IFDIR);
    EXPECT_EQ(compare_entries(&x.e, &x2.e), 0);
}

// Sorted, the five entries are "a/x", "b" and three times "x". The last two are cleared where they
// stand, neither removed nor moved to the front, so the count stays 5 and the other indexes do not
// shift.
TEST_F(entry_test, sort_and_clean_clears_later_duplicates_and_keeps_numbering) {
    std::vector<test_entry> items = {
        {"x", S_IFREG, 1}, {"b", S_IFREG}, {"x", S_IFREG, 2}, {"a/x", S_IFREG}, {"x", S_IFDIR}};
    std::vector<file_entry*> ptrs;
    for (auto& t : items) ptrs.push_back(&t.e);
    auto list = list_of(ptrs);
    message_catcher catcher;
    sort_and_clean(list.get(), 2);
    ASSERT_EQ(list->count, 5);
    EXPECT_STREQ(entry_path(list->entries[0]), "a/x");
    EXPECT_STREQ(entry_path(list->entries[1]), "b");
    EXPECT_STREQ(entry_path(list->entries[2]), "x");
    EXPECT_EQ(list->entries[2]->size, 1);  // of equal paths the first sent stays
    for (int i : {3, 4}) {
        const file_entry* e = list->entries[i];
        EXPECT_EQ(e->base_name(), nullptr);
        EXPECT_EQ(e->dir_name(), nullptr);
        EXPECT_EQ(e->mode, 0);
        EXPECT_EQ(e->size, 0);
        EXPECT_EQ(e->parts, 0);
    }
    EXPECT_EQ(message_catcher::text(MSG_INFO),
              "removing duplicate name x from file list 3\n"
              "removing duplicate name x from file list 4\n");

    // An empty list has no first slot to compare with and must pass through unchanged.
    auto empty = list_of({});
    sort_and_clean(empty.get());
    EXPECT_EQ(empty->count, 0);

    // Below verbosity 2 a duplicate goes without a word.
    test_entry y1("y", S_IFREG), y2("y", S_IFREG);
    auto quiet = list_of({&y1.e, &y2.e});
    sort_and_clean(quiet.get(), 1);
    EXPECT_EQ(quiet->entries[1]->base_name(), nullptr);
    // The two messages are those of the first sort; the run at verbosity 1 added none.
    EXPECT_EQ(message_catcher::messages().size(), 2u);
}

// A list long enough to be sorted on several threads comes out as one
// stable sort would leave it: in path order, with the first sent of equal
// paths kept and the later ones cleared, whatever the number of threads.
TEST_F(entry_test, long_lists_sort_as_one_stable_sort_would) {
    std::unique_ptr<string_area> area = string_area_new(0);
    // A fixed seed, so every run sorts the same list.
    std::mt19937 random(7);
    // The null stands for entries without a directory part.
    std::vector<const entry_dir*> dirs = {nullptr};
    for (int d = 0; d < 50; ++d) {
        // Some directories twice, as separate records: their entries
        // compare by whole path.
        const std::string name = "d" + std::to_string(d % 40) + (d % 3 ? "/s" : "");
        // For example d = 1 and d = 41 both give "d1/s". Entries under these two records are
        // duplicates that a comparison of directory pointers alone would miss.
        dirs.push_back(new_entry_dir(area.get(), name, nullptr));
    }
    std::vector<file_entry*> slots;
    for (int i = 0; i < 90000; ++i) {
        file_entry fields;
        fields.dir = dirs[random() % dirs.size()];
        fields.mode = S_IFREG;
        fields.size = i;  // the order it was sent in
        entry_strings more;
        // A named string because base_name is only a view, which has to stay valid until
        // new_file_entry has read it. With 51 directory choices and 1000 names there are at most
        // 51,000 paths, so at least 39,000 of the 90,000 entries repeat an earlier one.
        const std::string base = "f" + std::to_string(random() % 1000);  // most paths twice or more
        more.base_name = base;
        slots.push_back(new_file_entry(area.get(), fields, more));
    }
    std::vector<std::pair<std::string, int64_t>> expected;
    // Taken before the sort, which wipes the duplicates' fields. Each path is copied into a
    // string, since entry_path's buffers are soon reused.
    for (const file_entry* e : slots) expected.emplace_back(entry_path(e), e->size);
    auto list = list_of(slots);
    sort_and_clean(list.get());

    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return unsigned_strcmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    ASSERT_EQ(list->count, 90000);
    size_t cleared = 0;
    std::string previous;
    for (size_t i = 0; i < expected.size(); ++i) {
        const file_entry* e = list->entries[i];
        // Compares neighbours in expected and not in the list, where the slot before may already
        // be cleared. Of three equal paths the second and third both count as duplicates this way.
        const bool duplicate = i > 0 && expected[i].first == expected[i - 1].first;
        if (duplicate) {
            ++cleared;
            ASSERT_EQ(e->base_name(), nullptr) << i;
            continue;
        }
        ASSERT_NE(e->base_name(), nullptr) << i;
        ASSERT_EQ(entry_path(e), expected[i].first) << i;
        ASSERT_EQ(e->size, expected[i].second) << i;
    }
    // Makes sure that the input really held many duplicates, so the checks on cleared slots were
    // not skipped.
    EXPECT_GT(cleared, 1000u);
}

// Slots are listed in sorted order, "b" before "d/a", with the directory and the base name apart,
// <NULL> for a missing directory and the mode in octal behind a leading 0.
TEST_F(entry_test, verbosity_four_lists_every_slot) {
    test_entry a("d/a", S_IFREG | 0644, 12);
    test_entry b("b", S_IFDIR | 0755);
    auto list = list_of({&a.e, &b.e});
    message_catcher catcher;
    sort_and_clean(list.get(), 4);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(message_catcher::text(MSG_INFO), "[" + pid + "] i=0 <NULL> b mode=040755 len=0\n[" +
                                                   pid + "] i=1 d a mode=0100644 len=12\n");
}

TEST_F(entry_test, string_area_serves_requests_in_turn_and_starts_new_chunks) {
    auto area = string_area_new(64);
    char* first = string_area_alloc(area.get(), 10);
    char* second = string_area_alloc(area.get(), 10);
    EXPECT_EQ(second, first + 10);
    // 20 bytes are used by now, so an aligned request skips ahead to the next multiple of 8
    // instead of starting right after the second one.
    char* aligned = string_area_alloc(area.get(), 8, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 8, 0u);
    EXPECT_GE(aligned, second + 10);
    EXPECT_EQ(area->chunks.size(), 1u);
    // At least 28 of the 64 bytes are taken, so 60 more cannot fit. The request starts a new chunk
    // of the usual size and sits at its first byte.
    char* big = string_area_alloc(area.get(), 60);  // past the chunk's end
    ASSERT_EQ(area->chunks.size(), 2u);
    EXPECT_EQ(big, area->chunks.back().get());
    EXPECT_EQ(area->end - area->chunks.back().get(), 64);
    // A request larger than chunk_size gets a chunk of exactly its own size, which it fills
    // completely.
    char* huge = string_area_alloc(area.get(), 40000);  // larger than a chunk
    ASSERT_EQ(area->chunks.size(), 3u);
    EXPECT_EQ(huge, area->chunks.back().get());
    EXPECT_EQ(area->end - huge, 40000);
    // Needs 6 bytes with its NUL, and the chunk before has none left, so this also covers
    // allocating after an oversized chunk.
    char* copy = string_area_copy(area.get(), "hello");
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(string_area_new(0)->chunk_size, 32768);
}

// Each part an entry may hold reads back beside the others, and a part it
// lacks reads as absent (null, or 0 for the device number).
TEST_F(entry_test, entry_parts_read_back_in_every_combination) {
    const std::string sum = "0123456789abcdef";
    // Bit 0 adds the device number, bit 1 the checksum and bit 2 the link target. The parts lie
    // one after another, so where the target starts depends on which of the others are present: in
    // combo 5 it follows the device number, in combo 7 the checksum.
    for (int combo = 0; combo < 8; ++combo) {
        SCOPED_TRACE(combo);
        entry_extras x;
        // Wider than 32 bits on purpose: the record keeps the whole number, while the wire carries
        // only its low half.
        x.rdev = combo & 1 ? 0x100000105ull : 0;
        x.checksum = combo & 2;
        x.link_target = combo & 4 ? "../target" : "";
        test_entry t("dir/name", S_IFLNK | 0777, 7, 9, x);
        // Without the part checksum() is null, so the copy must be guarded.
        if (x.checksum) memcpy(t.e.checksum(), sum.data(), ENTRY_CHECKSUM_LENGTH);
        EXPECT_STREQ(t.e.base_name(), "name");
        EXPECT_STREQ(t.e.dir_name(), "dir");
        EXPECT_EQ(t.e.root_dir(), nullptr);
        EXPECT_EQ(t.e.rdev(), x.rdev);
        if (x.checksum) {
            ASSERT_NE(t.e.checksum(), nullptr);
            EXPECT_EQ(std::string(t.e.checksum(), ENTRY_CHECKSUM_LENGTH), sum);
        } else {
            EXPECT_EQ(t.e.checksum(), nullptr);
        }
        if (combo & 4) {
            EXPECT_STREQ(t.e.link_target(), "../target");
        } else {
            EXPECT_EQ(t.e.link_target(), nullptr);
        }
        EXPECT_EQ(t.e.size, 7);
        EXPECT_EQ(t.e.mtime, 9);
    }
}

// ---- decoder ----

struct generated {
    std::vector<test_entry> items;
    std::vector<std::string> sums;  // each item's checksum
};

// Builds n random entries that are the same for the same seed. The value ranges are kept small so
// that neighbours often repeat a field or share a prefix, mixed with rarer values that need the
// long forms.
generated generate_list(unsigned seed, int n) {
    std::mt19937 gen(seed);
    generated g;
    std::vector<std::string> dir_names = {"", "a", "a/b", "src/very/deep/dir",
                                          std::string(200, 'p')};
    const uint16_t modes[] = {S_IFREG | 0644, S_IFREG | 0755, S_IFDIR | 0755, S_IFCHR | 0600,
                              S_IFBLK | 0660, S_IFIFO | 0600, S_IFSOCK | 0700};
    g.items.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::string& dir = dir_names[gen() % dir_names.size()];
        std::string base = "f" + std::to_string(gen() % 1000);
        if (gen() % 7 == 0) base += std::string(gen() % 40, 'q');
        std::string path = dir.empty() ? base : dir + "/" + base;
        // Makes the path exactly 258 characters, past what a 1-byte length can state. The base is
        // at most 4 + 39 = 43 characters, so the subtraction cannot go below zero.
        if (gen() % 13 == 0) path = std::string(258 - base.size() - 1, 'L') + "/" + base;
        // Widened before the shift, so that the bits moved above the 32nd are kept. About one size
        // in five takes this branch, and most of those need the long form.
        int64_t size = gen() % 5 == 0 ? (static_cast<int64_t>(gen()) << 8) : gen() % 100000;
        const uint16_t mode = modes[gen() % 7];
        // Three times out of four the same time, so that MTIME_REPEATED occurs often; otherwise
        // any 32-bit value, negative ones included.
        const auto mtime = static_cast<int32_t>(gen() % 4 ? 1700000000 : gen());
        // As on the platform, only devices carry a device number.
        const bool device = S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode);
        entry_extras x;
        x.rdev = device && gen() % 2 ? gen() : 0;
        x.checksum = true;
        g.items.emplace_back(path, mode, size, mtime, x);
        file_entry& e = g.items.back().e;
        e.uid = gen() % 3 == 0 ? 0 : static_cast<int32_t>(gen() % 5);
        e.gid = static_cast<int32_t>(gen() % 4);
        std::string sum;
        // The bytes may include 0, so checksums are copied and compared by length and not as C
        // strings.
        for (int k = 0; k < 16; ++k) sum += static_cast<char>(gen() & 0xFF);
        memcpy(e.checksum(), sum.data(), ENTRY_CHECKSUM_LENGTH);
        g.sums.push_back(sum);
    }
    return g;
}

// Encodes a list, decodes it with the same options and compares entry by entry. Bits 0 to 3 of
// combo switch owner, group, devices and checksum, and bit 4 selects protocol 20 over 26: combo 24
// is the case of checksums cut to 2 bytes.
TEST_F(entry_test, decoder_reads_back_generated_lists_under_every_option_combination) {
    for (int combo = 0; combo < 32; ++combo) {
        const int protocol = (combo & 16) ? 20 : 26;
        SCOPED_TRACE("combo " + std::to_string(combo));
        filelist_test::reset_state();
        w.io().peer_protocol = protocol;
        // One codec serves both directions here, because the encoder uses sent and the decoder
        // uses received. Both start from zero for each combination.
        codec = entry_codec({.owner = (combo & 1) != 0,
                             .group = ((combo >> 1) & 1) != 0,
                             .devices = ((combo >> 2) & 1) != 0,
                             .checksum = ((combo >> 3) & 1) != 0});
        settings.numeric_ids = 1;  // id lists are not under test here
        generated g = generate_list(static_cast<unsigned>(combo) + 1, 150);
        w.io().start_output_buffer();
        for (size_t i = 0; i < g.items.size(); ++i)
            send_file_entry(codec, &g.items[i].e, w.io(), i % 9 == 0 ? TOP_ENTRY : 0);
        send_file_entry(codec, nullptr, w.io(), 0);
        w.io().end_output_buffer();
        std::string bytes = w.take();

        // Needs the encoder's protocol number, since the stream does not say how long its
        // checksums are.
        filelist_test::wire in(protocol);
        in.feed(bytes);
        auto decoded = list_of({});
        const char* previous_dir_name = nullptr;
        for (size_t i = 0; i < g.items.size(); ++i) {
            const file_entry& want = g.items[i].e;
            int flags = in.io().read_u8();
            // A 0 here would be the end marker arriving too early, and the decoder accepts only
            // non-zero flags.
            ASSERT_NE(flags, 0) << "entry " << i;
            file_entry* got = receive_file_entry(codec, in.io(), flags, &decoded->strings);
            flist_append(decoded.get(), got);
            ASSERT_STREQ(entry_path(got), entry_path(&want)) << "entry " << i;
            EXPECT_EQ(got->size, want.size);
            EXPECT_EQ(got->mtime, want.mtime);
            EXPECT_EQ(got->mode, want.mode);
            // Fields that are switched off were not sent, so there is nothing to compare them
            // with.
            if (codec.fields.owner) {
                EXPECT_EQ(got->uid, want.uid);
            }
            if (codec.fields.group) {
                EXPECT_EQ(got->gid, want.gid);
            }
            bool device = S_ISCHR(want.mode) || S_ISBLK(want.mode) || S_ISFIFO(want.mode);
            if (codec.fields.devices && device) {
                EXPECT_EQ(got->rdev(), static_cast<uint32_t>(want.rdev())) << "entry " << i;
            }
            if (codec.fields.checksum) {
                // Only the bytes that travelled are compared.
                size_t n = protocol < 21 ? 2 : 16;
                ASSERT_NE(got->checksum(), nullptr);
                EXPECT_EQ(std::string(got->checksum(), n), g.sums[i].substr(0, n));
            } else {
                EXPECT_EQ(got->checksum(), nullptr);
            }
            // Compares pointers and not text: consecutive entries of one directory must share a
            // single record, as the encoded names alone would not show.
            if (i > 0 && got->dir_name() && g.items[i - 1].e.dir_name() &&
                g.items[i - 1].dir == g.items[i].dir) {
                EXPECT_EQ(got->dir_name(), previous_dir_name) << "entry " << i;
            }
            previous_dir_name = got->dir_name();
        }
        // The end marker must be the very next byte, which shows that the decoder consumed each
        // entry exactly.
        EXPECT_EQ(in.io().read_u8(), 0);
    }
}

// The decoder shares the previous entry's directory record only within one
// area: an entry decoded into another list gets a record of its own, which
// stays valid when the first list is gone.
TEST_F(entry_test, decoder_shares_a_directory_only_within_its_area) {
    const std::string mode = le32(S_IFREG | 0644);
    filelist_test::wire in;
    // The second and third entries each take the prefix "d/" (2 bytes) from the name before and
    // add one letter. With mode and mtime repeated, only the size follows.
    in.feed(u8(TOP_ENTRY) + u8(3) + "d/a" + le32(1) + le32(2) + mode +
            u8(NAME_PREFIX | MODE_REPEATED | MTIME_REPEATED) + u8(2) + u8(1) + "b" + le32(1) +
            u8(NAME_PREFIX | MODE_REPEATED | MTIME_REPEATED) + u8(2) + u8(1) + "c" + le32(1));
    auto first = list_of({});
    auto second = list_of({});
    file_entry* a = receive_file_entry(codec, in.io(), in.io().read_u8(), &first->strings);
    file_entry* b = receive_file_entry(codec, in.io(), in.io().read_u8(), &first->strings);
    // Name and fields still build on the entry before, although it went into the other list; only
    // the directory record is made anew.
    file_entry* c = receive_file_entry(codec, in.io(), in.io().read_u8(), &second->strings);
    EXPECT_EQ(a->dir, b->dir) << "one record for the entries of one directory";
    EXPECT_NE(c->dir, a->dir);
    EXPECT_EQ(codec.received.last_dir, c->dir);
    // Entries a and b go away with this list, so only c may be read from here on.
    first.reset();
    EXPECT_STREQ(entry_path(c), "d/c");
    EXPECT_EQ(codec.received.last_dir, c->dir) << "another list's record is kept";
}

struct malformed_case {
    const char* what;
    std::string bytes;  // after a valid first entry "ab"
    // Matched as a regular expression against the child's error output, hence the escaped
    // parentheses.
    std::string message;
    bool links = false;  // the session has -l
};

// Each case follows a valid entry "ab", which gives the prefix cases a 2-byte name to exceed. The
// length cases contain no name bytes, so the limit must be checked before reading any: 2 +
// (MAX_PATH_CHARS - 1) is one too many. A size of -5 is refused, while -1 would open the long
// form.
TEST(entry_death_test, decoder_rejects_malformed_entries_with_code_12) {
    const std::string mode = le32(S_IFREG | 0644);
    const malformed_case cases[] = {
        {"prefix longer than the previous name", u8(NAME_PREFIX) + u8(3) + u8(1) + "x",
         "name prefix longer than the previous name \\(3\\)"},
        {"prefix flag with a zero prefix", u8(NAME_PREFIX) + u8(0) + u8(1) + "x",
         "name prefix longer than the previous name \\(0\\)"},
        {"name past the path limit", u8(NAME_LENGTH_INT) + le32(MAX_PATH_CHARS + 1),
         "name longer than the path limit \\(" + std::to_string(MAX_PATH_CHARS + 1) + "\\)"},
        {"prefix and suffix past the path limit",
         u8(NAME_PREFIX | NAME_LENGTH_INT) + u8(2) + le32(MAX_PATH_CHARS - 1),
         "name longer than the path limit \\(" + std::to_string(MAX_PATH_CHARS - 1) + "\\)"},
        {"negative length", u8(NAME_LENGTH_INT) + le32(-1),
         "name longer than the path limit \\(-1\\)"},
        {"NUL in a name", u8(TOP_ENTRY) + u8(3) + std::string("a\0b", 3), "NUL byte in a name"},
        {"empty name", u8(TOP_ENTRY) + u8(0), "empty name"},
        {"name ending in a slash", u8(TOP_ENTRY) + u8(2) + "d/", "name ending in a slash"},
        {"negative size", u8(TOP_ENTRY) + u8(1) + "c" + le32(-5), "negative size \\(-5\\)"},
        {"mode past 16 bits", u8(TOP_ENTRY) + u8(1) + "c" + le32(0) + le32(0) + le32(0x18000),
         "mode out of range"},
        {"unknown type", u8(TOP_ENTRY) + u8(1) + "c" + le32(0) + le32(0) + le32(0xE1A4),
         "unknown file type"},
        {"truncated", u8(TOP_ENTRY) + u8(5) + "ab", "connection unexpectedly closed"},
        {"empty link target",
         u8(TOP_ENTRY) + u8(1) + "l" + le32(1) + le32(0) + le32(S_IFLNK | 0777) + le32(0),
         "link target length out of range \\(0\\)", true},
        {"link target past the path limit",
         u8(TOP_ENTRY) + u8(1) + "l" + le32(1) + le32(0) + le32(S_IFLNK | 0777) +
             le32(MAX_PATH_CHARS + 1),
         "link target length out of range \\(" + std::to_string(MAX_PATH_CHARS + 1) + "\\)", true},
        {"NUL in a link target",
         u8(TOP_ENTRY) + u8(1) + "l" + le32(3) + le32(0) + le32(S_IFLNK | 0777) + le32(3) +
             std::string("a\0b", 3),
         "NUL byte in a link target", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The decoder exits the process, so this runs in a child. The loop reads "ab" first and
        // then the bad entry. A closed connection also ends with code 12, as the truncated case
        // shows, so the message is what tells one refusal from another.
        EXPECT_EXIT(
            {
                filelist_test::reset_state();
                entry_codec codec({.links = c.links});
                filelist_test::wire in;
                in.feed(u8(TOP_ENTRY) + u8(2) + "ab" + le32(1) + le32(2) + mode + c.bytes);
                in.close_other();
                auto strings = string_area_new(0);
                for (;;) receive_file_entry(codec, in.io(), in.io().read_u8(), strings.get());
            },
            ::testing::ExitedWithCode(12), c.message.c_str());
    }
}

// MODE_REPEATED on a first entry takes the mode from the zeroed state. Mode 0 has no valid file
// type, so the entry is refused instead of being stored with no type.
TEST(entry_death_test, first_entry_without_a_mode_is_refused) {
    EXPECT_EXIT(
        {
            filelist_test::reset_state();
            entry_codec codec;
            filelist_test::wire in;
            in.feed(u8(MODE_REPEATED) + u8(1) + "a" + le32(0) + le32(0));
            auto strings = string_area_new(0);
            receive_file_entry(codec, in.io(), in.io().read_u8(), strings.get());
        },
        ::testing::ExitedWithCode(12),
        "invalid file list entry after the start: unknown file type \\(0\\)");
}

}  // namespace
