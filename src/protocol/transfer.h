// What one transfer asks of the lower layers, as a value: built once at the
// top from the command line (make_transfer) and handed down by const&. Each
// part takes what it uses: the stream its time limits, bandwidth limit and
// id mapping, the token writer its compression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/settings.h"
#include "protocol/compat.h"
#include "protocol/idlist.h"
#include "protocol/token.h"

struct transfer {
    int32_t protocol = PROTOCOL_VERSION;      // the version this end announces and speaks
    int32_t block_size = DEFAULT_BLOCK_SIZE;  // -B: block length the receiver is asked for
    bool compress = false;                    // -z
    std::string dont_compress = DEFAULT_DONT_COMPRESS;  // names stored, not compressed
    int compress_threads = 0;              // threads for long literal runs, 0: the default
    std::optional<int32_t> checksum_seed;  // the receiver's fixed seed; none: a fresh one
    int bwlimit = 0;                       // --bwlimit, units of 1000 bytes per second
    int timeout = 0;                       // --timeout, seconds; 0: none
    id_mapping ids;                        // --numeric-ids, -o, -g
    // What the file entries carry.
    bool devices = false;   // -D
    bool links = false;     // -l
    bool checksum = false;  // -c
    int verbose = 0;        // -v, for what the lower layers print
};

// The transfer the parsed command line asks for. The one place below the
// driver and the peer that reads the settings record: both build their
// value here (the peer then puts in what only it knows: its protocol and
// seed).
transfer make_transfer(const settings_record& s);
