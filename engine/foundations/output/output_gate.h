// The gate between putting an output in place and a stop by signal
// (stop_signals.h): an output at its final path is announced by the line
// the command prints for it before the stop's own line, and nothing is put
// in place once the stop has begun.
//
// A writer holds a PlacingFile around the rename (or link) that puts a file
// at its final path. A command holds an AnnouncedOutput from before it
// writes an output until it has printed the line that announces it: the
// gate a PlacingFile takes inside it is then kept until the AnnouncedOutput
// ends, so the stop waits for the line too. Outside an AnnouncedOutput a
// PlacingFile keeps the gate only around the rename.
//
// The stop takes the gate and never gives it back: a thread that then comes
// to put a file in place waits for the end of the process. Per thread;
// AnnouncedOutputs may nest (the outermost one keeps the gate).
#pragma once

namespace zent::engine {

class AnnouncedOutput {
 public:
  AnnouncedOutput();
  ~AnnouncedOutput();
  AnnouncedOutput(const AnnouncedOutput&) = delete;
  AnnouncedOutput& operator=(const AnnouncedOutput&) = delete;
};

class PlacingFile {
 public:
  PlacingFile();
  ~PlacingFile();
  PlacingFile(const PlacingFile&) = delete;
  PlacingFile& operator=(const PlacingFile&) = delete;

 private:
  bool owns_ = false;  // released here, not by an AnnouncedOutput
};

// For the stop only: takes the gate for good, once any output being put in
// place has been announced.
void closeOutputGate();

}  // namespace zent::engine
