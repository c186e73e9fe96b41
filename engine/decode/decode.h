// The decode sub-command: zent-engine decode <in> <out.wav> [--rate <hz>]
// [--progress]. Reads one audio file of any supported format (picked by its
// content, open_by_content.h), optionally converts its rate, and writes a
// 32-bit float WAV (decoded_wav.h), printing progress lines and one result or
// failure line, each a JSON object.
//
// Failure lines ({"ok":false,"error":...}, exit status 1):
//   "usage: zent-engine decode <in> <out.wav> [--rate <hz>] [--progress]"
//   "--rate must be a whole number of hertz from 3000 to 768000"
//   "unknown option <argument>"
//   "<out> would overwrite the input <in>: write the WAV to another file"
//                                       the output names the input file (the
//                                       output is resolved there, once, and
//                                       written where it pointed then)
//   a reader's sentence, with "reason" "unsupported", "damaged" or "system"
//   "Zent SRC cannot convert <from> Hz to <to> Hz."
//   "not enough memory to convert <from> Hz to <to> Hz"
//   the output writer's sentences
//   "not enough memory to decode the file"
// Runs on the main thread; the rate converter's bank cache is the only
// shared state it touches.
#pragma once

#include <string>
#include <vector>

namespace zent::engine::decode {

// zent-engine decode ...: argc/argv exactly as main got them. Returns the
// exit status, 0 on success and 1 on any failure.
int decodeCommand(int argc, char** argv);

// The decode usage text, as its failure line and --help give it.
const char* decodeUsage();

// The decoders' names, always in the same order.
std::vector<std::string> listDecoders();

// Prints {"ok":false,"error":<sentence>,"reason":"<word>"}, or without
// "reason" when word is null.
void printDecodeError(const std::string& sentence, const char* word);

}  // namespace zent::engine::decode
