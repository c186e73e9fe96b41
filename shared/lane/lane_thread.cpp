// The lane thread's real-time class.
#include <cstring>
#include <optional>
#include <string_view>

#include "shared/lane/lane.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine::live {

namespace {

bool isSwitch(std::string_view value) { return value == "0" || value == "1"; }

bool realtimeRefusedByEnvironment() {
  static const bool refused = [] {
    const char* value = environmentValue(kNoRealtimeVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return refused;
}

}  // namespace

const EnvironmentVariable kNoRealtimeVariable{"ZENT_HOST_NO_REALTIME", "0 or 1", isSwitch};

const char* promoteToTimeConstraint(int64_t periodNs) {
  if (realtimeRefusedByEnvironment()) return "normal";
  // Held until the thread ends, when the scope gives back the old policy.
  thread_local std::optional<RealtimeScope> scope;
  scope.reset();
  scope.emplace(periodNs, periodNs / 2);
  return scope->promoted() ? "time-constraint" : "normal";
}

}  // namespace zent::engine::live
