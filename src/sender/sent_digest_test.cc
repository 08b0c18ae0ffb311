// The checksum of the sent bytes against the one-thread streaming digest,
// over lengths around the 64-byte blocks and the slot edges, in pieces of
// several sizes, with and without the helper thread.
#include "sender/sent_digest.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <span>
#include <string>
#include <vector>

#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "test_util.h"

namespace {

std::string reference_digest(const std::string& data, int32_t seed = 0) {
    char out[SUM_LENGTH];
    file_digest digest;
    digest.begin(seed);
    digest.add(data);
    digest.finish(out);
    return std::string(out, SUM_LENGTH);
}

std::string sent_digest_of(const std::string& data, size_t piece, int32_t seed = 0) {
    char out[SUM_LENGTH];
    sent_digest_begin(seed);
    for (size_t at = 0; at < data.size(); at += piece)
        sent_digest_add(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    sent_digest_finish(out);
    return std::string(out, SUM_LENGTH);
}

class sent_digest_test : public ::testing::Test {
  protected:
    void TearDown() override { sent_digest_threaded = true; }
};

struct length_case {
    const char* name;
    int64_t length;
};

class sent_digest_length_test : public sent_digest_test,
                                public ::testing::WithParamInterface<length_case> {};

TEST_P(sent_digest_length_test, equals_the_streaming_digest) {
    const int64_t len = GetParam().length;
    const std::string data = test_util::random_bytes(static_cast<size_t>(len), 77);
    // Odd pieces cross the slot edges at every phase; a single piece hands a
    // whole run of slots over in one call.
    const std::vector<size_t> pieces = {32768, 1000003, static_cast<size_t>(len > 0 ? len : 1),
                                        len < 5000 ? size_t{7} : size_t{32767}};
    for (int32_t seed : {0, 0x5eed1234}) {
        const std::string expected = reference_digest(data, seed);
        for (bool threaded : {true, false}) {
            sent_digest_threaded = threaded;
            for (size_t piece : pieces) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << seed << " threaded " << threaded << " piece " << piece);
                EXPECT_EQ(sent_digest_of(data, piece, seed), expected);
            }
        }
    }
}

// The seed's four bytes come first, so the slot edges fall four bytes early
// in the data.
INSTANTIATE_TEST_SUITE_P(
    lengths, sent_digest_length_test,
    ::testing::Values(length_case{"empty", 0}, length_case{"one", 1},
                      length_case{"block_less_seed", 60}, length_case{"one_block_over", 61},
                      length_case{"two_blocks_less_one", 123},
                      length_case{"slot_less_seed_less_one", SENT_DIGEST_SLOT - 5},
                      length_case{"slot_less_seed", SENT_DIGEST_SLOT - 4},
                      length_case{"slot_less_seed_plus_one", SENT_DIGEST_SLOT - 3},
                      length_case{"every_slot_once", SENT_DIGEST_SLOTS* SENT_DIGEST_SLOT - 4},
                      length_case{"slots_reused", 3 * SENT_DIGEST_SLOTS* SENT_DIGEST_SLOT + 4321}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(sent_digest_test, bytes_changed_after_they_were_added_do_not_count) {
    // The matcher's window is reused as soon as a piece is added: what the
    // checksum covers must be the bytes as they were when added.
    const std::string data = test_util::random_bytes(3 * SENT_DIGEST_SLOT + 99, 5);
    const std::string expected = reference_digest(data);
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded);
        sent_digest_threaded = threaded;
        std::string window(32768, '\0');
        char out[SUM_LENGTH];
        sent_digest_begin(0);
        for (size_t at = 0; at < data.size(); at += window.size()) {
            const size_t n = std::min(window.size(), data.size() - at);
            window.replace(0, n, data, at, n);
            sent_digest_add(std::span(window).first(n));
            std::fill(window.begin(), window.end(), '\xAA');
        }
        sent_digest_finish(out);
        EXPECT_EQ(std::string(out, SUM_LENGTH), expected);
    }
}

TEST_F(sent_digest_test, files_in_a_row_do_not_share_state) {
    // A large file (helper), a small one (caller), a large one again.
    const std::string large = test_util::random_bytes(2 * SENT_DIGEST_SLOT + 10, 6);
    const std::string small = test_util::random_bytes(1000, 7);
    const std::string large2 = test_util::random_bytes(5 * SENT_DIGEST_SLOT + 64, 8);
    for (const std::string* d : {&large, &small, &large2, &small})
        EXPECT_EQ(sent_digest_of(*d, 32768), reference_digest(*d));
}

#ifndef _WIN32
TEST_F(sent_digest_test, forked_child_gets_its_own_helper) {
    // The parent's helper does not exist in a child; the child must neither
    // wait for it forever nor get a wrong sum.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded process";
#endif
    const std::string data = test_util::random_bytes(6 * SENT_DIGEST_SLOT + 3, 9);
    const std::string expected = reference_digest(data);
    ASSERT_EQ(sent_digest_of(data, 32768), expected);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a child that hangs dies and the test fails
        _exit(sent_digest_of(data, 32768) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
