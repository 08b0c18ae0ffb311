// Conversion between UTF-8, the form every name has inside the program and on
// the wire, and UTF-16, the form of the Windows system's names. Both ways are
// strict: a text that does not convert exactly is reported, never guessed at,
// so a name is never changed on its way through. Two lenient forms exist for
// what is only shown to a person: messages and console output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-16 to UTF-8. False when the text holds an unpaired surrogate; *bad_at
// (when given) is then the index of the first one and *out is unspecified.
bool utf16_to_utf8(std::u16string_view in, std::string* out, size_t* bad_at = nullptr);

// UTF-8 to UTF-16. False for anything that is not UTF-8: a stray continuation
// byte, a cut sequence, an overlong form, the code of a surrogate or a value
// above U+10FFFF; *out is then unspecified.
bool utf8_to_utf16(std::string_view in, std::u16string* out);

// For messages: the UTF-8 form with each unpaired surrogate written as
// "\uXXXX" (upper-case hex), the valid parts unchanged.
std::string utf16_to_utf8_escaped(std::u16string_view in);

// For a console: the UTF-16 form with U+FFFD for each byte that does not
// belong to a valid sequence.
std::u16string utf8_to_utf16_lenient(std::string_view in);
