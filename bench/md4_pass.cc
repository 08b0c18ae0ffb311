// md4_pass FILE: reads FILE into memory, then times one MD4 pass over it
// with the program's own code and prints the seconds that pass took. The
// whole-run scenarios quote it as the least that pushing a new file can
// take: every byte goes through one such pass on each end (the whole-file
// checksum), the two ends run theirs at the same time, and a pass is a
// single stream that cannot be split between threads.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "protocol/checksum.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: md4_pass FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "md4_pass: cannot read %s\n", argv[1]);
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    md4_context ctx;
    md4_begin(&ctx);
    md4_update(&ctx, data);
    char sum[SUM_LENGTH];
    md4_result(&ctx, sum);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%.6f\n", took.count());
    std::fprintf(stderr, "md4 ");
    for (unsigned char c : sum) std::fprintf(stderr, "%02x", c);
    std::fprintf(stderr, "\n");
    return 0;
}
