// The recorder's writer thread: drains the rings into half-second pieces,
// keeps every take file durable (sync, then a header that states only the
// synced data), sends peaks, fills lost blocks with silence, writes captured
// takes and keeps the journal current.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/recorder.h"
#include "engine/live/devices/recorder_internal.h"
#include "engine/live/devices/take_file.h"
#include "shared/json/json_write.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Turns the ring's blocks, or a captured take, into files on disk. writerLoop follows the state:
// drainRings or pumpCapture passes blocks to writeBlock, which applies the gain and stages
// samples, writePiece appends half-second pieces, and protectFiles syncs them before the header
// counts them. The state, the ring counters and the stop flags are shared with other threads
// through atomics, while the take's files and frame positions are this thread's during a take.
// endTake gives them back by storing kIdle.
constexpr int kPeakFrames = 512;
// Eight peaks of 512 frames are 4096 frames, about 85 ms at 48000; the 50 ms interval below sends
// fewer when that comes first.
constexpr size_t kPeaksPerLine = 8;
constexpr int64_t kPeakIntervalNs = 50000000;
// How long lastBlockFrame may stand still after a stop request before the writer ends the take
// itself.
constexpr int64_t kStopWaitNs = 1000000000;
constexpr int kMostBlock = 8192;
// Has to equal the size start gives passes, since it wraps the index into it.
constexpr uint64_t kMarkerSlots = 4096;
constexpr size_t kMostLostSpans = 1024;
const float kSilence[kMostBlock] = {};

// The shortest "%.*g" text that reads back to the same float, as a number.
std::string peakText(float value) {
  // Negative zero compares equal as well and is sent as a plain 0.
  if (value == 0.0f) return "0";
  char text[32];
  // Nine significant digits bring any finite float back exactly, so the loop can stop there. 0.1f
  // is already done at one digit.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (static_cast<float>(std::strtod(text, nullptr)) == value || digits == 9) break;
  }
  return jsonShortNumber(std::strtod(text, nullptr));
}

}  // namespace

const float* silenceBlock() { return kSilence; }

// Polls the state, so a change made elsewhere is noticed after at most one pass and one sleep.
void Recorder::writerLoop() {
  if (options.writerStartHook) options.writerStartHook();
  while (!closing.load(std::memory_order_acquire)) {
    const int32_t now = state.load(std::memory_order_acquire);
    bool ended = false;
    if (now == kCapture) {
      // Stamped before work that may block on the disk and cleared after it; reportStall measures
      // from this time.
      writerBusySince.store(steadyNowNs(), std::memory_order_release);
      pumpCapture();
      endTake();
      ended = true;
    } else if (now == kRecording || now == kEnding) {
      writerBusySince.store(steadyNowNs(), std::memory_order_release);
      // Also runs in kEnding, so blocks still in the ring are written before endTake closes the
      // take.
      drainRings();
      if (now == kEnding) {
        endTake();
        ended = true;
      } else {
        writerBusySince.store(0, std::memory_order_release);
        if (stopRequested.load(std::memory_order_acquire)) {
          const int64_t last = lastBlockFrame.load(std::memory_order_acquire);
          const int64_t steady = steadyNowNs();
          // Each new block restarts the wait, so the second is counted from the last sign of life
          // of the device.
          if (stopWaitSince == 0 || last != stopWaitFrame) {
            stopWaitSince = steady;
            stopWaitFrame = last;
          }
          int32_t recording = kRecording;
          if (steady - stopWaitSince > kStopWaitNs &&
              state.compare_exchange_strong(recording, kEnding, std::memory_order_acq_rel)) {
            stopFrame.store(std::max<int64_t>(writtenEnd, 0), std::memory_order_relaxed);
          }
        }
      }
    } else if (now == kArmed) {
      writerBusySince.store(0, std::memory_order_release);
      int32_t armed = kArmed;
      // Nothing has been recorded yet, so a stop needs no wait and the take ends without a stop
      // frame.
      if (stopRequested.load(std::memory_order_acquire) &&
          state.compare_exchange_strong(armed, kEnding, std::memory_order_acq_rel)) {
        stopFrame.store(-1, std::memory_order_relaxed);
      }
    } else {
      writerBusySince.store(0, std::memory_order_release);
    }
    // After a finished take the loop looks at the state again without sleeping.
    if (!ended && options.writerPollMs > 0) sleepUntilNs(steadyNowNs() + int64_t{options.writerPollMs} * 1000000);
  }
}

