/*
 * Binds each job kind's name to the function that runs it. The handlers are declared in the jobs
 * namespace, outside the unnamed one, so that the linker can join them to definitions in other
 * source files. The constant table is copied once into a vector, and both the list of names and
 * the lookup walk that copy, so a kind that is listed can also be found. The job command looks the
 * kind up after parsing, then uses the row's handler and its layouts flag, which decides whether
 * inputs get a channel mask.
 */
#include "engine/jobs/jobs.h"

#include <algorithm>

namespace zent::engine::jobs {

// Handlers, one source file each under kinds/: declared here, the one use
// of the folder above the table, which no include shows.
bool runMeasure(const Job& job, JobOutput& out, std::string& error);
bool runSrc(const Job& job, JobOutput& out, std::string& error);
bool runVarispeed(const Job& job, JobOutput& out, std::string& error);
bool runStretch(const Job& job, JobOutput& out, std::string& error);
bool runTuneRender(const Job& job, JobOutput& out, std::string& error);
bool runMixClips(const Job& job, JobOutput& out, std::string& error);
bool runPrePrint(const Job& job, JobOutput& out, std::string& error);
bool runFold(const Job& job, JobOutput& out, std::string& error);
bool runTranscode(const Job& job, JobOutput& out, std::string& error);
bool runLevels(const Job& job, JobOutput& out, std::string& error);
bool runThirds(const Job& job, JobOutput& out, std::string& error);
bool runMatchEq(const Job& job, JobOutput& out, std::string& error);
bool runAnalyseMix(const Job& job, JobOutput& out, std::string& error);
bool runCodecMeasure(const Job& job, JobOutput& out, std::string& error);
bool runAnalyse(const Job& job, JobOutput& out, std::string& error);
bool runKey(const Job& job, JobOutput& out, std::string& error);
bool runPitch(const Job& job, JobOutput& out, std::string& error);
bool runStemvane(const Job& job, JobOutput& out, std::string& error);
bool runHits(const Job& job, JobOutput& out, std::string& error);
bool runStemvaneModel(const Job& job, JobOutput& out, std::string& error);
bool runStemvaneKit(const Job& job, JobOutput& out, std::string& error);
bool runSpectral(const Job& job, JobOutput& out, std::string& error);
bool runVocalFix(const Job& job, JobOutput& out, std::string& error);
bool runVoxolve(const Job& job, JobOutput& out, std::string& error);
bool runRepair(const Job& job, JobOutput& out, std::string& error);

namespace {

// The order is the order of the version line's "jobs" list.
constexpr JobKind kJobTable[] = {
    {"measure", runMeasure, true},
    {"src", runSrc},
    {"varispeed", runVarispeed},
    {"stretch", runStretch},
    {"tune-render", runTuneRender},
    {"mix-clips", runMixClips},
    {"pre-print", runPrePrint},
    {"analyse", runAnalyse},
    {"key", runKey},
    {"pitch", runPitch},
    {"thirds", runThirds, true},
    {"match-eq", runMatchEq},
    {"analyse-mix", runAnalyseMix},
    {"codec-measure", runCodecMeasure, true},
    {"transcode", runTranscode},
    {"fold", runFold},
    {"levels", runLevels},
    {"stemvane", runStemvane},
    {"stemvane-model", runStemvaneModel},
    {"stemvane-kit", runStemvaneKit},
    {"hits", runHits},
    {"repair", runRepair},
    {"voxolve", runVoxolve},
    {"spectral", runSpectral},
    {"vocal-fix", runVocalFix},
};
// Checked while compiling, since the table is constexpr: a row with only a name would get a null
// handler and stop the build, so runJob can call the handler without a test.
static_assert(std::ranges::none_of(kJobTable, [](const JobKind& kind) { return kind.handler == nullptr; }),
              "every job kind has a handler");

}  // namespace

// The local static is built on the first call, once even when threads race. It is const and never
// grows, so references and row pointers taken from it stay valid until the process ends.
const std::vector<JobKind>& jobKinds() {
  static const std::vector<JobKind> kinds(std::begin(kJobTable), std::end(kJobTable));
  return kinds;
}

// Returns fresh strings in table order, which the caller owns.
std::vector<std::string> jobKindNames() {
  std::vector<std::string> names;
  for (const JobKind& kind : jobKinds()) names.emplace_back(kind.name);
  return names;
}

// Compares whole names with case: "stemvane" does not match the "stemvane-kit" row, and "Key"
// finds nothing. The first match wins, so a second row of the same name would not be reached.
const JobKind* findJobKind(const std::string& kind) {
  for (const JobKind& row : jobKinds()) {
    if (kind == row.name) return &row;
  }
  // prepareJob turns the null into "this engine runs no job of the kind ...".
  return nullptr;
}

}  // namespace zent::engine::jobs
