// Protocol version and checksum-seed exchange.
#pragma once

#include <cstdint>

struct stream;

constexpr int32_t PROTOCOL_VERSION = 26;      // the version we announce
constexpr int32_t MIN_PROTOCOL_VERSION = 15;  // lowest peer version accepted
constexpr int32_t MAX_PROTOCOL_VERSION = 30;  // highest peer version accepted

// On io: writes our version (unless the daemon greeting set peer_protocol),
// reads the peer's, refuses it outside 15..30, reads the seed, sets
// block_sum_length.
void exchange_protocol_version(stream& io);