// The result line is built before resetTake clears what it describes. kIdle is stored before the
// line goes out, so a sink that reacts to it finds the recorder free. announcing covers the time
// between the two.
void Recorder::endTake() {
  const std::string line = finishTake();
  writerBusySince.store(0, std::memory_order_release);
  resetTake();
  announcing.store(true, std::memory_order_release);
  state.store(kIdle, std::memory_order_release);
  emit(line);
  announcing.store(false, std::memory_order_release);
}

// Takes pass markers first, then the first frame, then the blocks, so the journal and time
// reference worked out in housekeeping already know the passes.
void Recorder::drainRings() {
  const double rate = options.rate;
  const uint64_t passesEnd = passesWritten.load(std::memory_order_acquire);
  for (uint64_t read = passesRead.load(std::memory_order_relaxed); read != passesEnd; ++read) {
    const PassMarker m = passes[read % kMarkerSlots];
    // Gives the slot back, so the marker has to be copied out before this store.
    passesRead.store(read + 1, std::memory_order_release);
    // Frames become seconds here. A negative loopEnd means the pass has no loop end and is kept as
    // infinity.
    takePasses.push_back({nextPassNumber++, m.frame / rate, m.position / rate,
                          m.loopEnd < 0 ? INFINITY : m.loopEnd / rate});
    journalDirty = true;
  }
  const int64_t first = firstBlockFrame.load(std::memory_order_relaxed);
  if (takeFirstFrame < 0 && first >= 0) {
    // The three positions start together at the first block, so no gap is seen before it.
    takeFirstFrame = nextFrame = writtenEnd = first;
    std::string ignored;
    // Written at once, so the first frame is in the journal before any audio reaches a file. A
    // failure leaves the flag set for housekeeping.
    journalDirty = !writeJournalNow(ignored);
  }
  const uint64_t blocksEnd = blocksWritten.load(std::memory_order_acquire);
  for (uint64_t read = blocksRead.load(std::memory_order_relaxed); read < blocksEnd; ++read) {
    const size_t slot = static_cast<size_t>(read % static_cast<uint64_t>(ringBlocks));
    // Silence for lost blocks goes in first, which keeps this block at its device time.
    fillGap(blockStarts[slot]);
    writeBlock(blockSamples.data() + slot * static_cast<size_t>(ringChannels) * options.block, options.block);
    writtenEnd = nextFrame;
    // writeBlock has copied the samples by now; freeing the slot earlier would let them be
    // overwritten while being read.
    blocksRead.store(read + 1, std::memory_order_release);
  }
  writerHousekeeping();
  sendDuePeaks();
}

void Recorder::sendDuePeaks() {
  const int64_t now = steadyNowNs();
  for (auto& file : takeFiles) {
    if (!file->isTake) continue;
    // A full line goes out at once, and a shorter one when 50 ms have passed since the last.
    if (file->peaks.size() >= kPeaksPerLine || (!file->peaks.empty() && now - file->peaksSentAt >= kPeakIntervalNs)) {
      sendPeaks(*file);
    }
  }
}

