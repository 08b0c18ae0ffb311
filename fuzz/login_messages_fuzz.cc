// The messages between a daemon connection's privileged process and its
// login process, as the privileged side decodes them: whatever the bytes,
// decoding ends with a message inside every bound or a refusal, and what
// it accepts encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/login_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    login_message m;
    std::string error;
    if (!decode_login_message(bytes, &m, &error)) {
        if (error.empty()) abort();
        return 0;
    }
    if (m.strings.size() > LOGIN_MAX_STRINGS) abort();
    for (const std::string& s : m.strings)
        if (s.size() > LOGIN_MAX_STRING) abort();
    if (encode_login_message(m) != bytes) abort();
    return 0;
}
