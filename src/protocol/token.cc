// The token writer.
//
// Plain streams are integers and raw bytes. Compressed streams run one raw
// deflate stream per file: literal data goes through deflate in pieces taken
// straight from the file window and leaves in frames of at most 16383 bytes;
// block references become one-byte relative codes (or five-byte absolute
// ones) with runs of consecutive blocks folded into one code, written when
// the run ends. Every flush is a sync flush whose closing 00 00 FF FF is held
// back: the receiver supplies those four bytes itself when a non-data flag
// follows, so they are never sent. Matched blocks go into the compressor's
// history through the insert-only flush, mirroring the stored blocks the
// receiver feeds its inflate, so later literal data can refer back to them.
//
// Consecutive matched blocks are contiguous in the local file, so their
// insertion waits until literal data follows and then covers only the last
// 32 KiB of them: a back-reference reaches no further, and the receiver's
// window holds the same last 32 KiB. A file that mostly matches thus costs
// no hash insertion for bytes that would slide out of the window unused.
//
// Long literal runs (a new file, a file rewritten throughout) would keep one
// core busy at deflate's speed, well below a fast link. A run's first
// COMPRESS_PIECE bytes go through the file's compressor as above; when the
// run grows past them, that compressor ends with a sync flush whose four
// closing bytes are sent this time, and the rest of the run is cut into
// pieces of COMPRESS_PIECE bytes, counted from the start of the run. Each
// piece is copied out of the window and compressed by a helper thread on a
// compressor of its own, primed (deflateSetDictionary) with the 32 KiB
// before it, which is exactly what the receiver's inflate window holds when
// it gets there, and ended with a sync flush. Every piece thus ends on a
// byte boundary with an empty stored block, and the pieces in order form
// one valid raw deflate stream with the file's compressor output before
// them; the receiver needs nothing new. The last piece's closing four bytes
// are held back as after any flush, and the run's last 32 KiB go into the
// file's compressor through the insert-only flush, so that later data of
// the file refers back into them as before. The piece boundaries depend
// only on the data, and each piece's output only on its bytes, its 32 KiB
// of history and the level: the bytes sent are the same for any number of
// threads and any buffer sizes. Pieces are written in order; a fixed number
// (twice the threads) are in flight at once, which bounds the memory.
#include "protocol/token.h"

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_pool.h"
#include "base/util.h"
#include "base/wildmatch.h"
#include "protocol/deflate_insert.h"
#include "protocol/fileio.h"
#include "protocol/io.h"

