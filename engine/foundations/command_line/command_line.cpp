/*
 * Builds the refusal sentences for option parsing and fetches an option's value, wording a missing
 * one through takesSentence.
 */
#include "engine/foundations/command_line/command_line.h"

namespace zent::engine {

std::string unknownOption(const std::string& word) { return "unknown option " + word; }

std::string takesSentence(const std::string& option, const std::string& what) { return option + " takes " + what; }

bool optionValue(int argc, char** argv, int& i, const std::string& what, std::string& value, std::string& error) {
  // With argc 3 and the option at i = 2, no word follows it.
  if (i + 1 >= argc) {
    error = takesSentence(argv[i], what);
    return false;
  }
  value = argv[++i];
  return true;
}

}  // namespace zent::engine
