// Block matching.
//
// The search slides a rolling weak checksum over the file one byte at a time
// and looks each position's 16-bit tag up in a table that points into the
// chunks sorted by tag. Only when a chunk of the right weak sum and length
// turns up is the strong checksum computed, once per position. After a match
// the block that follows the previous match is preferred, so an unchanged
// file comes out as the references 0, 1, 2 ... even when blocks repeat.
//
// Speed: with a few hundred thousand chunks nearly every tag has entries, so
// the tag table alone rejects almost nothing and walking the entries at every
// byte would cost a cache miss each. A bit filter over the full weak sums,
// built with the tag entries (four to eight bytes per chunk, at most 2 MiB),
// answers "no chunk has this weak sum" for all but a fraction of a percent
// of positions; only those look at the tag table. The tag hits
// the trace reports are counted from a 65536-bit map of used tags. The tag
// entries are sorted by a counting sort, stable by chunk index, and carry the
// weak sum themselves, so the walk over one tag reads one contiguous run.
// The byte loop works on a pointer that one map_ptr call made valid for
// SEARCH_STRIDE positions; it calls out only for matches and literal
// flushes, and maps again after each of them, since they move the window.
// Where the processor has AVX2, eight positions are tested at a time.
#include "sender/match.h"

// On x86, Windows included (its build assembles aligned vector moves as
// unaligned ones; see CMakeLists.txt).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VECTOR_SCAN 1
#else
#define VECTOR_SCAN 0
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/util.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"
#include "sender/sent_digest.h"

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

// Kept for the run: TAG_TABLE_SIZE entries once first used.
std::vector<int32_t> tag_table;
// Per file: the chunks ordered by tag.
std::vector<tag_entry> tag_entries;
// Per file: each chunk's weak sum selects one 32-bit word of the filter and
// sets three bits in it; a position whose weak sum finds all three of its
// bits set may have a chunk.
std::vector<uint32_t> weak_filter;
int weak_filter_shift = 32;  // 32 - log2(words in the filter)
// Per file: one bit per tag that has entries.
uint32_t used_tags[TAG_TABLE_SIZE / 32];

// Filter words per chunk (rounded up to a power of two), and the bounds:
// with three bits in a word per chunk few positions pass at random, and
// 2^19 words (2 MiB) serve sets of half a million chunks.
constexpr int64_t FILTER_WORDS_PER_CHUNK = 1;
constexpr int MIN_FILTER_LOG2 = 8;
constexpr int MAX_FILTER_LOG2 = 19;

constexpr uint32_t FILTER_WORD_MUL = 0x9E3779B1u;
constexpr uint32_t FILTER_BITS_MUL = 0x85EBCA77u;
inline uint32_t filter_word(uint32_t weak) {
    return (weak * FILTER_WORD_MUL) >> weak_filter_shift;
}
inline uint32_t filter_mask(uint32_t weak) {
    const uint32_t b = weak * FILTER_BITS_MUL;
    return (uint32_t{1} << (b >> 27)) | (uint32_t{1} << ((b >> 22) & 31)) |
           (uint32_t{1} << ((b >> 17) & 31));
}
inline bool filter_passes(const uint32_t* filter, uint32_t weak) {
    const uint32_t mask = filter_mask(weak);
    return (filter[filter_word(weak)] & mask) == mask;
}

inline bool bit_set(const uint32_t* bits, uint32_t i) {
    return (bits[i >> 5] >> (i & 31)) & 1;
}
inline void set_bit(uint32_t* bits, uint32_t i) {
    bits[i >> 5] |= uint32_t{1} << (i & 31);
}

void free_search_index() {
    tag_entries = std::vector<tag_entry>();
    weak_filter = std::vector<uint32_t>();
}

// Leading strong-checksum bytes to compare, kept within the stored 16.
int compared_sum_bytes() {
    return match_state.sum_bytes;
}