namespace {

// Bytes at the end of a sync flush that stay behind.
constexpr int HELD_BACK = 4;
// The deflate window: the most history a back-reference can reach.
constexpr int64_t HISTORY_SIZE = 32768;

// ---- Pieces of long literal runs -------------------------------------------

// A piece's compressor result besides zlib's codes.
constexpr int PIECE_INIT_FAILED = -100;

// One piece: its 32 KiB of history, its bytes, and its compressed form.
// The main thread fills in, dict_len, len and level before handing the piece
// over and reads out and result once done is set; the worker owns the piece
// in between. done is guarded by the queue's lock when helpers compress.
struct piece_job {
    std::unique_ptr<char[]> in;  // HISTORY_SIZE bytes of room, then COMPRESS_PIECE
    int64_t dict_len = 0;
    int64_t len = 0;
    int level = Z_DEFAULT_COMPRESSION;
    std::vector<char> out;
    int result = Z_OK;
    bool done = false;
};

// A compressor for pieces; one per worker thread, one for the main thread.
struct piece_compressor {
    z_stream zs{};
    bool ready = false;
    int level = 0;
};

void compress_piece(piece_compressor& c, piece_job& j) {
    j.result = Z_OK;
    if (c.ready && c.level != j.level) {
        deflateEnd(&c.zs);
        c.ready = false;
    }
    if (!c.ready) {
        std::memset(&c.zs, 0, sizeof c.zs);
        if (deflateInit2(&c.zs, j.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            j.result = PIECE_INIT_FAILED;
            return;
        }
        c.ready = true;
        c.level = j.level;
    } else if (deflateReset(&c.zs) != Z_OK) {
        j.result = PIECE_INIT_FAILED;
        return;
    }
    Bytef* in = reinterpret_cast<Bytef*>(j.in.get());
    if (j.dict_len > 0 && deflateSetDictionary(&c.zs, in, static_cast<uInt>(j.dict_len)) != Z_OK) {
        j.result = PIECE_INIT_FAILED;
        return;
    }
    c.zs.next_in = in + j.dict_len;
    c.zs.avail_in = static_cast<uInt>(j.len);
    size_t used = 0;
    try {
        j.out.resize(deflateBound(&c.zs, static_cast<uLong>(j.len)) + 64);
        for (;;) {
            c.zs.next_out = reinterpret_cast<Bytef*>(j.out.data() + used);
            c.zs.avail_out = static_cast<uInt>(j.out.size() - used);
            int r = deflate(&c.zs, Z_SYNC_FLUSH);
            used = j.out.size() - c.zs.avail_out;
            if (r == Z_BUF_ERROR && c.zs.avail_in == 0) break;  // flushed already
            if (r != Z_OK) {
                j.result = r;
                return;
            }
            if (c.zs.avail_out != 0) break;
            j.out.resize(j.out.size() * 2);
        }
    } catch (const std::bad_alloc&) {
        j.result = Z_MEM_ERROR;
        return;
    }
    j.out.resize(used);
}

// The helpers' side of the pieces: the queue of pieces to compress and the
// stop mark. queue, stop and every queued job's done are guarded by lock.
struct compress_queue {
    std::mutex lock;
    std::condition_variable work_ready;  // helpers wait for a queued piece or the stop
    std::condition_variable job_done;    // the main thread waits for its oldest piece
    std::deque<piece_job*> queue;
    bool stop = false;
};

// One helper's loop: a compressor of its own, the pieces in queue order,
// until the stop.
void compress_loop(compress_queue& q) {
    piece_compressor c;
    std::unique_lock<std::mutex> guard(q.lock);
    for (;;) {
        q.work_ready.wait(guard, [&q] { return q.stop || !q.queue.empty(); });
        if (q.stop) break;
        piece_job* j = q.queue.front();
        q.queue.pop_front();
        guard.unlock();
        compress_piece(c, *j);
        guard.lock();
        j->done = true;
        q.job_done.notify_all();
    }
    guard.unlock();
    if (c.ready) deflateEnd(&c.zs);
}

// The helpers: one compress_loop per worker of a pool made for them. The
// destructor stops the loops and joins the workers before the queue goes;
// a helper busy with a piece finishes it first, so the owner must keep the
// pieces it queued (in_flight below) until then.
class compress_helpers {
  public:
    compress_queue queue;

    explicit compress_helpers(unsigned threads) {
        // The pool's workers leave the interrupt signals to the main thread.
        pool_ = std::make_unique<thread_pool>(threads);
        for (unsigned i = 0; i < pool_->size(); ++i)
            if (pool_->post([this] { compress_loop(queue); })) ++loops_;
    }
    ~compress_helpers() {
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            queue.stop = true;
        }
        queue.work_ready.notify_all();
        pool_.reset();
    }
    compress_helpers(const compress_helpers&) = delete;
    compress_helpers& operator=(const compress_helpers&) = delete;

    // The loops that run.
    unsigned loops() const { return loops_; }

  private:
    std::unique_ptr<thread_pool> pool_;
    unsigned loops_ = 0;
};

// The writing thread's side: the run in progress and the pieces in flight.
// The helpers are the last member, so that they are stopped and joined
// before the pieces they may still be compressing are freed.
struct parallel_state {
    piece_compressor own;  // the main thread's, when it compresses itself
    std::deque<std::unique_ptr<piece_job>> in_flight;  // in run order
    std::vector<std::unique_ptr<piece_job>> spare;
    std::unique_ptr<piece_job> filling;  // the piece being filled
    std::unique_ptr<char[]> first_tail;  // last HISTORY_SIZE bytes of the first piece
    std::vector<char> scratch;
    bool pooled = false;  // pieces of this run go to the helpers
    int max_in_flight = 1;
    int frame_fill = 0;  // data bytes waiting in frame_area
#ifndef _WIN32
    pid_t owner = 0;
#endif
    std::unique_ptr<compress_helpers> helpers;  // made when a run first asks for them