// Keeps file length in step with device time when blocks were lost. A block at 1512 with nextFrame
// at 1000 gets 512 frames of silence; one that follows directly gets none.
void Recorder::fillGap(int64_t blockStart) {
  const int64_t missing = blockStart - nextFrame;
  // At 48000 at most 480000 frames are filled: of 500000 missing, the last 20000 are left out of
  // the files.
  const int64_t gap = std::min<int64_t>(missing, int64_t{10} * options.rate);
  if (gap <= 0) return;
  // Positions count from the take's first frame. Past 1024 spans the silence is still written, but
  // no longer listed.
  if (lostSpans.size() < kMostLostSpans) lostSpans.push_back({nextFrame - takeFirstFrame, gap});
  for (int64_t left = gap; left > 0;) {
    const int n = static_cast<int>(std::min<int64_t>(left, options.block));
    // writeBlock moves nextFrame on by n, so the filled part needs no step of its own.
    writeBlock(nullptr, n);
    left -= n;
  }
  // The device time past the 10 seconds is skipped, so this block and the
  // ones after it follow the silence directly.
  nextFrame += missing - gap;
}

// Feeds one block, or silence when samples is null, to every file that still works. frames is at
// most options.block.
void Recorder::writeBlock(const float* samples, int frames) {
  for (auto& owned : takeFiles) {
    TakeFile& file = *owned;
    // One failed file does not hold up the others.
    if (file.failed) continue;
    const int channels = file.file.channels;
    const float* in[2] = {};
    for (int c = 0; c < channels; ++c) {
      // The stride is options.block even when frames is less, as in the last block of a captured
      // take.
      in[c] = samples ? samples + static_cast<size_t>(file.file.input + c) * options.block : kSilence;
    }
    const double gain = file.file.gain;
    if (!file.printStage) {
      float* out[2] = {};
      for (int c = 0; c < channels; ++c) {
        out[c] = file.stage[c].data() + file.staged;
        for (int i = 0; i < frames; ++i) {
          const float x = static_cast<float>(static_cast<double>(in[c][i]) * gain);
          out[c][i] = x;
          // Counted per channel after the gain, from full scale upwards, so a stereo frame can add
          // two.
          if (std::fabs(x) >= 1.0f) ++file.overs;
        }
      }
      // Has to see the samples before staged moves past them.
      if (file.isTake) accumulatePeaks(file, out, frames);
      file.staged += frames;
    } else {
      // Holds for the rest of this branch, stage included; the thread's earlier setting returns at
      // its end.
      FlushDenormals flush;
      float work[2][kMostBlock];
      const float* gained[2] = {work[0], work[1]};
      for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < frames; ++i) {
          const float x = static_cast<float>(static_cast<double>(in[c][i]) * gain);
          work[c][i] = x;
          if (std::fabs(x) >= 1.0f) ++file.overs;
        }
      }
      // Measured on the stage's input, so the peaks are not delayed by the stage's latency.
      if (file.isTake) accumulatePeaks(file, gained, frames);
      printBlock(file, gained, frames);
    }
    // A block longer than half a second stages more than one piece.
    while (!file.failed && file.staged >= halfSecondFrames) writePiece(file, halfSecondFrames);
  }
  nextFrame += frames;
}

void Recorder::printBlock(TakeFile& file, const float* const* in, int frames) {
  const int channels = file.file.channels;
  const double* inputs[2] = {};
  double* outputs[2] = {};
  for (int c = 0; c < channels; ++c) {
    double* stageIn = file.stageIn[c].data();
    for (int i = 0; i < frames; ++i) {
      // For a 24-bit file the sample passes through pcm24Value and is scaled by 2 to the 23rd;
      // otherwise the float goes in as it is.
      stageIn[i] = file.file.bits == 24 ? pcm24Value(in[c][i]) / 8388608.0 : static_cast<double>(in[c][i]);
    }
    inputs[c] = stageIn;
    outputs[c] = file.stageOut[c].data();
  }
  const dsp::InputBus bus{inputs, channels};
  file.printStage->process(&bus, 1, outputs, channels, frames);
  // Drops the stage's latency from the start, so the file lines up with its input. With a latency
  // of 700 and blocks of 512, the first block is dropped whole, and the second loses 188 frames
  // and stages 324.
  const int skip = std::min(frames, file.stageSkip);
  file.stageSkip -= skip;
  for (int c = 0; c < channels; ++c) {
    float* dest = file.stage[c].data() + file.staged;
    for (int i = skip; i < frames; ++i) dest[i - skip] = static_cast<float>(outputs[c][i]);
  }
  file.staged += frames - skip;
}