// Per file: strong sums of the blocks expected next, computed together.
constexpr int PREDICTED_BLOCKS = 8;
struct predicted_block {
    int64_t offset;
    int32_t len;
    char strong[SUM_LENGTH];
};
predicted_block predicted[PREDICTED_BLOCKS];
int predicted_count = 0;
int predicted_next = 0;  // entries before it lie behind the search
// Off under DORVA_SMALL_BUFFERS=1, the configuration tests compare with.
bool predict_blocks = true;

// Matched blocks cost a few bytes of stream each, so a file that matches
// throughout would sit in the output buffer until its end, and the peer,
// which rebuilds the file from the references, would start only when the
// search is over. Pending output is sent whenever the search has moved on
// this far since it was last sent; the bytes on the wire stay the same.
constexpr int64_t OUTPUT_FLUSH_SPAN = 4 << 20;
int64_t flushed_through = 0;  // last_match when output was last sent

// The most file window the search asks for.
constexpr int64_t MAX_MATCH_WINDOW = 4 << 20;

// The strong sum of the len bytes at offset if it was computed ahead, else null.
const char* predicted_sum(int64_t offset, int32_t len) {
    while (predicted_next < predicted_count && predicted[predicted_next].offset < offset)
        ++predicted_next;
    if (predicted_next < predicted_count && predicted[predicted_next].offset == offset &&
        predicted[predicted_next].len == len)
        return predicted[predicted_next].strong;
    return nullptr;
}

// Computes the strong sums of the block at the start of held (for chunk
// first) and of the blocks after it that the next chunks would cover, as
// far as their weak sums agree and held (what the window holds from there
// on) has them. Returns the first one's.
const char* predict_sums(const sum_set* set, std::span<const char> held, int64_t offset,
                         int32_t first) {
    const char* const data = held.data();
    const auto avail = static_cast<int64_t>(held.size());
    const char* ptr[PREDICTED_BLOCKS];
    int32_t lens[PREDICTED_BLOCKS];
    int k = 0;
    int64_t at = 0;
    for (int32_t c = first; k < PREDICTED_BLOCKS && c < set->count; ++c) {
        const chunk& ch = set->chunks[c];
        if (at + ch.len > avail) break;
        if (k > 0 && rolling_checksum({data + at, static_cast<size_t>(ch.len)}) != ch.sum1) break;
        ptr[k] = data + at;
        lens[k] = ch.len;
        predicted[k].offset = offset + at;
        predicted[k].len = ch.len;
        ++k;
        at += ch.len;
    }
    char sums[PREDICTED_BLOCKS * SUM_LENGTH];
    get_checksum2_many(ptr, lens, k, match_state.seed, sums);
    for (int j = 0; j < k; ++j) std::memcpy(predicted[j].strong, sums + j * SUM_LENGTH, SUM_LENGTH);
    predicted_count = k;
    predicted_next = 0;
    return predicted[0].strong;
}

// The per-file index: the filter and the tag entries of the set.
void build_search_index(const sum_set* set) {
    std::fill(std::begin(used_tags), std::end(used_tags), 0);
    const int32_t count = set->count;
    int filter_log2 = MIN_FILTER_LOG2;
    while (filter_log2 < MAX_FILTER_LOG2 &&
           (int64_t{1} << filter_log2) < FILTER_WORDS_PER_CHUNK * count)
        ++filter_log2;
    weak_filter_shift = 32 - filter_log2;
    weak_filter.assign(size_t{1} << filter_log2, 0);
    if (count <= 0) {
        tag_entries.clear();
        std::fill(tag_table.begin(), tag_table.end(), -1);
        return;
    }
    tag_entries.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t sum1 = set->chunks[i].sum1;
        weak_filter[filter_word(sum1)] |= filter_mask(sum1);
        const uint16_t tag = checksum_tag(sum1);
        set_bit(used_tags, tag);
    }

    // Counting sort: the table first holds counts, then the end of each
    // tag's run; placing the chunks from the last one down leaves it holding
    // each run's start with the chunks in index order inside the run.
    std::fill(tag_table.begin(), tag_table.end(), 0);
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

}  // namespace