    parallel_state() = default;
    ~parallel_state() {
        helpers.reset();
        if (own.ready) deflateEnd(&own.zs);
    }
    parallel_state(const parallel_state&) = delete;
    parallel_state& operator=(const parallel_state&) = delete;
};

// The thread count in force: setting, else DORVA_COMPRESS_THREADS, else
// min(MAX_COMPRESS_THREADS, cores).
int compress_threads(int setting) {
    int n = setting;
    if (n <= 0) {
        const char* env = std::getenv("DORVA_COMPRESS_THREADS");
        char* end = nullptr;
        long v = env && *env ? std::strtol(env, &end, 10) : 0;
        if (env && *env && end && !*end && v >= 1 && v <= 64) {
            n = static_cast<int>(v);
        } else {
            unsigned cores = std::thread::hardware_concurrency();
            n = cores == 0 ? 1 : static_cast<int>(cores);
            if (n > MAX_COMPRESS_THREADS) n = MAX_COMPRESS_THREADS;
        }
    }
    return n;
}

void fail_piece(int result) {
    if (result == Z_MEM_ERROR) fail_out_of_memory("send_deflated_token");
    if (result == PIECE_INIT_FAILED)
        msg_printf(MSG_ERROR, "compression init failed\n");
    else
        msg_printf(MSG_ERROR, "deflate returned %d\n", result);
    fatal(EXIT_STREAM_DATA, "token", __LINE__);
}

}  // namespace

// Everything one writer keeps: the file's compressor and its run state,
// the don't-compress list, and the helpers of long literal runs.
struct token_writer::impl {
    bool compress = false;
    // Blank-separated name patterns stored, not compressed; none when empty.
    std::string dont_compress;
    // Deflate level of the next file: -1 (library default) or 0 (stored).
    int compression_level = Z_DEFAULT_COMPRESSION;
    int compress_threads_setting = 0;

    // One file is sent at a time.
    int32_t last_token = TOKEN_END;
    int32_t run_start = 0;
    int32_t last_run_end = 0;
    bool flush_pending = false;

    z_stream tx_stream{};
    bool tx_stream_ready = false;
    // Two bytes of frame header, then the frame data.
    std::unique_ptr<char[]> frame_area;

    // Matched bytes [insert_start, insert_end) of insert_window not yet in the
    // compressor's history.
    file_window* insert_window = nullptr;
    int64_t insert_start = 0;
    int64_t insert_end = 0;

    // The helpers' record: made on the first long run.
    std::unique_ptr<parallel_state> parallel;
    // Literal bytes of the current run so far, and whether it runs in pieces.
    int64_t run_literal = 0;
    bool run_in_pieces = false;

    ~impl();

    // Writes the code of the pending run in one piece: 1 or 3 bytes relative to
    // the previous run's end, else 5 or 7 bytes with the absolute index.
    void write_run(stream& out) {
        int32_t r = run_start - last_run_end;
        int32_t c = last_token - run_start;
        char code[7];
        int len = 0;
        if (r >= 0 && r <= 63) {
            code[len++] = static_cast<char>((c == 0 ? TOKEN_REL : TOKENRUN_REL) + r);
        } else {
            code[len++] = static_cast<char>(c == 0 ? TOKEN_ABS : TOKENRUN_ABS);
            for (int i = 0; i < 4; ++i)
                code[len++] =
                    static_cast<char>((static_cast<uint32_t>(run_start) >> (8 * i)) & 0xFF);
        }
        if (c > 0) {
            code[len++] = static_cast<char>(c & 0xFF);
            code[len++] = static_cast<char>(c >> 8);
        }
        out.write_bytes({code, static_cast<size_t>(len)});
    }

