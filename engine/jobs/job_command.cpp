#include "engine/foundations/output/output.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

int jobCommand(int, char**) { return unavailableCommand("job"); }

std::vector<std::string> jobKindNames() {
  return {"measure",   "src",   "varispeed", "stretch",   "tune-render",   "mix-clips",      "pre-print",
          "analyse",   "key",   "pitch",     "thirds",    "match-eq",      "analyse-mix",    "codec-measure",
          "transcode", "fold",  "levels",    "stemvane",  "stemvane-model", "stemvane-kit",  "hits",
          "repair",    "voxolve", "spectral", "vocal-fix"};
}

}  // namespace zent::engine::jobs