// One peak covers 512 frames and is the largest absolute value over the file's channels. The count
// carries over between blocks, so block size does not matter.
void Recorder::accumulatePeaks(TakeFile& file, const float* const* channels, int frames) {
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < file.file.channels; ++c) file.peakMax = std::max(file.peakMax, std::fabs(channels[c][i]));
    if (++file.peakCount == kPeakFrames) {
      // Sending empties the list but keeps its storage, so the push never reallocates.
      if (file.peaks.size() == file.peaks.capacity()) sendPeaks(file);
      file.peaks.push_back(file.peakMax);
      file.peakMax = 0.0f;
      file.peakCount = 0;
    }
  }
}

// Appends the first frames of the stage to the file. dataBytes moves only after a successful
// write, so on failure it still ends at the last whole piece, where failFile cuts the file.
void Recorder::writePiece(TakeFile& file, int frames) {
  if (frames <= 0 || file.failed) return;
  file.pcm.clear();
  const float* channels[2] = {file.stage[0].data(), file.file.channels > 1 ? file.stage[1].data() : nullptr};
  appendPcm(channels, file.file.channels, frames, file.file.bits, file.pcm);
  if (options.pieceHook) options.pieceHook();
  std::string message;
  if (!writeAt(file.fd, file.pcm.data(), file.pcm.size(), static_cast<uint64_t>(file.headerBytes + file.dataBytes),
               message)) {
    failFile(file, message);
    return;
  }
  file.dataBytes += static_cast<int64_t>(file.pcm.size());
  file.pieces += 1;
  // The header still states the older length; protectFiles raises it once the data is synced.
  file.headerDirty = true;
  for (int c = 0; c < file.file.channels; ++c) {
    // Moves what follows the piece to the front: with 24300 staged and 24000 written, 300 frames.
    // Copying forwards is right here, since the target lies before the source.
    std::copy(file.stage[c].begin() + frames, file.stage[c].begin() + file.staged, file.stage[c].begin());
  }
  file.staged -= frames;
  // A writer catching up on a backlog, a block of several pieces or the end
  // of a take writes pieces faster than housekeeping syncs: the header is
  // brought up before a report would leave it more than two pieces behind.
  // Measured from the header last written, so a failed header write is retried.
  if (file.dataBytes - file.headerDataBytes >= int64_t{2} * halfSecondFrames * file.frameBytes()) {
    // Covers the other files as well, and a failed sync may fail this one, in which case its piece
    // is not reported.
    protectFiles();
    if (file.failed) return;
  }
  emit("{\"event\":\"take-piece\",\"id\":" + jsonQuoteShort(file.file.id) +
       ",\"pieces\":" + std::to_string(file.pieces) + ",\"frames\":" + std::to_string(file.dataBytes / file.frameBytes()) +
       "}");
}

// Syncs the data first and states it in the header second. If power fails between the two, the old
// header counts less than the disk holds, but never data that was not synced.
void Recorder::protectFiles() {
  for (auto& owned : takeFiles) {
    TakeFile& file = *owned;
    if (!file.headerDirty || file.failed) continue;
    const int64_t covered = file.dataBytes;
    std::string message;
    const int synced = syncFile(file.fd, message);
    if (synced < 0) {
      // What was written since the last good sync may not be on disk, so the file goes back to the
      // length that is.
      file.dataBytes = file.syncedBytes;
      failFile(file, message);
      continue;
    }
    if (synced == 0 && !file.unprotected) {
      file.unprotected = true;
      journalDirty = true;
      emit("{\"event\":\"take-unprotected\",\"id\":" + jsonQuoteShort(file.file.id) + "}");
    }
    file.syncedBytes = covered;
    const int64_t reference = std::max<int64_t>(timeReference, 0);
    const std::vector<uint8_t> header =
        buildTakeHeader(file.file.channels, options.rate, file.file.bits, static_cast<uint64_t>(covered),
                        {file.file.description, "Rero Rodadu", file.file.date}, reference);
    // When this write fails, headerDirty and headerDataBytes stay as they were, so a later call
    // tries again.
    if (writeAt(file.fd, header.data(), header.size(), 0, message)) {
      file.headerDataBytes = covered;
      file.headerTimeReference = reference;
      file.headerDirty = file.dataBytes != covered;
    }
  }
}

