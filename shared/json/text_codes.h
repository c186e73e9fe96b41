// Small text codes the JSON readers share.
#pragma once

#include <string>

namespace zent {

// The value of one hexadecimal digit of either case, or -1.
int hexDigit(char c);

// Appends a code point (below 0x110000) as UTF-8.
void appendUtf8(std::string& out, unsigned codePoint);

// Length of the well-formed UTF-8 sequence starting at text[i] (at least 2
// bytes, lead byte 0x80 or more), or 0 when the bytes there are not one.
size_t utf8SequenceLength(const std::string& text, size_t i);

// Every byte of `text` belongs to a well-formed UTF-8 sequence.
bool wellFormedUtf8(const std::string& text);

}  // namespace zent
