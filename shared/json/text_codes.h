// Small text codes the JSON readers share.
#pragma once

#include <string>

namespace zent {

// The value of one hexadecimal digit of either case, or -1.
int hexDigit(char c);

// Appends a code point (below 0x110000) as UTF-8.
void appendUtf8(std::string& out, unsigned codePoint);

}  // namespace zent
