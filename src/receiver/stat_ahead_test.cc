#include "receiver/stat_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filelist/entry.h"
#include "filelist/flist.h"
#include "receiver/session.h"
#include "test_util.h"

namespace {

// A list of regular files (every tenth missing from the destination, every
// seventh entry a directory, which is never looked at) over a few folders,
// and a session whose destination holds them.
class stat_ahead_test : public ::testing::Test {
  protected:
    int count_ = stat_ahead::CHUNK * 12 + 5;

    void SetUp() override {
        const std::string dest = tmp / "dest";
        list_ = file_list_new();
        for (int i = 0; i < count_; ++i) {
            const std::string dir = "d" + std::to_string(i / 100);
            const std::string leaf = "f" + std::to_string(i);
            const std::string name = dir + "/" + leaf;
            file_entry fields{};
            fields.mode = i % 7 == 3 ? S_IFDIR | 0755 : S_IFREG | 0644;
            fields.dir = new_entry_dir(&list_->strings, dir, nullptr);
            entry_strings more;
            more.base_name = leaf;
            flist_append(list_, new_file_entry(&list_->strings, fields, more));
            modes_.push_back(fields.mode);
            if (S_ISDIR(fields.mode))
                std::filesystem::create_directories(dest + "/" + name);
            else if (i % 10 != 4)
                test_util::write_file(dest + "/" + name,
                                      std::string(static_cast<size_t>(i % 1000), 'x'));
        }
        s_.names.assign(list_);
        s_.list = list_;
        int err = 0;
        ASSERT_TRUE(dest_root::open(dest, &s_.root, &err)) << err;
    }

    // Whether what the helpers gave for index agrees with the tree now.
    void expect_as_now(int index, const struct stat& st, bool missing) {
        struct stat now;
        const std::string path = tmp / ("dest/" + s_.names[static_cast<size_t>(index)]);
        const bool there = lstat(path.c_str(), &now) == 0;
        ASSERT_EQ(!missing, there) << path;
        if (!there) return;
        EXPECT_EQ(st.st_ino, now.st_ino) << path;
        EXPECT_EQ(st.st_size, now.st_size) << path;
        EXPECT_EQ(st.st_mode, now.st_mode) << path;
    }