    // Creates the compressor on first use, resets it for every later file, and
    // puts the file's level in force either way.
    void start_compressed_file() {
        if (!tx_stream_ready) {
            std::memset(&tx_stream, 0, sizeof tx_stream);
            if (deflateInit2_(&tx_stream, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY,
                              "1.1.4", static_cast<int>(sizeof(z_stream))) != Z_OK) {
                msg_printf(MSG_ERROR, "compression init failed\n");
                fatal(EXIT_STREAM_DATA, "token", __LINE__);
            }
            tx_stream_ready = true;
            try {
                frame_area = std::make_unique<char[]>(2 + MAX_FRAME_DATA);
            } catch (const std::bad_alloc&) {
                fail_out_of_memory("send_deflated_token");
            }
        } else if (deflateReset(&tx_stream) != Z_OK ||
                   deflateParams(&tx_stream, compression_level, Z_DEFAULT_STRATEGY) != Z_OK) {
            msg_printf(MSG_ERROR, "compression init failed\n");
            fatal(EXIT_STREAM_DATA, "token", __LINE__);
        }
    }

    // Puts the last 32 KiB of the pending matched bytes into the compressor's
    // history; nothing is sent.
    void insert_pending_blocks() {
        file_window* w = insert_window;
        int64_t start =
            insert_end - insert_start > HISTORY_SIZE ? insert_end - HISTORY_SIZE : insert_start;
        int64_t len = insert_end - start;
        insert_window = nullptr;
        insert_start = insert_end = 0;
        if (!w || len <= 0) return;
        tx_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(map_ptr(w, start, len)));
        tx_stream.avail_in = static_cast<uInt>(len);
        tx_stream.next_out = reinterpret_cast<Bytef*>(frame_area.get() + 2);
        tx_stream.avail_out = MAX_FRAME_DATA;
        int result = deflate_with_insert(&tx_stream, Z_INSERT_ONLY);
        if (result != Z_OK || tx_stream.avail_in != 0) {
            msg_printf(MSG_ERROR, "deflate on token returned %d (%d bytes left)\n", result,
                       static_cast<int>(tx_stream.avail_in));
            fatal(EXIT_STREAM_DATA, "token", __LINE__);
        }
    }

    // Notes a matched block for the history. A block that does not continue the
    // pending range sends that range into the history first.
    void note_block(file_window* w, int64_t offset, int32_t block_length) {
        int64_t len = block_length;
        if (w && len > w->file_size - offset) len = w->file_size - offset;
        if (!w || len <= 0) return;
        if (insert_window && (insert_window != w || insert_end != offset)) insert_pending_blocks();
        if (!insert_window) {
            insert_window = w;
            insert_start = offset;
        }
        insert_end = offset + len;
    }

    // Compresses the literal range and writes its frames; flushes (sync) unless
    // the token is TOKEN_LITERAL.
    void send_literal(stream& out, int32_t token, file_window* w, int64_t offset, int64_t n) {
        insert_pending_blocks();
        char* const data = frame_area.get() + 2;
        int flush = Z_NO_FLUSH;
        tx_stream.avail_in = 0;
        tx_stream.avail_out = 0;
        do {
            if (tx_stream.avail_in == 0 && n > 0) {
                int64_t piece = n < TOKEN_PIECE ? n : TOKEN_PIECE;
                tx_stream.next_in =
                    reinterpret_cast<Bytef*>(const_cast<char*>(map_ptr(w, offset, piece)));
                tx_stream.avail_in = static_cast<uInt>(piece);
                offset += piece;
                n -= piece;
            }
            if (tx_stream.avail_out == 0) {
                if (flush == Z_SYNC_FLUSH) {
                    // The previous frame kept its last bytes back; they lead this one.
                    std::memmove(data, data + MAX_FRAME_DATA - HELD_BACK, HELD_BACK);
                    tx_stream.next_out = reinterpret_cast<Bytef*>(data + HELD_BACK);
                    tx_stream.avail_out = MAX_FRAME_DATA - HELD_BACK;
                } else {
                    tx_stream.next_out = reinterpret_cast<Bytef*>(data);
                    tx_stream.avail_out = MAX_FRAME_DATA;
                }
            }
            if (n == 0 && token != TOKEN_LITERAL) flush = Z_SYNC_FLUSH;
            int result = deflate(&tx_stream, flush);
            if (result != Z_OK) {
                msg_printf(MSG_ERROR, "deflate returned %d\n", result);
                fatal(EXIT_STREAM_DATA, "token", __LINE__);
            }
            if (n == 0 || tx_stream.avail_out == 0) {
                int count = MAX_FRAME_DATA - static_cast<int>(tx_stream.avail_out);
                if (flush == Z_SYNC_FLUSH) count -= HELD_BACK;
                if (count > 0) {
                    frame_area[0] = static_cast<char>(DEFLATED_DATA + (count >> 8));
                    frame_area[1] = static_cast<char>(count & 0xFF);
                    out.write_bytes({frame_area.get(), static_cast<size_t>(count + 2)});
                }
            }
        } while (n > 0 || tx_stream.avail_out == 0);
        flush_pending = token == TOKEN_LITERAL;
    }

    parallel_state* the_parallel_state() {
#ifndef _WIN32
        // A forked child has none of its parent's helper threads: the record
        // stays unfreed there, since dropping it would join threads that
        // this process does not have.
        if (parallel && parallel->owner != getpid()) static_cast<void>(parallel.release());
#endif
        if (!parallel) {
            try {
                parallel = std::make_unique<parallel_state>();
                parallel->first_tail = std::make_unique<char[]>(HISTORY_SIZE);
            } catch (const std::bad_alloc&) {
                fail_out_of_memory("send_deflated_token");
            }
#ifndef _WIN32
            parallel->owner = getpid();
#endif
        }
        return parallel.get();
    }

    // Decides who compresses the pieces of the run that starts now: the
    // helpers when two or more threads are asked for and at least one runs.
    void choose_piece_workers(parallel_state* s) {
        const int want = compress_threads(compress_threads_setting);
        s->pooled = false;
        s->max_in_flight = 1;
        if (want < 2) return;
        // No piece is in flight between runs, so helpers too few for this
        // run's count can be replaced.
        if (!s->helpers || s->helpers->loops() < static_cast<unsigned>(want)) {
            s->helpers.reset();
            try {
                s->helpers = std::make_unique<compress_helpers>(static_cast<unsigned>(want));
            } catch (const std::bad_alloc&) {
                fail_out_of_memory("send_deflated_token");
            }
        }
        if (s->helpers->loops() == 0) return;
        s->pooled = true;
        s->max_in_flight = 2 * want;
    }

    std::unique_ptr<piece_job> new_piece(parallel_state* s) {
        std::unique_ptr<piece_job> j;
        if (!s->spare.empty()) {
            j = std::move(s->spare.back());
            s->spare.pop_back();
        } else {
            try {
                j = std::make_unique<piece_job>();
                j->in = std::make_unique<char[]>(HISTORY_SIZE + COMPRESS_PIECE);
            } catch (const std::bad_alloc&) {
                fail_out_of_memory("send_deflated_token");
            }
        }
        j->dict_len = 0;
        j->len = 0;
        j->level = compression_level;
        j->done = false;
        return j;
    }

    // Adds deflate output to the frame being built, writing every full frame.
    void emit_deflated(stream& out, parallel_state* s, const char* data, size_t n) {
        char* const frame = frame_area.get() + 2;
        while (n > 0) {
            size_t take = static_cast<size_t>(MAX_FRAME_DATA - s->frame_fill);
            if (take > n) take = n;
            std::memcpy(frame + s->frame_fill, data, take);
            s->frame_fill += static_cast<int>(take);
            data += take;
            n -= take;
            if (s->frame_fill == MAX_FRAME_DATA) {
                frame_area[0] = static_cast<char>(DEFLATED_DATA + (MAX_FRAME_DATA >> 8));
                frame_area[1] = static_cast<char>(MAX_FRAME_DATA & 0xFF);
                out.write_bytes({frame_area.get(), MAX_FRAME_DATA + 2});
                s->frame_fill = 0;
            }
        }
    }

    void finish_frame(stream& out, parallel_state* s) {
        int count = s->frame_fill;
        if (count == 0) return;
        frame_area[0] = static_cast<char>(DEFLATED_DATA + (count >> 8));
        frame_area[1] = static_cast<char>(count & 0xFF);
        out.write_bytes({frame_area.get(), static_cast<size_t>(count + 2)});
        s->frame_fill = 0;
    }

    bool front_done(parallel_state* s) {
        if (!s->pooled) return true;
        std::lock_guard<std::mutex> guard(s->helpers->queue.lock);
        return s->in_flight.front()->done;
    }

    // Waits for the oldest piece and writes its output; the last piece of the
    // run keeps its closing 00 00 FF FF back and leaves the run's last 32 KiB
    // in the file's compressor.
    void write_oldest_piece(stream& out, parallel_state* s, bool last) {
        piece_job* j = s->in_flight.front().get();
        if (s->pooled) {
            std::unique_lock<std::mutex> guard(s->helpers->queue.lock);
            s->helpers->queue.job_done.wait(guard, [j] { return j->done; });
        }
        if (j->result != Z_OK) fail_piece(j->result);
        size_t n = j->out.size();
        if (last) {
            static const char sync_tail[HELD_BACK] = {0, 0, '\xFF', '\xFF'};
            if (n < HELD_BACK ||
                std::memcmp(j->out.data() + n - HELD_BACK, sync_tail, HELD_BACK) != 0)
                fail_piece(Z_STREAM_ERROR);
            n -= HELD_BACK;
        }
        emit_deflated(out, s, j->out.data(), n);
        if (last) {
            const int64_t end = j->dict_len + j->len;
            tx_stream.next_in = reinterpret_cast<Bytef*>(j->in.get() + end - HISTORY_SIZE);
            tx_stream.avail_in = static_cast<uInt>(HISTORY_SIZE);
            int result = deflate_with_insert(&tx_stream, Z_INSERT_ONLY);
            if (result != Z_OK || tx_stream.avail_in != 0) {
                msg_printf(MSG_ERROR, "deflate on token returned %d (%d bytes left)\n", result,
                           static_cast<int>(tx_stream.avail_in));
                fatal(EXIT_STREAM_DATA, "token", __LINE__);
            }
        }
        s->spare.push_back(std::move(s->in_flight.front()));
        s->in_flight.pop_front();
    }

    // Queues piece j for the helpers, or compresses it here without them.
    static void start_piece(parallel_state* s, piece_job* j) {
        if (s->pooled) {
            std::lock_guard<std::mutex> guard(s->helpers->queue.lock);
            s->helpers->queue.queue.push_back(j);
            s->helpers->queue.work_ready.notify_one();
        } else {
            compress_piece(s->own, *j);
            j->done = true;
        }
    }

    // Hands the filled piece over and starts the next one with its history.
    void submit_piece(stream& out, parallel_state* s) {
        std::unique_ptr<piece_job> next = new_piece(s);
        piece_job* j = s->filling.get();
        const int64_t end = j->dict_len + j->len;
        std::memcpy(next->in.get(), j->in.get() + end - HISTORY_SIZE, HISTORY_SIZE);
        next->dict_len = HISTORY_SIZE;
        start_piece(s, j);
        s->in_flight.push_back(std::move(s->filling));
        s->filling = std::move(next);
        while (!s->in_flight.empty() &&
               (static_cast<int>(s->in_flight.size()) >= s->max_in_flight || front_done(s)))
            write_oldest_piece(out, s, false);
    }

    // The run has grown past its first piece: ends the file's compressor output
    // with a sync flush, all of it sent, and starts the second piece.
    void start_pieces(stream& out) {
        parallel_state* s = the_parallel_state();
        choose_piece_workers(s);
        s->frame_fill = 0;
        tx_stream.avail_in = 0;
        try {
            s->scratch.resize(65536);
        } catch (const std::bad_alloc&) {
            fail_out_of_memory("send_deflated_token");
        }
        do {
            tx_stream.next_out = reinterpret_cast<Bytef*>(s->scratch.data());
            tx_stream.avail_out = static_cast<uInt>(s->scratch.size());
            int result = deflate(&tx_stream, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR) {
                msg_printf(MSG_ERROR, "deflate returned %d\n", result);
                fatal(EXIT_STREAM_DATA, "token", __LINE__);
            }
            emit_deflated(out, s, s->scratch.data(), s->scratch.size() - tx_stream.avail_out);
        } while (tx_stream.avail_out == 0);
        s->filling = new_piece(s);
        std::memcpy(s->filling->in.get(), s->first_tail.get(), HISTORY_SIZE);
        s->filling->dict_len = HISTORY_SIZE;
        run_in_pieces = true;
    }

    // Copies literal bytes of a run in pieces into the pieces, handing over
    // each full one.
    void add_to_pieces(stream& out, file_window* w, int64_t offset, int64_t n) {
        parallel_state* s = parallel.get();
        while (n > 0) {
            // A full piece goes once more bytes follow: only then is it known
            // not to be the run's last.
            if (s->filling->len == COMPRESS_PIECE) submit_piece(out, s);
            piece_job* j = s->filling.get();
            int64_t take = COMPRESS_PIECE - j->len;
            if (take > n) take = n;
            if (take > TOKEN_PIECE) take = TOKEN_PIECE;
            std::memcpy(j->in.get() + j->dict_len + j->len, map_ptr(w, offset, take),
                        static_cast<size_t>(take));
            j->len += take;
            offset += take;
            n -= take;
        }
    }

    // Ends a run in pieces: the last piece goes, and all are written in order.
    void finish_pieces(stream& out) {
        parallel_state* s = parallel.get();
        if (s->filling->len > 0) {
            start_piece(s, s->filling.get());
            s->in_flight.push_back(std::move(s->filling));
        } else {
            s->spare.push_back(std::move(s->filling));
        }
        while (!s->in_flight.empty()) write_oldest_piece(out, s, s->in_flight.size() == 1);
        finish_frame(out, s);
        run_in_pieces = false;
    }

    // Keeps the bytes of the first piece that the second piece needs as history.
    void keep_first_tail(file_window* w, int64_t offset, int64_t n) {
        int64_t from = run_literal > COMPRESS_PIECE - HISTORY_SIZE ? run_literal
                                                                   : COMPRESS_PIECE - HISTORY_SIZE;
        int64_t to = run_literal + n;
        if (to <= from) return;
        parallel_state* s = the_parallel_state();
        int64_t skip = from - run_literal;
        while (from < to) {
            int64_t take = to - from < TOKEN_PIECE ? to - from : TOKEN_PIECE;
            std::memcpy(s->first_tail.get() + (from - (COMPRESS_PIECE - HISTORY_SIZE)),
                        map_ptr(w, offset + skip, take), static_cast<size_t>(take));
            from += take;
            skip += take;
        }
    }

    // The literal step of a call: today's single compressor for a run's first
    // piece, the pieces beyond it.
    void send_run_literal(stream& out, int32_t token, file_window* w, int64_t offset, int64_t n) {
        if (!run_in_pieces) {
            int64_t first = COMPRESS_PIECE - run_literal;
            if (first > n || compression_level == 0) first = n;
            if (first > 0 && compression_level != 0) keep_first_tail(w, offset, first);
            if (first == n) {
                send_literal(out, token, w, offset, n);
                run_literal = token == TOKEN_LITERAL ? run_literal + n : 0;
                return;
            }
            if (first > 0) send_literal(out, TOKEN_LITERAL, w, offset, first);
            run_literal += first;
            offset += first;
            n -= first;
            start_pieces(out);
        }
        add_to_pieces(out, w, offset, n);
        run_literal += n;
        flush_pending = true;  // the run's end call comes here even when empty
        if (token != TOKEN_LITERAL) {
            finish_pieces(out);
            run_literal = 0;
            flush_pending = false;
        }
    }
    void send_deflated_token(stream& out, int32_t token, file_window* w, int64_t offset, int64_t n,
                             int32_t block_length);
};

