/*
 * Builds a small file list in memory and checks the names entry_names derives from it, first on
 * one thread and then on two at once. The fixture owns the list, and each entry_names keeps only a
 * pointer to it, so the list has to outlive the names. Names are read back by index, so the order
 * of the entries in SetUp fixes the expected results.
 */
#include "receiver/entry_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filelist/entry.h"
#include "filelist/flist.h"

namespace {

// A received list as the decoder builds it: "top", "a/b/one", "a/b/two", a
// cleared slot, "x/three".
class entry_names_test : public ::testing::Test {
  protected:
    void SetUp() override {
        add("", "top");
        add("a/b", "one");
        add("a/b", "two");
        // Cleared only after it was appended, so the slot still counts and "x/three" stays at
        // index 4.
        file_entry* cleared = add("", "gone");
        cleared->clear();
        add("x", "three");
    }
    file_entry* add(const std::string& dir, const std::string& base) {
        file_entry fields;
        fields.mode = S_IFREG | 0644;
        // With no directory set, the name is the base alone, with no leading slash.
        if (!dir.empty()) fields.dir = new_entry_dir(&list_->strings, dir, nullptr);
        entry_strings more;
        more.base_name = base;
        file_entry* e = new_file_entry(&list_->strings, fields, more);
        flist_append(list_.get(), e);
        return e;
    }
    std::vector<std::string> all(const entry_names& names) {
        std::vector<std::string> out;
        for (size_t i = 0; i < names.size(); ++i) out.push_back(names[i]);
        return out;
    }
    std::unique_ptr<file_list, void (*)(file_list*)> list_{file_list_new(), free_file_list};
};

TEST_F(entry_names_test, names_are_paths_renamed_or_empty) {
    struct names_case {
        const char* what;
        bool renamed;
        std::vector<size_t> refused;
        std::vector<std::string> expected;
    };
    // Index 3 reads empty even when renamed, because the missing base name is tested before the
    // rename.
    const names_case cases[] = {
        {"paths", false, {}, {"top", "a/b/one", "a/b/two", "", "x/three"}},
        {"refused names read empty", false, {0, 4}, {"", "a/b/one", "a/b/two", "", ""}},
        {"renamed", true, {}, {"dest", "dest", "dest", "", "dest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object per case, so refusals do not carry over.
        entry_names names;
        names.assign(list_.get(), c.renamed, c.renamed ? "dest" : "");
        for (size_t i : c.refused) names.refuse(i);
        EXPECT_EQ(all(names), c.expected);
    }
}

// The generator and the receiver ask at once: every answer is whole.
TEST_F(entry_names_test, two_threads_get_the_same_names) {
    entry_names names;
    names.assign(list_.get());
    const std::vector<std::string> expected = all(names);
    // One vector per thread, so the name lookups are the only thing shared.
    std::vector<std::string> seen[2];
    std::thread other([&] {
        for (int round = 0; round < 2000; ++round)
            for (size_t i = 0; i < names.size(); ++i) seen[1].push_back(names[i]);
    });
    for (int round = 0; round < 2000; ++round)
        for (size_t i = 0; i < names.size(); ++i) seen[0].push_back(names[i]);
    // seen[1] may be read only after the join.
    other.join();
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), 2000 * expected.size());
        // Each round appends all five names, so answer 7 is compared with expected[7 % 5],
        // "a/b/two".
        for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], expected[i % expected.size()]) << i;
    }
}

}  // namespace
