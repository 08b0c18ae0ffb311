// The peer's parsing of the client's argument words: NUL-separated words.
#include <string>
#include <vector>

#include "base/settings.h"
#include "fuzz_support.h"
#include "receiver/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= 4096; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    settings = settings_record{};
    server_request request;
    std::string refusal;
    fuzz::run_to_end([&] {
        const bool ok = parse_server_words(words, &request, &refusal);
        if (!ok && refusal.empty()) __builtin_trap();  // a refusal must say why
        if (ok && request.destination.empty()) __builtin_trap();
    });
    fuzz::take_error_count();
    return 0;
}