token_writer::impl::~impl() {
    if (tx_stream_ready) deflateEnd(&tx_stream);
#ifndef _WIN32
    // The parent's, in a forked child (see the_parallel_state).
    if (parallel && parallel->owner != getpid()) static_cast<void>(parallel.release());
#endif
    // Otherwise the record goes with the writer: its helpers are stopped and
    // joined before the pieces they may still hold are freed.
}

token_writer::token_writer(bool compress, std::string_view dont_compress, int threads)
    : impl_(std::make_unique<impl>()) {
    impl_->compress = compress;
    impl_->dont_compress = std::string(dont_compress);
    impl_->compress_threads_setting = threads;
}

token_writer::~token_writer() = default;

void token_writer::set_compress_threads(int threads) {
    impl_->compress_threads_setting = threads;
}

int token_writer::compression_level() const {
    return impl_->compression_level;
}

void token_writer::set_compression_level(int level) {
    impl_->compression_level = level;
}

bool token_writer::compressed() const {
    return impl_->compress;
}

void token_writer::choose_compression_level(const char* path) {
    impl& t = *impl_;
    if (!t.compress) return;
    t.compression_level = Z_DEFAULT_COMPRESSION;
    if (t.dont_compress.empty()) return;
    if (t.dont_compress == "*") {
        t.compression_level = 0;
        return;
    }
    std::string list = t.dont_compress;
    std::string name = path;
    lowercase_ascii(list.data());
    lowercase_ascii(name.data());
    // Words end at blanks; the word is cut in place by a zero.
    for (char* word = list.data(); *word;) {
        word += std::strspn(word, " \t");
        if (!*word) break;
        char* end = word + std::strcspn(word, " \t");
        char saved = *end;
        *end = '\0';
        bool match = wildcard_match(word, name.c_str(), 0);
        *end = saved;
        if (match) {
            t.compression_level = 0;
            break;
        }
        word = end;
    }
}

