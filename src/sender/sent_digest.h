// The whole-file checksum of the bytes a file went out as (seeded MD4 of
// its literal data and matched blocks, in order), computed beside the
// block matcher on a helper thread once a file is large enough to be worth
// it. The result is exactly that of a file_digest over the same bytes.
#pragma once

#include <cstdint>
#include <span>

// Bytes the matcher hands over per slot; the helper hashes one slot while
// the matcher fills the next. Internal: it never changes the result.
constexpr int64_t SENT_DIGEST_SLOT = 262144;
// Slots in flight at most, so memory stays SENT_DIGEST_SLOTS * SENT_DIGEST_SLOT.
constexpr int SENT_DIGEST_SLOTS = 4;

// Starts the checksum of a new file with the session's checksum seed.
void sent_digest_begin(int32_t seed);
// Adds bytes that went out (copied: they may change once this returns).
void sent_digest_add(std::span<const char> bytes);
// Waits for the helper and writes the SUM_LENGTH bytes of the checksum.
void sent_digest_finish(char* out);
// Lets tests compare the helper with hashing in the caller's thread (which
// DORVA_SMALL_BUFFERS=1 also selects).
extern bool sent_digest_threaded;
