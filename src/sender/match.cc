// Block matching.
//
// The search slides a rolling weak checksum over the file one byte at a time
// and looks each position's 16-bit tag up in a table that points into the
// chunks sorted by tag. Only when a chunk of the right weak sum and length
// turns up is the strong checksum computed, once per position. After a match
// the block that follows the previous match is preferred, so an unchanged
// file comes out as the references 0, 1, 2 ... even when blocks repeat.
//
// Speed: the tag entries are sorted by a counting sort, stable by chunk
// index, and carry the weak sum themselves, so the walk over one tag touches
// one short contiguous run of memory. The byte loop works on a pointer that
// one map_ptr call made valid for a stretch of SEARCH_STRIDE positions; it
// calls out only for matches and literal flushes, and returns to map_ptr
// after each of them, since they move the window.
#include "sender/match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "driver/log.h"
#include "driver/settings.h"
#include "driver/stats.h"
#include "driver/util.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"

match_file_state match_state;
int32_t total_matches = 0;
int32_t total_tag_hits = 0;
int32_t total_false_alarms = 0;

namespace {

// Positions searched per map_ptr call. The window keeps at least 160 KiB
// ahead of the requested offset, so stride plus block stays inside it for
// ordinary block lengths and the window moves as often as a byte-wise
// request would make it move.
constexpr int64_t SEARCH_STRIDE = 32768;

// Kept for the run: allocated on first use.
int32_t* tag_table = nullptr;
// Per file: the chunks ordered by tag.
tag_entry* tag_entries = nullptr;

// Leading strong-checksum bytes to compare, kept within the stored 16.
int compared_sum_bytes() { return std::clamp<int>(block_sum_length, 0, STRONG_SUM_BYTES); }

}  // namespace

void build_hash_table(const sum_set* set) {
    if (!tag_table) {
        tag_table = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * TAG_TABLE_SIZE));
        if (!tag_table) fail_out_of_memory("build_hash_table");
    }
    std::free(tag_entries);
    tag_entries = nullptr;
    const int32_t count = set->count;
    if (count <= 0) {
        std::fill(tag_table, tag_table + TAG_TABLE_SIZE, -1);
        return;
    }
    tag_entries = static_cast<tag_entry*>(std::malloc(sizeof(tag_entry) * static_cast<size_t>(count)));
    if (!tag_entries) fail_out_of_memory("build_hash_table");

    // Counting sort: the table first holds counts, then the end of each
    // tag's run; placing the chunks from the last one down leaves it holding
    // each run's start with the chunks in index order inside the run.
    std::fill(tag_table, tag_table + TAG_TABLE_SIZE, 0);
    for (int32_t i = 0; i < count; ++i) ++tag_table[checksum_tag(set->chunks[i].sum1)];
    int32_t running = 0;
    for (int t = 0; t < TAG_TABLE_SIZE; ++t) {
        running += tag_table[t];
        tag_table[t] = running;
    }
    for (int32_t i = count - 1; i >= 0; --i) {
        const uint32_t sum1 = set->chunks[i].sum1;
        const uint16_t tag = checksum_tag(sum1);
        tag_entries[--tag_table[tag]] = tag_entry{tag, i, sum1};
    }
    for (int t = 0; t < TAG_TABLE_SIZE; ++t) {
        const int32_t next_start = t + 1 < TAG_TABLE_SIZE ? tag_table[t + 1] : count;
        if (tag_table[t] == next_start) tag_table[t] = -1;
    }
}

namespace {

// Looks for a chunk equal to the len bytes at data (weak sum weak, tag t,
// run of entries from position j). Returns the chunk index or -1.
int32_t find_block(const sum_set* set, const char* data, int64_t offset, int32_t len,
                   uint32_t weak, uint16_t t, int32_t j, int32_t last_i) {
    const int cmp = compared_sum_bytes();
    char strong[SUM_LENGTH];
    bool have_strong = false;
    for (int32_t pos = j; pos < set->count && tag_entries[pos].tag == t; ++pos) {
        if (tag_entries[pos].sum1 != weak) continue;
        int32_t i = tag_entries[pos].chunk_index;
        const chunk& c = set->chunks[i];
        if (c.len != len) continue;
        if (settings.verbose >= 4)
            msg_printf(MSG_INFO, "potential match at %.0f target=%d %d sum=%08x\n",
                       static_cast<double>(offset), pos, i, weak);
        if (!have_strong) {
            get_checksum2(data, len, strong);
            have_strong = true;
        }
        if (std::memcmp(strong, c.strong_sum, static_cast<size_t>(cmp)) != 0) {
            ++match_state.false_alarms;
            continue;
        }
        // Prefer the block after the previous match. Every entry of this tag
        // before pos has failed one of the tests above, so testing that block
        // directly chooses exactly what walking on through the run would,
        // without the walk; its length is compared too, since a block of
        // another length would not cover the bytes that were checked.
        const int32_t next = last_i + 1;
        if (next != i && next >= 0 && next < set->count) {
            const chunk& nc = set->chunks[next];
            if (nc.sum1 == weak && nc.len == len &&
                std::memcmp(strong, nc.strong_sum, static_cast<size_t>(cmp)) == 0)
                i = next;
        }
        return i;
    }
    return -1;
}

}  // namespace