void token_writer::write_plain_token(stream& out, int32_t token, file_window* w, int64_t offset,
                                     int64_t length, int32_t block_length) {
    while (length > 0) {
        int32_t piece = length < TOKEN_PIECE ? static_cast<int32_t>(length) : TOKEN_PIECE;
        out.write_int32(piece);
        out.write_bytes({map_ptr(w, offset, piece), static_cast<size_t>(piece)});
        offset += piece;
        length -= piece;
    }
    if (token != TOKEN_LITERAL) out.write_int32(-(token + 1));
}

void token_writer::send_deflated_token(stream& out, int32_t token, file_window* w, int64_t offset,
                                       int64_t length, int32_t block_length) {
    impl_->send_deflated_token(out, token, w, offset, length, block_length);
}

void token_writer::write_token(stream& out, int32_t token, file_window* w, int64_t offset,
                               int64_t length, int32_t block_length) {
    if (impl_->compress)
        impl_->send_deflated_token(out, token, w, offset, length, block_length);
    else
        write_plain_token(out, token, w, offset, length, block_length);
}

void token_writer::impl::send_deflated_token(stream& out, int32_t token, file_window* w,
                                             int64_t offset, int64_t n, int32_t block_length) {
    if (last_token == TOKEN_END) {
        start_compressed_file();
        insert_window = nullptr;
        last_run_end = 0;
        run_start = token;
        flush_pending = false;
        run_literal = 0;
        run_in_pieces = false;
    } else if (last_token == TOKEN_LITERAL) {
        run_start = token;
    } else if (n > 0 || token != last_token + 1 || token >= run_start + MAX_RUN_BLOCKS) {
        write_run(out);
        last_run_end = last_token;
        run_start = token;
    }
    last_token = token;

    const int64_t block_offset = offset + n;
    // A literal-only call with an empty range has nothing to compress and
    // asks for no flush: deflate would only report that it cannot progress,
    // so the pending flush waits for the next call instead.
    if (n > 0 || (flush_pending && token != TOKEN_LITERAL))
        send_run_literal(out, token, w, offset, n);

    if (token == TOKEN_END) {
        out.write_u8(END_FLAG);
        insert_window = nullptr;  // no literal data can follow in this file
    } else if (token >= 0) {
        note_block(w, block_offset, block_length);
    }
}
