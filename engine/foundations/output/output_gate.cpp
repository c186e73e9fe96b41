#include "engine/foundations/output/output_gate.h"

#include <mutex>

namespace zent::engine {

namespace {

// Never destroyed: a stop may come while the process runs its exit.
std::mutex& gate() {
  static std::mutex* const shared = new std::mutex;
  return *shared;
}

thread_local int announcing = 0;        // open AnnouncedOutputs on this thread
thread_local bool announcingHolds = false;  // the outermost one holds the gate

}  // namespace

AnnouncedOutput::AnnouncedOutput() { ++announcing; }

AnnouncedOutput::~AnnouncedOutput() {
  if (--announcing == 0 && announcingHolds) {
    announcingHolds = false;
    gate().unlock();
  }
}

PlacingFile::PlacingFile() {
  if (announcingHolds) return;
  gate().lock();
  if (announcing > 0) announcingHolds = true;
  else owns_ = true;
}

PlacingFile::~PlacingFile() {
  if (owns_) gate().unlock();
}

void closeOutputGate() { gate().lock(); }

}  // namespace zent::engine
