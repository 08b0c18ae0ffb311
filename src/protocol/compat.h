// Protocol version and checksum-seed exchange.
#pragma once

#include <cstdint>

struct stream;

constexpr int32_t PROTOCOL_VERSION = 26;      // the version we announce
constexpr int32_t MIN_PROTOCOL_VERSION = 15;  // lowest peer version accepted
constexpr int32_t MAX_PROTOCOL_VERSION = 30;  // highest peer version accepted

// The peer's protocol version; 0 until known.
extern int32_t peer_protocol;
// The checksum seed the peer chose; 0 until received.
extern int32_t sum_seed;
// Leading strong-checksum bytes per block on the wire (2 or 16).
extern int32_t block_sum_length;

// Writes our version (unless the daemon greeting set peer_protocol), reads
// the peer's, refuses it outside 15..30, reads the seed, sets block_sum_length.
void exchange_protocol_version(stream& io);