void build_hash_table(const sum_set* set) {
    try {
        tag_table.resize(TAG_TABLE_SIZE);
        build_search_index(set);
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("build_hash_table");
    }
}

namespace {

// Looks for a chunk equal to the first len bytes of held (weak sum weak,
// tag t), which are what the window holds from there on (at least len).
// Returns the chunk index or -1.
// exact_counts: false alarms and the trace must be as the walk makes them.
int32_t find_block(const sum_set* set, std::span<const char> held, int64_t offset, int32_t len,
                   uint32_t weak, uint16_t t, int32_t last_i, bool exact_counts) {
    const char* const data = held.data();
    const int cmp = compared_sum_bytes();
    char strong[SUM_LENGTH];
    bool have_strong = false;
    // When the counters cannot be seen, try the block after the previous
    // match first: whenever it passes, the walk below would end with it too
    // (through the preference), so only the walk's false-alarm count and
    // trace are skipped, and an unchanged file costs no tag lookup per block.
    // In an unchanged run the blocks after it are next, so their strong sums
    // are computed with its own, several at a time.
    if (!exact_counts && last_i >= 0 && last_i + 1 < set->count) {
        const chunk& nc = set->chunks[last_i + 1];
        if (nc.sum1 == weak && nc.len == len) {
            const char* known = predicted_sum(offset, len);
            if (!known && predict_blocks) known = predict_sums(set, held, offset, last_i + 1);
            if (known)
                std::memcpy(strong, known, SUM_LENGTH);
            else
                get_checksum2({data, static_cast<size_t>(len)}, match_state.seed, strong);
            have_strong = true;
            if (std::memcmp(strong, nc.strong_sum, static_cast<size_t>(cmp)) == 0)
                return last_i + 1;
        }
    }
    for (int32_t pos = tag_table[t]; pos >= 0 && pos < set->count && tag_entries[pos].tag == t;
         ++pos) {
        if (tag_entries[pos].sum1 != weak) continue;
        int32_t i = tag_entries[pos].chunk_index;
        const chunk& c = set->chunks[i];
        if (c.len != len) continue;
        if (settings.verbose >= 4)
            msg_printf(MSG_INFO, "potential match at %.0f target=%d %d sum=%08x\n",
                       static_cast<double>(offset), pos, i, weak);
        if (!have_strong) {
            const char* known = predicted_sum(offset, len);
            if (known)
                std::memcpy(strong, known, SUM_LENGTH);
            else
                get_checksum2({data, static_cast<size_t>(len)}, match_state.seed, strong);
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

// The rolling sums and the tag-hit count handed between the fast and slow
// paths of the search.
struct search_position {
    uint32_t s1;
    uint32_t s2;
    int32_t tag_hits;
};

// The common case of the search, kept small so that it runs in registers:
// examines the positions from data (offset first) on while fewer than limit
// have been done, stopping before the first one whose weak sum passes the
// filter. The window is k bytes long and the byte at k past each position
// exists. Returns the number of positions passed. Tag hits are only ever
// shown in the trace, so they are counted only when it can show them.
template <bool count_tags>
int64_t scan_positions(const char* data, int64_t limit, uint32_t k, search_position& pos) {
    const auto* p = reinterpret_cast<const signed char*>(data);
    const uint32_t* const filter = weak_filter.data();
    uint32_t s1 = pos.s1, s2 = pos.s2;
    int32_t hits = pos.tag_hits;
    int64_t done = 0;
    for (; done < limit; ++done) {
        const uint32_t weak = (s1 & 0xFFFF) | (s2 << 16);
        if (__builtin_expect(filter_passes(filter, weak), 0)) break;
        if constexpr (count_tags)
            hits += static_cast<int32_t>(bit_set(used_tags, (s1 + s2) & 0xFFFF));
        const int32_t out = p[done];
        const int32_t in = p[done + k];
        s1 += static_cast<uint32_t>(in - out);
        s2 += s1 - k * static_cast<uint32_t>(out);
    }
    pos.s1 = s1;
    pos.s2 = s2;
    pos.tag_hits = hits;
    return done;
}

#if VECTOR_SCAN
// scan_positions<false> eight positions at a time. With d = in - out per
// position and f = (inclusive prefix of d) - k * out, the sums at lane j of
// a group that starts with sums s1, s2 are
//   s1 + (exclusive prefix of d)[j]   and   s2 + j * s1 + (exclusive prefix of f)[j],
// and the next group starts from s1 + (sum of d) and s2 + 8 * s1 + (sum of f).
// The prefixes depend on the data alone, so the only work carried from one
// group to the next is a few additions, and the filter lookups of several
// groups are in flight at once. At a hit the sums of the first hit lane are
// handed back and the caller goes on from there, as after the scalar loop.
// Inclusive prefix sum over the eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i prefix(__m256i x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    const __m256i low_total = _mm256_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    return _mm256_add_epi32(x, _mm256_permute2x128_si256(low_total, low_total, 0x08));
}

__attribute__((target("avx2"), always_inline)) inline __m256i last_lane(__m256i x) {
    return _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(7));
}

__attribute__((target("avx2"))) int64_t scan_positions_avx2(const char* data, int64_t limit,
                                                            uint32_t k, search_position& pos) {
    const auto* filter = reinterpret_cast<const int*>(weak_filter.data());
    const __m128i shift = _mm_cvtsi32_si128(weak_filter_shift);
    const __m256i kv = _mm256_set1_epi32(static_cast<int>(k));
    const __m256i word_mul = _mm256_set1_epi32(static_cast<int>(FILTER_WORD_MUL));
    const __m256i bits_mul = _mm256_set1_epi32(static_cast<int>(FILTER_BITS_MUL));
    const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i low5 = _mm256_set1_epi32(31);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i s1 = _mm256_set1_epi32(static_cast<int>(pos.s1));  // in every lane
    __m256i s2 = _mm256_set1_epi32(static_cast<int>(pos.s2));
    int64_t done = 0;
    while (done + 8 <= limit) {
        const char* p = data + done;
        const __m256i out =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const __m256i in =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)));
        const __m256i d = _mm256_sub_epi32(in, out);
        const __m256i d_sum = prefix(d);
        const __m256i f = _mm256_sub_epi32(d_sum, _mm256_mullo_epi32(kv, out));
        const __m256i f_sum = prefix(f);
        const __m256i s1v = _mm256_add_epi32(s1, _mm256_sub_epi32(d_sum, d));
        const __m256i s2v = _mm256_add_epi32(
            _mm256_add_epi32(s2, _mm256_mullo_epi32(lane_index, s1)), _mm256_sub_epi32(f_sum, f));
        const __m256i weak =
            _mm256_or_si256(_mm256_and_si256(s1v, low16), _mm256_slli_epi32(s2v, 16));
        const __m256i index = _mm256_srl_epi32(_mm256_mullo_epi32(weak, word_mul), shift);
        const __m256i b = _mm256_mullo_epi32(weak, bits_mul);
        const __m256i mask = _mm256_or_si256(
            _mm256_or_si256(
                _mm256_sllv_epi32(one, _mm256_srli_epi32(b, 27)),
                _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(b, 22), low5))),
            _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(b, 17), low5)));
        const __m256i words = _mm256_i32gather_epi32(filter, index, 4);
        const int hit_lanes = _mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(words, mask), mask)));
        if (__builtin_expect(hit_lanes != 0, 0)) {
            alignas(32) uint32_t lanes1[8], lanes2[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes1), s1v);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes2), s2v);
            const int lane = __builtin_ctz(static_cast<unsigned>(hit_lanes));
            pos.s1 = lanes1[lane];
            pos.s2 = lanes2[lane];
            return done + lane;
        }
        s2 = _mm256_add_epi32(_mm256_add_epi32(s2, _mm256_slli_epi32(s1, 3)), last_lane(f_sum));
        s1 = _mm256_add_epi32(s1, last_lane(d_sum));
        done += 8;
    }
    pos.s1 = static_cast<uint32_t>(_mm256_cvtsi256_si32(s1));
    pos.s2 = static_cast<uint32_t>(_mm256_cvtsi256_si32(s2));
    return done + scan_positions<false>(data + done, limit - done, k, pos);
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