void hash_search(int out_fd, const sum_set* set, file_window* window, int64_t len) {
    const int64_t n = set->n;
    const bool trace_offsets = settings.verbose >= 5;
    if (settings.verbose >= 3)
        msg_printf(MSG_INFO, "hash search b=%ld len=%.0f\n", static_cast<long>(n),
                   static_cast<double>(len));

    int64_t k = std::min(n, len);
    rolling_sum sum;
    sum.start(map_ptr(window, 0, k), static_cast<int32_t>(k));
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "sum=%.8x k=%d\n", sum.value(), static_cast<int>(k));

    int32_t last_i = -1;
    const int64_t end = len + 1 - set->chunks[set->count - 1].len;
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "hash search s->n=%ld len=%.0f count=%ld\n", static_cast<long>(n),
                   static_cast<double>(len), static_cast<long>(set->count));

    // Literal data is flushed early once this offset is reached.
    int64_t flush_at = match_state.last_match + n + LITERAL_PIECE;
    int64_t offset = 0;
    bool restart = false;  // the checksum must be computed afresh at offset
    do {
        const int64_t base_offset = offset;
        const int64_t span = std::min(len - offset, k + 1 + SEARCH_STRIDE);
        const char* base = map_ptr(window, offset, span);
        if (restart) {
            sum.start(base, static_cast<int32_t>(k));
            restart = false;
        }
        const int64_t stop = std::min(end, base_offset + SEARCH_STRIDE);
        for (;;) {
            const uint16_t t = sum.tag();
            const int32_t j = tag_table[t];
            if (trace_offsets)
                msg_printf(MSG_INFO, "offset=%.0f sum=%08x\n", static_cast<double>(offset),
                           sum.value());
            if (j >= 0) {
                ++match_state.tag_hits;
                const int32_t i = find_block(set, base + (offset - base_offset), offset,
                                             static_cast<int32_t>(k), sum.value(), t, j, last_i);
                if (i >= 0) {
                    last_i = i;
                    flush_match(out_fd, set, window, offset, i);
                    ++match_state.matches;
                    // The next position examined is the first after the block.
                    offset += set->chunks[i].len;
                    k = std::min(n, len - offset);
                    flush_at = match_state.last_match + n + LITERAL_PIECE;
                    restart = true;
                    break;
                }
            }
            const char out = base[offset - base_offset];
            if (k < len - offset) {
                sum.roll(out, base[offset - base_offset + k], static_cast<int32_t>(k));
            } else {
                sum.shrink(out, static_cast<int32_t>(k));
                --k;
            }
            if (offset >= flush_at && end - offset > LITERAL_PIECE) {
                flush_match(out_fd, set, window, offset - n, TOKEN_LITERAL);
                flush_at = match_state.last_match + n + LITERAL_PIECE;
                ++offset;
                break;
            }
            if (++offset >= stop) break;
        }
    } while (offset < end);

    flush_match(out_fd, set, window, len, TOKEN_END);
}

void flush_match(int out_fd, const sum_set* set, file_window* window, int64_t offset,
                 int32_t token) {
    int64_t m = offset - match_state.last_match;
    const int32_t block_len = token >= 0 ? set->chunks[token].len : 0;
    if (token >= 0 && settings.verbose >= 3)
        msg_printf(MSG_INFO, "match at %.0f last_match=%.0f j=%d len=%d n=%.0f\n",
                   static_cast<double>(offset), static_cast<double>(match_state.last_match), token,
                   block_len, static_cast<double>(m));

    write_token(out_fd, token, window, match_state.last_match, m, block_len);
    match_state.literal_count += m;
    if (token >= 0) {
        transfer_stats.matched_bytes += block_len;
        m += block_len;
    }
    for (int64_t pos = match_state.last_match; m > 0;) {
        const int64_t piece = std::min(m, LITERAL_PIECE);
        digest_add(map_ptr(window, pos, piece), piece);
        pos += piece;
        m -= piece;
    }
    match_state.last_match = offset + block_len;

    if (window) {
        progress_update(match_state.last_match, match_state.file_length);
        if (token == TOKEN_END) progress_finish(match_state.file_length);
    }
}

void match_sums(int out_fd, const sum_set* set, file_window* window, int64_t len) {
    match_state = match_file_state{};
    match_state.file_length = len;
    digest_begin();

    if (len > 0 && set->count > 0) {
        build_hash_table(set);
        if (settings.verbose >= 3) msg_printf(MSG_INFO, "built hash table\n");
        hash_search(out_fd, set, window, len);
        if (settings.verbose >= 3) msg_printf(MSG_INFO, "done hash search\n");
    } else {
        // All literal: the last piece, sent with the end token, holds the
        // final min(len, LITERAL_PIECE) bytes.
        for (int64_t j = 0; j < len - LITERAL_PIECE; j += LITERAL_PIECE)
            flush_match(out_fd, set, window, j + std::min(LITERAL_PIECE, len - LITERAL_PIECE - j),
                        TOKEN_LITERAL);
        flush_match(out_fd, set, window, len, TOKEN_END);
    }

    char file_sum[SUM_LENGTH];
    digest_finish(file_sum);
    if (peer_protocol >= 14) {
        if (settings.verbose >= 3) msg_printf(MSG_INFO, "sending file_sum\n");
        write_bytes(out_fd, file_sum, SUM_LENGTH);
    }

    std::free(tag_entries);
    tag_entries = nullptr;

    if (settings.verbose >= 3)
        msg_printf(MSG_INFO, "false_alarms=%d tag_hits=%d matches=%d\n", match_state.false_alarms,
                   match_state.tag_hits, match_state.matches);
    total_matches += match_state.matches;
    total_tag_hits += match_state.tag_hits;
    total_false_alarms += match_state.false_alarms;
    transfer_stats.literal_bytes += match_state.literal_count;
}

void report_match_totals() {
    if (settings.verbose >= 2)
        msg_printf(MSG_INFO, "total: matches=%d  tag_hits=%d  false_alarms=%d data=%.0f\n",
                   total_matches, total_tag_hits, total_false_alarms,
                   static_cast<double>(transfer_stats.literal_bytes));
}
