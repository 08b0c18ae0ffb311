/*
 * Checks the owner and group name lists from both ends. The sending tests set options in settings,
 * note ids through the stream's id lists and compare the bytes send_id_lists writes; the receiving
 * tests feed hand-built bytes, call receive_id_lists and ask which local id each remote id maps
 * to. Expected names come from the machine's own user and group databases, so the tests search for
 * suitable ids at run time. Options must be set before ids are added or lists are read, since both
 * steps obey them.
 */
#include "protocol/idlist.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "filelist_test_support.h"
#include "protocol/io.h"
#include "test_util.h"

using filelist_test::hex;
using filelist_test::le32;
using filelist_test::u8;

namespace {

// An id in 1000..65000 that the user database has no name for.
int32_t unnamed_uid() {
    // The number must be free in both databases, because tests add it as an owner and as a group.
    // The scan stops at 64999 and gives -1 if nothing there is free.
    for (int32_t id = 54321; id < 65000; ++id)
        if (!getpwuid(static_cast<uid_t>(id)) && !getgrgid(static_cast<gid_t>(id))) return id;
    return -1;
}

// A non-zero user id with a name, and that name.
bool named_uid(int32_t* id, std::string* name) {
    // Starts at 1 because add_id drops id 0, which ends a list on the wire.
    for (int32_t i = 1; i < 1000; ++i) {
        if (struct passwd* pw = getpwuid(static_cast<uid_t>(i))) {
            *id = i;
            *name = pw->pw_name;
            return true;
        }
    }
    return false;
}

// The settings outlive a single test, so they are reset on both sides of each one.
class idlist_test : public ::testing::Test {
  protected:
    void SetUp() override { filelist_test::reset_state(); }
    void TearDown() override { filelist_test::reset_state(); }
    filelist_test::wire w;
};

TEST_F(idlist_test, ids_without_a_name_are_not_remembered) {
    int32_t id = unnamed_uid();
    ASSERT_GT(id, 0);
    EXPECT_FALSE(owner_name_of(id).has_value());
    EXPECT_FALSE(group_name_of(id).has_value());
    w.io().ids.add_owner_id(id);
    // A failed lookup leaves no entry behind, so the repeat goes to the database again and must
    // still add nothing.
    w.io().ids.add_owner_id(id);
    w.io().ids.add_group_id(id);
    EXPECT_EQ(w.io().ids.owners(), nullptr);
    EXPECT_EQ(w.io().ids.groups(), nullptr);
}

TEST_F(idlist_test, wire_form_per_option_with_unnamed_ids) {
    int32_t id = unnamed_uid();
    ASSERT_GT(id, 0);
    struct option_case {
        int owner, group, numeric_ids;
        std::string bytes;
    };
    // With no named ids, a list that is sent shrinks to its four-byte zero terminator: two lists
    // give 8 bytes, one gives 4. Numeric ids suppress even the terminators.
    const option_case cases[] = {
        {1, 1, 0, std::string(8, '\0')},
        {0, 1, 0, std::string(4, '\0')},
        {1, 0, 0, std::string(4, '\0')},
        {0, 0, 0, ""},
        {1, 1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + std::to_string(c.group) +
                     std::to_string(c.numeric_ids));
        filelist_test::reset_state();
        settings.owner = c.owner;
        settings.group = c.group;
        settings.numeric_ids = c.numeric_ids;
        w.io().ids.add_owner_id(id);
        w.io().ids.add_group_id(id);
        send_id_lists(w.io());
        EXPECT_EQ(hex(w.take()), hex(c.bytes));
    }
}

TEST_F(idlist_test, named_ids_are_listed_once_and_id_zero_never) {
    int32_t id;
    std::string name;
    if (!named_uid(&id, &name)) GTEST_SKIP() << "no named user id below 1000";
    ASSERT_TRUE(owner_name_of(0).has_value());  // root has a name, yet 0 ends the list
    settings.owner = 1;
    w.io().ids.add_owner_id(0);
    w.io().ids.add_owner_id(id);
    w.io().ids.add_owner_id(id);
    w.io().ids.add_owner_id(unnamed_uid());
    send_id_lists(w.io());
    // One entry despite the repeated add: a six-letter name would take 4 + 1 + 6 bytes, then 4 for
    // the terminator, 15 in all.
    EXPECT_EQ(hex(w.take()), hex(le32(id) + u8(static_cast<int>(name.size())) + name + le32(0)));

    settings.numeric_ids = 1;
    // Sending leaves the list in place, so without this the entry from above would still be there
    // and the null check below would fail.
    w.io().ids.clear();
    w.io().ids.add_owner_id(id);
    EXPECT_EQ(w.io().ids.owners(), nullptr);
}

TEST_F(idlist_test, receiver_maps_remote_ids_by_name) {
    settings.owner = settings.group = 1;
    std::string root_user = *owner_name_of(0);
    std::string root_group = *group_name_of(0);
    w.feed(le32(4242) + u8(static_cast<int>(root_user.size())) + root_user +  //
           le32(777) + u8(12) + "no-such-user" +                              //
           le32(0) +                                                          //
           le32(5151) + u8(static_cast<int>(root_group.size())) + root_group + le32(0));
    // Owners are read first, up to their zero, then groups.
    receive_id_lists(w.io());
    EXPECT_EQ(w.io().ids.match_owner_id(4242), 0);
    // 777 is listed under a name unknown here and 31 is not listed at all; both come back
    // unchanged, by different paths.
    EXPECT_EQ(w.io().ids.match_owner_id(777), 777);
    EXPECT_EQ(w.io().ids.match_owner_id(31), 31);
    EXPECT_EQ(w.io().ids.match_group_id(5151), 0);
    // 4242 was listed as an owner, and the group list is searched separately.
    EXPECT_EQ(w.io().ids.match_group_id(4242), 4242);
}

// A receiver whose root directory changed maps names through the copy of
// the databases taken before, never through files found in its new root
// (which a client may have written): here they name root 999. The child
// process changes root, and the copy stays for the rest of a process.
TEST_F(idlist_test, names_map_after_a_chroot_through_the_copy_taken_before) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
    settings.owner = settings.group = 1;
    const std::string root_user = *owner_name_of(0);
    const std::string root_group = *group_name_of(0);
    test_util::scoped_temp_dir planted;
    test_util::write_file(planted / "etc/passwd", root_user + ":x:999:999::/:/bin/sh\n");
    test_util::write_file(planted / "etc/group", root_group + ":x:999:\n");
    test_util::write_file(planted / "etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    w.feed(le32(4242) + u8(static_cast<int>(root_user.size())) + root_user + le32(0) + le32(5151) +
           u8(static_cast<int>(root_group.size())) + root_group + le32(0));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Has to come before chroot: loaded afterwards, the tables would be filled from the
        // planted files and give 999.
        load_local_id_tables();
        if (chroot(planted.path().c_str()) != 0 || chdir("/") != 0) _exit(2);
        receive_id_lists(w.io());
        // Exit code 1 means a wrong mapping, 2 that the root change failed. _exit keeps the child
        // from running the parent's exit handlers.
        _exit(w.io().ids.match_owner_id(4242) == 0 && w.io().ids.match_group_id(5151) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(idlist_test, receiver_reads_nothing_with_numeric_ids) {
    settings.owner = settings.group = settings.numeric_ids = 1;
    w.feed(le32(99));
    receive_id_lists(w.io());
    EXPECT_EQ(w.io().ids.owners(), nullptr);
    // The fed number is still waiting in the stream, which proves receive returned before reading.
    EXPECT_EQ(w.io().read_int32(), 99);
}

TEST_F(idlist_test, add_list_copies_the_name) {
    std::string name = "someone";
    id_list_entry* e = add_list(12, name.c_str());
    name[0] = 'X';
    EXPECT_EQ(e->name, "someone");
    EXPECT_EQ(e->id, 12);
    EXPECT_EQ(e->next, nullptr);
    // No list took the entry, so the test frees it.
    delete e;
}

}  // namespace