bool match_vector_scan = true;

void hash_search(stream& io, const sum_set* set, file_window* window, int64_t len) {
    const int64_t n = set->n;
    const bool trace_offsets = settings.verbose >= 5;
    const bool count_tags = settings.verbose >= 2;
#if VECTOR_SCAN
    const bool use_vector = match_vector_scan && cpu_has_avx2();
#endif
    if (settings.verbose >= 3)
        msg_printf(MSG_INFO, "hash search b=%ld len=%.0f\n", static_cast<long>(n),
                   static_cast<double>(len));

    int64_t k = std::min(n, len);
    rolling_sum sum;
    sum.start({map_ptr(window, 0, k), static_cast<size_t>(k)});
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "sum=%.8x k=%d\n", sum.value(), static_cast<int>(k));

    int32_t last_i = -1;
    const int64_t end = len + 1 - set->chunks[set->count - 1].len;
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "hash search s->n=%ld len=%.0f count=%ld\n", static_cast<long>(n),
                   static_cast<double>(len), static_cast<long>(set->count));

    // Literal data is flushed early once this offset is reached.
    int64_t flush_at = match_state.last_match + n + LITERAL_PIECE;
    search_position fast{0, 0, 0};
    int64_t offset = 0;
    bool restart = false;  // the checksum must be computed afresh at offset
    do {
        const int64_t base_offset = offset;
        const int64_t span = std::min(len - offset, k + 1 + SEARCH_STRIDE);
        const char* base = map_ptr(window, offset, span);  // base[0] is the byte at base_offset
        if (restart) {
            sum.start({base, static_cast<size_t>(k)});
            restart = false;
        }
        const int64_t stop = std::min(end, base_offset + SEARCH_STRIDE);
        for (;;) {
            // Positions before the flush point whose window is full and has a
            // byte after it need no test but the filter.
            if (!trace_offsets) {
                // Within the last LITERAL_PIECE positions no flush is due.
                const int64_t flush_point =
                    flush_at < end - LITERAL_PIECE ? flush_at : std::numeric_limits<int64_t>::max();
                const int64_t limit = std::min({stop, flush_point, len - k}) - offset;
                if (limit > 0) {
                    fast.s1 = sum.s1;
                    fast.s2 = sum.s2;
                    const char* data = base + (offset - base_offset);
                    const auto window_len = static_cast<uint32_t>(k);
                    int64_t done;
                    if (count_tags) done = scan_positions<true>(data, limit, window_len, fast);
#if VECTOR_SCAN
                    else if (use_vector)
                        done = scan_positions_avx2(data, limit, window_len, fast);
#endif
                    else
                        done = scan_positions<false>(data, limit, window_len, fast);
                    sum.s1 = fast.s1;
                    sum.s2 = fast.s2;
                    offset += done;
                    if (offset >= stop) break;
                }
            }
            // One position the slow way: a filter hit, the flush point, the
            // end of the file, or tracing.
            const uint32_t weak = sum.value();
            const uint16_t t = sum.tag();
            if (count_tags) fast.tag_hits += tag_table[t] >= 0;
            if (trace_offsets)
                msg_printf(MSG_INFO, "offset=%.0f sum=%08x\n", static_cast<double>(offset), weak);
            if (filter_passes(weak_filter.data(), weak)) {
                const int64_t avail = window->window_start + window->window_len - offset;
                const int32_t i =
                    find_block(set, {base + (offset - base_offset), static_cast<size_t>(avail)},
                               offset, static_cast<int32_t>(k), weak, t, last_i, count_tags);
                if (i >= 0) {
                    last_i = i;
                    flush_match(io, set, window, offset, i);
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
                flush_match(io, set, window, offset - n, TOKEN_LITERAL);
                flush_at = match_state.last_match + n + LITERAL_PIECE;
                ++offset;
                break;
            }
            if (++offset >= stop) break;
        }
    } while (offset < end);
    match_state.tag_hits += fast.tag_hits;

    flush_match(io, set, window, len, TOKEN_END);
}

