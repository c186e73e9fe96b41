// The end of a take: the last pieces, the final synced headers, the take's
// place on the timeline, the final journal and the "take-finished" line;
// and the teardown of files still open when the recorder goes.
#include <algorithm>
#include <cmath>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/recorder.h"
#include "engine/live/devices/recorder_internal.h"
#include "engine/live/devices/take_file.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

namespace {

// Closes a take: pads and writes what is still staged, works out where each file lies on the
// timeline, seals the headers and builds the line that reports it all. Data is synced before the
// header that counts it, so a header does not claim bytes whose sync failed. Files that end up
// with no region are deleted, and the journal is rewritten for the rest or removed when none
// remain. A separate teardown path seals files still open without computing regions or dropping
// any.
std::string number(double x) { return jsonShortNumber(x); }

// Negative times become frame 0 and halves round up; at 48000 Hz, 1.00001 s gives frame 48000.
int64_t roundedFrame(double seconds, double rate) {
  return static_cast<int64_t>(std::floor(std::max(seconds, 0.0) * rate + 0.5));
}

}  // namespace

// Returns the finished line without sending it. The order matters: gaps and stage output must be
// written before file lengths are read, and the files settled before the journal is.
std::string Recorder::finishTake() {
  const double rate = options.rate;
  // Blocks lost after the last one written have no later block to reveal the gap, so it is filled
  // here up to overflowEnd. After a reported stall this is skipped.
  if (takeFirstFrame >= 0 && !stallReported.load(std::memory_order_acquire) &&
      overflowEnd.load(std::memory_order_acquire) > nextFrame) {
    fillGap(overflowEnd.load(std::memory_order_acquire));
    writtenEnd = nextFrame;
  }
  flushPeaks(true);
  for (auto& owned : takeFiles) {
    TakeFile& file = *owned;
    if (!file.printStage || file.failed) continue;
    FlushDenormals flush;
    const float* zeros[2] = {silenceBlock(), silenceBlock()};
    // A print stage still holds its last stageLatency frames, and silence pushes them out. A
    // latency of 100 with blocks of 64 takes one round of 64 and one of 36.
    for (int left = file.stageLatency; left > 0;) {
      const int n = std::min(options.block, left);
      printBlock(file, zeros, n);
      while (!file.failed && file.staged >= halfSecondFrames) writePiece(file, halfSecondFrames);
      left -= n;
    }
  }
  // Writes the remainder shorter than half a second.
  for (auto& file : takeFiles) writePiece(*file, file->staged);

  // Falls back to the first block the audio side saw when no first frame was set for the take.
  const int64_t first = takeFirstFrame >= 0 ? takeFirstFrame : firstBlockFrame.load(std::memory_order_relaxed);
  const int64_t stop = stopFrame.load(std::memory_order_relaxed);
  // The tail after the stop is in the file but lies beyond the end used for the regions.
  const int64_t end = stop < 0 ? writtenEnd : std::min(stop, writtenEnd);
  std::string line = "{\"event\":\"take-finished\",\"session\":" + jsonQuoteShort(command.session) +
                     ",\"first\":" + (first < 0 ? "null" : number(static_cast<double>(first))) +
                     ",\"latency\":" + number(latencySeconds) + ",\"passes\":[";
  for (size_t i = 0; i < takePasses.size(); ++i) {
    const CapturePass& p = takePasses[i];
    line += std::string(i ? "," : "") + "{\"id\":" + std::to_string(p.pass) + ",\"time\":" + number(p.time) +
            ",\"pos\":" + number(p.position) + ",\"end\":" + number(p.loopEnd) + "}";
  }
  line += "],\"files\":[";
  std::vector<std::unique_ptr<TakeFile>> kept;
  for (auto& owned : takeFiles) {
    TakeFile& file = *owned;
    const int64_t frames = file.dataBytes / file.frameBytes();
    std::vector<TakeRegion> regions;
    if (first >= 0 && frames > 0) {
      // A take with a fixed place is one region over its whole length; otherwise the passes,
      // latency and window decide, and can yield several regions or none.
      if (std::isfinite(command.at)) {
        regions.push_back({0, std::max(command.at, 0.0), 0.0, frames / rate, true});
      } else {
        regions = computeRegions({takePasses, end / rate, first, first + frames, options.rate, latencySeconds,
                                  command.windowFrom, command.windowTo, 0.05});
      }
    }
    // Nothing of this file belongs on the timeline, so it is deleted and left out of the line and
    // the journal.
    if (regions.empty()) {
      closeFile(file.fd);
      removeFileAt(takeFolder, file.fileName());
      continue;
    }
    // The timeline frame of the file's first sample. A region starting at 10 s with an offset of
    // 0.25 s puts it at 9.75 s, frame 468000 at 48000 Hz. The first file kept also sets the
    // reference of the whole take.
    const int64_t reference = std::isfinite(command.at) ? roundedFrame(command.at, rate)
                                                        : roundedFrame(regions[0].start - regions[0].offset, rate);
    if (timeReference < 0) timeReference = reference;
    std::string message;
    // If the final sync fails, the header and the reported frame count fall back to the size last
    // known to be synced.
    const int64_t declared = syncFile(file.fd, message) < 0 ? file.syncedBytes : file.dataBytes;
    const std::vector<uint8_t> header =
        buildTakeHeader(file.file.channels, options.rate, file.file.bits, static_cast<uint64_t>(declared),
                        {file.file.description, "Rero Rodadu", file.file.date}, reference);
    // The second sync is for the header itself, and must follow the write.
    if (writeAt(file.fd, header.data(), header.size(), 0, message)) syncFile(file.fd, message);
    closeFile(file.fd);
    line += std::string(kept.empty() ? "" : ",") + "{\"id\":" + jsonQuoteShort(file.file.id) +
            ",\"relativePath\":" + jsonQuoteShort(file.relativePath) +
            ",\"frames\":" + std::to_string(declared / file.frameBytes()) + ",\"overs\":" + std::to_string(file.overs) +
            ",\"failed\":" + (file.failed ? "true" : "false") + ",\"timeReference\":" + std::to_string(reference) +
            ",\"regions\":[";
    for (size_t i = 0; i < regions.size(); ++i) {
      const TakeRegion& r = regions[i];
      line += std::string(i ? "," : "") + "{\"pass\":" + std::to_string(r.pass) + ",\"start\":" + number(r.start) +
              ",\"offset\":" + number(r.offset) + ",\"duration\":" + number(r.duration) +
              ",\"complete\":" + (r.complete ? "true" : "false") + "}";
    }
    line += "]}";
    kept.push_back(std::move(owned));
  }
  takeFiles = std::move(kept);
  if (!takeFiles.empty()) {
    takeFinished = true;
    std::string error;
    // A journal that cannot be written is reported as its own event; the take still finishes and
    // its files stay.
    if (!writeJournalNow(error)) {
      emit("{\"event\":\"take-journal\",\"ok\":false,\"error\":" + jsonQuoteShort(error) + "}");
    }
  } else {
    removeFileAt(journal.folder(), journal.name());
    // Syncs the folder so that the removal itself outlasts a crash.
    journal.syncFolder();
  }
  line += "],\"timeReference\":" + (timeReference < 0 ? std::string("null") : number(static_cast<double>(timeReference))) +
          ",\"dropped\":" + std::to_string(overflowBlocks.load(std::memory_order_acquire)) +
          ",\"droppedFrames\":" + std::to_string(overflowFrames.load(std::memory_order_acquire)) + ",\"lost\":[";
  for (size_t i = 0; i < lostSpans.size(); ++i) {
    line += std::string(i ? "," : "") + "{\"at\":" + std::to_string(lostSpans[i].at) +
            ",\"frames\":" + std::to_string(lostSpans[i].frames) + "}";
  }
  line += "],\"stop\":" + (end < 0 ? std::string("null") : number(static_cast<double>(end))) +
          ",\"at\":" + number(command.at) +
          ",\"stalled\":" + (stallReported.load(std::memory_order_acquire) ? "true" : "false") + "}";
  return line;
}

