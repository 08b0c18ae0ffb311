// The peer's parsing of the client's argument words: NUL-separated words.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "receiver/server.h"

// Splits the input at NUL bytes into words and hands them to parse_server_words, trapping if a
// refusal has no text or an accepted request has an empty destination. Empty input still gives one
// empty word, and a trailing NUL adds an empty last one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= 4096; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    std::string refusal;
    fuzz::run_to_end([&] {
        const std::optional<server_request> request = parse_server_words(words, &refusal);
        if (!request && refusal.empty()) __builtin_trap();  // a refusal must say why
        if (request && request->destination.empty()) __builtin_trap();
    });
    fuzz::take_error_count();
    return 0;
}