void flush_match(stream& io, const sum_set* set, file_window* window, int64_t offset,
                 int32_t token) {
    int64_t m = offset - match_state.last_match;
    const int32_t block_len = token >= 0 ? set->chunks[token].len : 0;
    if (token >= 0 && settings.verbose >= 3)
        msg_printf(MSG_INFO, "match at %.0f last_match=%.0f j=%d len=%d n=%.0f\n",
                   static_cast<double>(offset), static_cast<double>(match_state.last_match), token,
                   block_len, static_cast<double>(m));

    io.tokens->write_token(io, token, window, match_state.last_match, m, block_len);
    match_state.literal_count += m;
    if (token >= 0) {
        transfer_stats.matched_bytes += block_len;
        m += block_len;
    }
    for (int64_t pos = match_state.last_match; m > 0;) {
        const int64_t piece = std::min(m, LITERAL_PIECE);
        sent_digest_add({map_ptr(window, pos, piece), static_cast<size_t>(piece)});
        pos += piece;
        m -= piece;
    }
    match_state.last_match = offset + block_len;
    if (match_state.last_match - flushed_through >= OUTPUT_FLUSH_SPAN && token != TOKEN_END) {
        io.flush_output();
        flushed_through = match_state.last_match;
    }

    if (window) {
        progress_update(match_state.last_match, match_state.file_length);
        if (token == TOKEN_END) progress_finish(match_state.file_length);
    }
}

