// The transfer value: what make_transfer takes from the parsed command line,
// and what a stream made for a transfer does with it on the wire.
#include "protocol/transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "filelist_test_support.h"
#include "protocol/io.h"
#include "protocol/token.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

using test_util::le32;

// Each option the lower layers use reaches its field, and only that one.
TEST(make_transfer, carries_every_option_to_its_field) {
    struct option_case {
        const char* option;
        std::function<void(settings_record&)> set;
        std::function<bool(const transfer&)> carried;
    };
    const option_case cases[] = {
        {"-B", [](settings_record& s) { s.block_size = 2048; },
         [](const transfer& t) { return t.block_size == 2048; }},
        {"-z", [](settings_record& s) { s.compress = 1; },
         [](const transfer& t) { return t.compress; }},
        {"--bwlimit", [](settings_record& s) { s.bwlimit = 150; },
         [](const transfer& t) { return t.bwlimit == 150; }},
        {"--timeout", [](settings_record& s) { s.timeout = 42; },
         [](const transfer& t) { return t.timeout == 42; }},
        {"--numeric-ids", [](settings_record& s) { s.numeric_ids = 1; },
         [](const transfer& t) { return t.ids.numeric_ids; }},
        {"-o", [](settings_record& s) { s.owner = 1; },
         [](const transfer& t) { return t.ids.owner; }},
        {"-g", [](settings_record& s) { s.group = 1; },
         [](const transfer& t) { return t.ids.group; }},
        {"-D", [](settings_record& s) { s.devices = 1; },
         [](const transfer& t) { return t.devices; }},
        {"-l", [](settings_record& s) { s.links = 1; }, [](const transfer& t) { return t.links; }},
        {"-c", [](settings_record& s) { s.checksum = 1; },
         [](const transfer& t) { return t.checksum; }},
        {"-vv", [](settings_record& s) { s.verbose = 2; },
         [](const transfer& t) { return t.verbose == 2; }},
    };
    const transfer plain = make_transfer(settings_record{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_FALSE(c.carried(plain)) << "already so without the option";
        settings_record s;
        c.set(s);
        const transfer t = make_transfer(s);
        EXPECT_TRUE(c.carried(t));
        // Nothing else moved: every other case still reads as without it.
        for (const auto& other : cases) {
            if (&other != &c) {
                EXPECT_FALSE(other.carried(t)) << "also set: " << other.option;
            }
        }
    }
    // What the command line does not say: this end's version, no fixed seed.
    EXPECT_EQ(plain.protocol, PROTOCOL_VERSION);
    EXPECT_FALSE(plain.checksum_seed.has_value());
    EXPECT_EQ(plain.block_size, 700);
}

// What a stream made for a transfer writes: the id lists of its mapping,
// and tokens in its compression.
TEST(stream_for_a_transfer, writes_as_the_transfer_says) {
    struct wire_case {
        const char* what;
        std::function<void(transfer&)> set;
        std::string id_lists;   // what send_id_lists writes for empty lists
        std::string end_token;  // what the end token of an empty file is
    };
    const wire_case cases[] = {
        {"nothing", [](transfer&) {}, "", le32(0)},
        {"-o", [](transfer& t) { t.ids.owner = true; }, le32(0), le32(0)},
        {"-o -g", [](transfer& t) { t.ids.owner = t.ids.group = true; }, le32(0) + le32(0),
         le32(0)},
        {"-o -g --numeric-ids",
         [](transfer& t) {
             t.ids = {true, true, true};
         },
         "", le32(0)},
        {"-z", [](transfer& t) { t.compress = true; }, "", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        filelist_test::wire w;
        transfer t;
        c.set(t);
        stream io(w.fd(), w.fd(), t);
        io.peer_protocol = 26;
        send_id_lists(io);
        io.flush_output();
        EXPECT_EQ(w.take(), c.id_lists);
        io.tokens->write_token(io, TOKEN_END, nullptr, 0, 0, 0);
        io.flush_output();
        EXPECT_EQ(w.take(), c.end_token);
    }
}

// The time limit of the transfer holds on the stream: a silent peer ends the
// session as an io timeout.
TEST(stream_for_a_transfer, keeps_its_time_limit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int fds[2];
            if (platform_socketpair(fds) != 0) std::_Exit(99);
            transfer t;
            t.timeout = 1;
            stream io(fds[0], fds[0], t);
            io.read_int32();
        },
        testing::ExitedWithCode(EXIT_IO_TIMEOUT), "io timeout after .* seconds - exiting");
}

}  // namespace