void Recorder::writerHousekeeping() {
  protectFiles();
  const double rate = options.rate;
  // Counts recorded frames, not clock time: with spaceCheckSeconds at 5 and a rate of 48000, the
  // disk is asked every 240000 frames or so.
  if (takeFirstFrame >= 0 &&
      nextFrame - takeFirstFrame >= static_cast<int64_t>(rate * options.spaceCheckSeconds) + spaceCheckedFrames) {
    spaceCheckedFrames = nextFrame - takeFirstFrame;
    const int64_t free = bytesPerSecond > 0 ? freeSpaceNow() : -1;
    if (free >= 0) {
      const double seconds = static_cast<double>(free) / bytesPerSecond;
      if (seconds < 30 && !urgentWarned) {
        // Sets both flags, so a "low" event cannot follow an "urgent" one. Each is sent at most
        // once a take.
        urgentWarned = lowWarned = true;
        spaceEvent("urgent", seconds, NAN);
      } else if (seconds < 120 && !lowWarned) {
        lowWarned = true;
        spaceEvent("low", seconds, NAN);
      }
    }
  }
  // Worked out once. Until a pass or "at" gives an answer it stays negative, the headers carry 0,
  // and the next call tries again.
  if (timeReference < 0 && takeFirstFrame >= 0 && writtenEnd > takeFirstFrame) {
    int64_t candidate = -1;
    if (std::isfinite(command.at)) {
      // Rounded to the nearest frame, with negative times raised to 0: 2 seconds at 48000 is
      // 96000.
      candidate = static_cast<int64_t>(std::floor(std::max(command.at, 0.0) * rate + 0.5));
    } else if (!takePasses.empty()) {
      const std::vector<TakeRegion> regions =
          computeRegions({takePasses, writtenEnd / rate, takeFirstFrame, writtenEnd, options.rate, latencySeconds,
                          command.windowFrom, command.windowTo, 0.05});
      if (!regions.empty()) {
        // Goes back from the region's start by its offset to where the file's first frame lies:
        // start 3.0 and offset 0.5 give 2.5 seconds, frame 120000.
        candidate = static_cast<int64_t>(std::floor(std::max(regions[0].start - regions[0].offset, 0.0) * rate + 0.5));
      }
    }
    if (candidate >= 0) {
      timeReference = candidate;
      journalDirty = true;
      for (auto& file : takeFiles) {
        // Headers already written carry the old reference, so they are marked for protectFiles
        // just below.
        if (file->dataBytes > 0 && !file->failed) file->headerDirty = true;
      }
      protectFiles();
    }
  }
  if (journalDirty) {
    std::string ignored;
    if (writeJournalNow(ignored)) journalDirty = false;
  }
}

// Closes the file's account at dataBytes, so a caller has to set that first to the length it can
// vouch for. Setting failed keeps the later steps of the writer away from the file, and whatever
// was staged is dropped.
void Recorder::failFile(TakeFile& file, const std::string& message) {
  if (file.failed) return;
  file.headerDirty = false;
  file.failed = true;
  file.staged = 0;
  truncateFile(file.fd, static_cast<uint64_t>(file.headerBytes + file.dataBytes));
  std::string ignored;
  syncFile(file.fd, ignored);
  const std::vector<uint8_t> header =
      buildTakeHeader(file.file.channels, options.rate, file.file.bits, static_cast<uint64_t>(file.dataBytes),
                      {file.file.description, "Rero Rodadu", file.file.date}, std::max<int64_t>(timeReference, 0));
  // Comes after the cut and its sync, so the header states a length the file already has.
  if (writeAt(file.fd, header.data(), header.size(), 0, ignored)) syncFile(file.fd, ignored);
  file.syncedBytes = file.headerDataBytes = file.dataBytes;
  emit("{\"event\":\"take-failed\",\"id\":" + jsonQuoteShort(file.file.id) + ",\"message\":" + jsonQuoteShort(message) +
       "}");
  // Failed files return early above, so this is reached once per file and the event goes out once,
  // with the last of them.
  if (std::all_of(takeFiles.begin(), takeFiles.end(), [](const auto& f) { return f->failed; })) {
    emit("{\"event\":\"take-all-failed\",\"session\":" + jsonQuoteShort(command.session) + "}");
  }
}

