// UTF-8 and UTF-16 by the book (RFC 3629, Unicode chapter 3): shortest forms
// only, no surrogate codes in UTF-8, nothing above U+10FFFF.
#include "base/utf16.h"

#include <cstdint>
#include <cstdio>

namespace {

bool is_high_surrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Picks the shortest form by range and takes c on trust: surrogates and values above U+10FFFF are
// not refused here, so next_utf16 has to keep them out. U+00E9 takes the two-byte branch: 0xC0 | 3
// is C3, 0x80 | 0x29 is A9.
void append_utf8(char32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16(char32_t c, std::u16string* out) {
    if (c < 0x10000) {
        *out += static_cast<char16_t>(c);
        return;
    }
    // Leaves a 20-bit number, ten bits for each half. U+1F600 becomes 0xF600, giving 0xD800 + 0x3D
    // = D83D and 0xDC00 + 0x200 = DE00.
    c -= 0x10000;
    *out += static_cast<char16_t>(0xD800 + (c >> 10));
    *out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
}

// The code point of the UTF-16 unit at *i (with its partner when it is a
// pair), advancing *i past it; false, with *i on it, for an unpaired one.
bool next_utf16(std::u16string_view in, size_t* i, char32_t* c) {
    char32_t u = in[*i];
    if (is_high_surrogate(u)) {
        // The length is tested first, so a high surrogate at the very end never reads past the
        // text.
        if (*i + 1 >= in.size() || !is_low_surrogate(in[*i + 1])) return false;
        *c = 0x10000 + ((u - 0xD800) << 10) + (in[*i + 1] - 0xDC00);
        *i += 2;
        return true;
    }
    if (is_low_surrogate(u)) return false;
    *c = u;
    *i += 1;
    return true;
}

// The code point of the UTF-8 sequence at *i, advancing *i past it; false,
// with *i unchanged, when no valid sequence starts there.
bool next_utf8(std::string_view in, size_t* i, char32_t* c) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
    uint8_t lead = byte(*i);
    size_t extra;
    char32_t value;
    char32_t least;
    if (lead < 0x80) {
        *c = lead;
        *i += 1;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // C0 and C1 are left out of this range because they could only start overlong forms of
        // ASCII.
        extra = 1, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    // Callers keep *i below in.size(), so the subtraction cannot wrap. With two bytes left and
    // extra 2, the sequence is cut.
    if (in.size() - *i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
        uint8_t b = byte(*i + k);
        if ((b & 0xC0) != 0x80) return false;
        value = (value << 6) | (b & 0x3F);
    }
    // The lead ranges alone let some bad values through: E0 80 AF decodes to 0x2F, below least
    // 0x800; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *c = value;
    *i += extra + 1;
    return true;
}

}  // namespace

bool utf16_to_utf8(std::u16string_view in, std::string* out, size_t* bad_at) {
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t c;
        if (!next_utf16(in, &i, &c)) {
            if (bad_at) *bad_at = i;
            return false;
        }
        append_utf8(c, out);
    }
    return true;
}

bool utf8_to_utf16(std::string_view in, std::u16string* out) {
    out->clear();
    // Enough for the whole result: no sequence yields more units than it has bytes (four bytes
    // make two units).
    out->reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t c;
        if (!next_utf8(in, &i, &c)) return false;
        append_utf16(c, out);
    }
    return true;
}

std::string utf16_to_utf8_escaped(std::u16string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        char32_t c;
        if (next_utf16(in, &i, &c)) {
            append_utf8(c, &out);
            continue;
        }
        // Holds the backslash, the u, four hex digits and the terminating NUL, seven bytes in all;
        // a 16-bit unit never needs a fifth digit.
        char escape[8];
        snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(in[i]));
        out += escape;
        ++i;
    }
    return out;
}

std::u16string utf8_to_utf16_lenient(std::string_view in) {
    std::u16string out;
    for (size_t i = 0; i < in.size();) {
        char32_t c;
        if (!next_utf8(in, &i, &c)) {
            // next_utf8 left i in place, so skipping a single byte lets decoding resume at the
            // very next one. E6 8A 7A thus gives two U+FFFD and then "z", which is not swallowed.
            c = 0xFFFD;
            ++i;
        }
        append_utf16(c, &out);
    }
    return out;
}
