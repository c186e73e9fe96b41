#include "shared/audio/error_cause.h"

#include <cctype>
#include <cstring>

namespace zent::engine {

std::string errorCause(int number) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  std::string cause = text ? text : "unknown error";
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return cause;
}

}  // namespace zent::engine