// "from" counts peaks already sent, so a reader can place the line: 16 means it starts 16 * 512 =
// 8192 frames after "first".
void Recorder::sendPeaks(TakeFile& file) {
  if (file.peaks.empty()) return;
  std::string line = "{\"event\":\"take-peaks\",\"session\":" + jsonQuoteShort(command.session) +
                     ",\"file\":" + jsonQuoteShort(file.file.id) + ",\"first\":" +
                     jsonShortNumber(takeFirstFrame < 0 ? NAN : static_cast<double>(takeFirstFrame)) +
                     ",\"from\":" + std::to_string(file.peaksSent) + ",\"frames\":512,\"peaks\":[";
  for (size_t i = 0; i < file.peaks.size(); ++i) line += (i ? "," : "") + peakText(file.peaks[i]);
  emit(line + "]}");
  file.peaksSent += static_cast<int64_t>(file.peaks.size());
  file.peaks.clear();
  file.peaksSentAt = steadyNowNs();
}

void Recorder::flushPeaks(bool final) {
  if (!final) {
    sendDuePeaks();
    return;
  }
  for (auto& file : takeFiles) {
    if (!file->isTake) continue;
    // The last window is usually shorter than 512 frames; its peak is sent all the same, so the
    // end of the take is not lost.
    if (file->peakCount > 0) {
      if (file->peaks.size() == file->peaks.capacity()) sendPeaks(*file);
      file->peaks.push_back(file->peakMax);
      file->peakMax = 0.0f;
      file->peakCount = 0;
    }
    sendPeaks(*file);
  }
}

// Writes a take that is already in memory by running it through writeBlock, so captured and live
// takes share the same path to disk.
void Recorder::pumpCapture() {
  takeFirstFrame = nextFrame = writtenEnd = capturedStart;
  firstBlockFrame.store(capturedStart, std::memory_order_relaxed);
  takePasses = capturePasses;
  // Numbers given to later passes go on after the captured ones.
  nextPassNumber = static_cast<int32_t>(takePasses.size()) + 1;
  std::string ignored;
  journalDirty = !writeJournalNow(ignored);
  // Channels past historyChannels are never filled and stay zero, so files on those inputs get
  // silence.
  std::vector<float> work(static_cast<size_t>(options.block) * ringChannels, 0.0f);
  for (int64_t f = 0; f < capturedFrames; f += options.block) {
    const int n = static_cast<int>(std::min<int64_t>(capturedFrames - f, options.block));
    for (int c = 0; c < historyChannels; ++c) {
      // captured holds one run of capturedFrames per channel, and work one run of a block per
      // channel. A short last block leaves older samples behind it, which writeBlock does not
      // read.
      std::copy_n(captured.begin() + c * capturedFrames + f, n, work.begin() + c * options.block);
    }
    writeBlock(work.data(), n);
  }
  writtenEnd = nextFrame;
  writerHousekeeping();
  sendDuePeaks();
  // Without a captured pass end, the take stops where its audio does.
  stopFrame.store(capturedPassEnd >= 0 ? capturedPassEnd : writtenEnd, std::memory_order_relaxed);
  captured.clear();
  // clear alone would keep the storage; this asks for it to be released.
  captured.shrink_to_fit();
}

}  // namespace zent::engine::live
