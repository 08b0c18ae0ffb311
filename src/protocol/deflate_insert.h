// The insert-only flush: puts bytes into a deflate stream's history and hash
// chains without producing output, so later data can refer back to them.
#pragma once

#include <zlib.h>

// Flush value of the insert-only mode, beside zlib's 0 (Z_NO_FLUSH) .. 4 (Z_FINISH).
constexpr int Z_INSERT_ONLY = 5;

// deflate() that also accepts Z_INSERT_ONLY; a flush outside 0..5 is
// Z_STREAM_ERROR. The insert-only mode must come right after a sync flush,
// another insert-only call, or at the start of a raw stream.
int deflate_with_insert(z_stream* strm, int flush);