int64_t match_window_size(const sum_set& set) {
    // The window starts up to WINDOW_LEAD + WINDOW_ALIGN before the offset
    // it was placed for, the search moves up to SEARCH_STRIDE on in it, and
    // the blocks after a match should fit after that.
    if (set.count <= 0 || set.n <= 0 || small_buffers_selected()) return WINDOW_READ_SIZE;
    const int64_t wanted =
        WINDOW_LEAD + WINDOW_ALIGN + SEARCH_STRIDE + int64_t{PREDICTED_BLOCKS + 1} * set.n;
    // A peer's block length may be anything: the window stays bounded.
    return std::clamp<int64_t>(wanted, WINDOW_READ_SIZE, MAX_MATCH_WINDOW);
}

void match_sums(stream& io, const sum_set* set, file_window* window, int64_t len) {
    match_state = match_file_state{};
    match_state.file_length = len;
    match_state.seed = io.sum_seed;
    match_state.sum_bytes = std::clamp<int>(io.block_sum_length, 0, STRONG_SUM_BYTES);
    flushed_through = 0;
    predicted_count = 0;
    predicted_next = 0;
    predict_blocks = !small_buffers_selected();
    sent_digest_begin(io.sum_seed);

    if (len > 0 && set->count > 0) {
        build_hash_table(set);
        if (settings.verbose >= 3) msg_printf(MSG_INFO, "built hash table\n");
        hash_search(io, set, window, len);
        if (settings.verbose >= 3) msg_printf(MSG_INFO, "done hash search\n");
    } else {
        // All literal: the last piece, sent with the end token, holds the
        // final min(len, LITERAL_PIECE) bytes.
        for (int64_t j = 0; j < len - LITERAL_PIECE; j += LITERAL_PIECE)
            flush_match(io, set, window, j + std::min(LITERAL_PIECE, len - LITERAL_PIECE - j),
                        TOKEN_LITERAL);
        flush_match(io, set, window, len, TOKEN_END);
    }

    char file_sum[SUM_LENGTH];
    sent_digest_finish(file_sum);
    // Zeros stood in for bytes the file no longer had, so what went out is
    // not the file: the checksum must not vouch for it. The peer then drops
    // the copy and asks for the file again.
    if (window && window->zero_filled > 0) file_sum[0] ^= 0xFF;
    if (io.peer_protocol >= 14) {
        if (settings.verbose >= 3) msg_printf(MSG_INFO, "sending file_sum\n");
        io.write_bytes(file_sum);
    }

    free_search_index();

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
