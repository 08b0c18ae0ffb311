// The challenge response both ends share, against known vectors.
#include "protocol/clientserver.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/checksum.h"
#include "protocol/compat.h"

namespace {

TEST(base64_text, known_encodings) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"\xff", "/w"},
        {std::string("\x00\x00", 2), "AAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_text({reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()}),
                  c.out)
            << c.in;
    }
    unsigned char sixteen[16];
    for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<unsigned char>(i * 17);
    EXPECT_EQ(base64_text(sixteen).size(), 22u);
}

TEST(challenge_digest, matches_independent_vectors) {
    struct {
        std::string password;
        std::string challenge;
        std::string digest;
    } cases[] = {
        {"", "", "GwawA31EvMkfCyZT5OXM1Q"},  // MD4 of four zero bytes
        {"secret", "q7VzK2mX9pL4rT8wN1cB3A", "C4+i6lLw1qtuPi3Jo2QOlA"},
        {"", "abc", "KA9NqWjvF7LKL7XSiYdL6Q"},
        // 4 + 38 + 22 = 64 bytes: the variant compresses no padding block.
        {std::string(38, 'p'), "q7VzK2mX9pL4rT8wN1cB3A", "gFbd3nekny36Vp6pgRgL0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(challenge_digest(c.password.c_str(), c.challenge.c_str()), c.digest)
            << c.password << " " << c.challenge;
    }
}

// Whatever seed a session has, the digest is that of four zero bytes, the
// password and the challenge, in one MD4 message.
TEST(challenge_digest, is_the_digest_of_a_zero_seed_password_and_challenge) {
    const std::string message = std::string(4, '\0') + "secret" + "q7VzK2mX9pL4rT8wN1cB3A";
    md4_context ctx;
    md4_begin(&ctx);
    md4_update(&ctx, message);
    char sum[SUM_LENGTH];
    md4_result(&ctx, sum);
    const std::string expected =
        base64_text({reinterpret_cast<const unsigned char*>(sum), SUM_LENGTH});
    EXPECT_EQ(expected, "C4+i6lLw1qtuPi3Jo2QOlA");
    EXPECT_EQ(challenge_digest("secret", "q7VzK2mX9pL4rT8wN1cB3A"), expected);
}

}  // namespace
