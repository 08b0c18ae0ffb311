/*
 * Copies parsed settings into a transfer value, turning integer switches into bools.
 */
#include "protocol/transfer.h"

#include "base/settings.h"

transfer make_transfer(const settings_record& s) {
    // Fields not assigned below, such as dont_compress and compress_threads, keep their defaults.
    transfer t;
    t.block_size = s.block_size;
    t.compress = s.compress != 0;
    t.bwlimit = s.bwlimit;
    t.timeout = s.timeout;
    // Matched by position: swapping two of these bools would still compile.
    t.ids = {s.numeric_ids != 0, s.owner != 0, s.group != 0};
    t.devices = s.devices != 0;
    t.links = s.links != 0;
    t.checksum = s.checksum != 0;
    t.verbose = s.verbose;
    return t;
}