// Rewinds the block ring by resetting both counters. capture() advances blocksWritten while the
// state is kArmed or kRecording, so the state must be neither when this runs.
void Recorder::resetTake() {
  while (!takeFiles.empty()) takeFiles.pop_back();
  takePasses.clear();
  lostSpans.clear();
  takeFinished = false;
  journalDirty = false;
  blocksRead.store(0, std::memory_order_relaxed);
  blocksWritten.store(0, std::memory_order_relaxed);
}

// Keeps everything written so far, whatever its place on the timeline. If the data sync fails, the
// header on disk stays as it was, and the file is just closed.
void Recorder::finishOpenFilesAtTeardown() {
  for (auto& owned : takeFiles) {
    TakeFile& file = *owned;
    if (file.fd < 0) continue;
    std::string message;
    if (syncFile(file.fd, message) >= 0) {
      // The full data size may be declared because the sync just succeeded. A reference that was
      // not yet determined is -1 and is written as 0.
      const std::vector<uint8_t> header =
          buildTakeHeader(file.file.channels, options.rate, file.file.bits, static_cast<uint64_t>(file.dataBytes),
                          {file.file.description, "Rero Rodadu", file.file.date}, std::max<int64_t>(timeReference, 0));
      if (writeAt(file.fd, header.data(), header.size(), 0, message)) syncFile(file.fd, message);
    }
    closeFile(file.fd);
  }
}

}  // namespace zent::engine::live
