// Environment variables that change how a program runs, and the check that
// refuses a value a variable does not take before any work starts.
//
// Each variable is described once, beside the code that reads it: its name,
// what it takes (for the refusal) and a test of a value. Unset and the empty
// value always pass: they keep the program's own choice. A command lists the
// variables it reads and checks them first.
//
// Refusal sentence: "<name> takes <what>, not \"<value>\"".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zent {

struct EnvironmentVariable {
  const char* name;
  const char* takes;                       // "a whole number from 1 to 1024", ...
  bool (*accepts)(std::string_view value);  // never given the empty value
};

// False with the sentence for the first of `variables` (nulls skipped) whose
// value is set, not empty and not taken; true otherwise.
bool environmentTaken(std::span<const EnvironmentVariable* const> variables, std::string& error);

// The value of a variable: null when it is unset or empty.
const char* environmentValue(const EnvironmentVariable& variable);

}  // namespace zent