    // Waits (bounded, against a hang) until the helpers have looked at the
    // chunk of index, which they all do in the end while the generator
    // stays in it.
    static bool wait_for(stat_ahead& ahead, int index, struct stat* st, bool* missing) {
        for (int tries = 0; tries < 30000; ++tries) {
            if (ahead.take(index, st, missing)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Every regular name is seen as it is, by a generator that waits for
    // each; every directory is not looked at but rid of what ended sessions
    // left in it. With pause, the generator also stops now and then for long
    // enough that the helpers fill all the room there is ahead of it.
    void expect_every_name_seen(bool pause = false) {
        const std::string tag = temp_owner_tag();
        ASSERT_FALSE(tag.empty());
        const pid_t dead = test_util::ended_process_id();
        ASSERT_GT(dead, 0);
        std::vector<std::string> leftovers;
        for (int i = 3; i < count_; i += 7 * 9) {
            leftovers.push_back(tmp / ("dest/" + s_.names[static_cast<size_t>(i)] + "/.x.aB3xYz." +
                                       std::to_string(dead) + "-" + tag));
            test_util::write_file(leftovers.back(), "left");
        }
        stat_ahead ahead(s_, 3);
        ASSERT_EQ(ahead.helpers(), 3u);
        int seen = 0;
        for (int i = 0; i < count_; ++i) {
            if (pause && i % (stat_ahead::CHUNK * stat_ahead::AHEAD_CHUNKS) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ahead.reached(i);
            struct stat st;
            bool missing = false;
            if (S_ISDIR(modes_[static_cast<size_t>(i)])) {
                EXPECT_FALSE(ahead.take(i, &st, &missing)) << i;
                bool scanned = false;
                for (int tries = 0; tries < 30000 && !(scanned = ahead.scanned(i)); ++tries)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(scanned) << i;
                continue;
            }
            ASSERT_TRUE(wait_for(ahead, i, &st, &missing)) << i;
            expect_as_now(i, st, missing);
            EXPECT_EQ(missing, i % 10 == 4) << i;
            ++seen;
        }
        EXPECT_EQ(seen, count_ - (count_ + 3) / 7);
        for (const std::string& path : leftovers) {
            struct stat st;
            EXPECT_NE(lstat(path.c_str(), &st), 0) << path;
        }
    }

    test_util::scoped_temp_dir tmp;
    peer_session s_;
    void TearDown() override {
        if (list_) free_file_list(list_);
    }

    file_list* list_ = nullptr;
    std::vector<uint16_t> modes_;
};

TEST_F(stat_ahead_test, regular_names_are_seen_as_they_are_and_directories_cleaned) {
    expect_every_name_seen();
}

// Past AHEAD_CHUNKS chunks the helpers wait for the generator to make room,
// and are woken only now and then: none of them may be left asleep on a
// chunk the generator waits for.
class stat_ahead_long_test : public stat_ahead_test {
  protected:
    void SetUp() override {
        count_ = stat_ahead::CHUNK * (stat_ahead::AHEAD_CHUNKS * 2 + 12) + 5;
        stat_ahead_test::SetUp();
    }
};

TEST_F(stat_ahead_long_test, helpers_wait_for_room_and_still_see_every_name) {
    expect_every_name_seen(true);
}

// A change by the generator voids what was seen before it: a name moved
// away afterwards is never reported as still there.
TEST_F(stat_ahead_test, a_change_voids_what_was_seen_before) {
    stat_ahead ahead(s_, 2);
    const int first = stat_ahead::CHUNK * 2;
    for (int i = 0; i <= first; ++i) ahead.reached(i);
    struct stat st;
    bool missing = false;
    ASSERT_TRUE(wait_for(ahead, first, &st, &missing));
    // Names of later chunks, looked at by now or not, lose their files.
    std::vector<int> moved;
    for (int i = first + 1; i < count_; i += 5)
        if (!S_ISDIR(modes_[static_cast<size_t>(i)]) && i % 10 != 4) {
            const std::string path = tmp / ("dest/" + s_.names[static_cast<size_t>(i)]);
            ASSERT_EQ(rename(path.c_str(), (path + "~").c_str()), 0);
            moved.push_back(i);
        }
    ahead.changed();
    EXPECT_FALSE(ahead.take(first, &st, &missing));
    for (int i = first + 1; i < count_; ++i) {
        ahead.reached(i);
        if (ahead.take(i, &st, &missing)) expect_as_now(i, st, missing);
    }
    EXPECT_FALSE(moved.empty());
}

TEST_F(stat_ahead_test, no_helpers_for_a_short_list_and_none_asked) {
    {
        stat_ahead ahead(s_);  // fewer entries than HELPED_FROM
        EXPECT_EQ(ahead.helpers(), 0u);
        ahead.reached(0);
        struct stat st;
        bool missing = false;
        EXPECT_FALSE(ahead.take(0, &st, &missing));
    }
    stat_ahead none(s_, 0);
    EXPECT_EQ(none.helpers(), 0u);
}

// The generator leaving early (an error ends the session) stops the
// helpers wherever they are, and they have changed nothing.
TEST_F(stat_ahead_test, helpers_stop_when_the_generator_leaves_early_and_change_nothing) {
    auto snapshot = [&] {
        std::vector<std::pair<std::string, int64_t>> t;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp / "dest")) {
            struct stat st;
            if (lstat(e.path().c_str(), &st) == 0)
                t.emplace_back(e.path().string(),
                               st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
        }
        std::sort(t.begin(), t.end());
        return t;
    };
    const auto before = snapshot();
    for (int round = 0; round < 20; ++round) {
        stat_ahead ahead(s_, 3);
        ASSERT_EQ(ahead.helpers(), 3u);
        for (int i = 0; i < round * 7; ++i) ahead.reached(i);
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
