// The insert-only flush on the system's zlib, without a patched engine.
//
// For a raw deflate stream, deflateSetDictionary (zlib 1.2.9 and later) may
// be called whenever the engine holds no unprocessed input: at the start of
// a stream, after a sync flush, or after another such call. It appends the
// bytes to the sliding window, inserts every position that has three bytes
// ahead of it into the hash chains (the last two follow once more data
// arrives), moves the block start past them and writes nothing. That is the
// insert-only mode: the bytes become history that later literal data can
// refer back to, while the block in progress stays empty. When more than the
// window size arrives at once, only the last 32 KiB are kept, which is all a
// back-reference can reach anyway. The call refuses (Z_STREAM_ERROR) if input
// is still pending, so a misuse shows instead of corrupting the stream.
#include "protocol/deflate_insert.h"

int deflate_with_insert(z_stream* strm, int flush) {
    if (flush < Z_NO_FLUSH || flush > Z_INSERT_ONLY) return Z_STREAM_ERROR;
    if (flush != Z_INSERT_ONLY) return deflate(strm, flush);
    if (!strm) return Z_STREAM_ERROR;
    uInt n = strm->avail_in;
    if (n == 0) return Z_OK;
    if (!strm->next_in) return Z_STREAM_ERROR;
    uLong total_in = strm->total_in;
    int result = deflateSetDictionary(strm, strm->next_in, n);
    if (result != Z_OK) return result;
    // deflateSetDictionary reads from its own copy of the input pointers and
    // puts ours back; account for the bytes as consumed, as deflate would.
    strm->next_in += n;
    strm->avail_in = 0;
    strm->total_in = total_in + n;
    return Z_OK;
}
