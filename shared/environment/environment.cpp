/*
 * Reads variables from the process environment and checks them in order, stopping at the first
 * value refused by the variable's own test.
 */
#include "shared/environment/environment.h"

#include <cstdlib>

namespace zent {

const char* environmentValue(const EnvironmentVariable& variable) {
  const char* value = std::getenv(variable.name);
  // Folding empty into null here is what keeps the empty value away from accepts.
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool environmentTaken(std::span<const EnvironmentVariable* const> variables, std::string& error) {
  for (const EnvironmentVariable* variable : variables) {
    if (variable == nullptr) continue;
    const char* value = environmentValue(*variable);
    if (value == nullptr || variable->accepts(value)) continue;
    error = std::string(variable->name) + " takes " + variable->takes + ", not \"" + value + "\"";
    return false;
  }
  return true;
}

}  // namespace zent
