// The words of a sub-command's command line, read so that every sub-command
// refuses in one voice, with exit status 1:
//   a word that is none of its options       "unknown option <word>"
//   an option that takes a value, given last  "<option> takes <what>"
//   a value the option cannot read            the option's own sentence
// The dispatcher answers "--help" right after a sub-command's name.
#pragma once

#include <string>

namespace zent::engine {

// "unknown option <word>".
std::string unknownOption(const std::string& word);

// "<option> takes <what>".
std::string takesSentence(const std::string& option, const std::string& what);

// Reads the value of the option at argv[i], which takes `what`: moves i onto
// the value and stores it. False, with "<option> takes <what>" in error and
// i unchanged, when the line ends at the option.
bool optionValue(int argc, char** argv, int& i, const std::string& what, std::string& value, std::string& error);

}  // namespace zent::engine
