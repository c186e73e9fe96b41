// The job kinds, in the order of the version line's "jobs" list.
#include "engine/jobs/jobs.h"
#include "scripts/reference/markdown.h"
#include "scripts/reference/tables.h"

namespace zent::reference {

bool printJobKinds(std::span<const std::string>, std::string& out, std::string&) {
  header(out, {"Kind", "Example", "Runs in this build"});
  for (const engine::jobs::JobKind& kind : engine::jobs::jobKinds()) {
    const std::string name = kind.name;
    row(out, {"[" + code(name) + "](#" + name + ")", "[examples/jobs/" + name + ".json](../examples/jobs/" + name + ".json)",
              kind.handler ? "yes" : "no"});
  }
  return true;
}

}  // namespace zent::reference
