// The recorder's audio-thread side (capture, the input history, timing
// shifts) and the capture command that takes a take from the history.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/live/devices/recorder.h"
#include "engine/live/engine/transport.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Runs the recorder on the audio thread and builds a take from past input on request. Each audio
// block goes into the history ring first, with markers for where playback started, jumped or
// stopped, and then into the block ring when a take is armed or recording. The audio side moves
// the state from armed to recording to ending, and publishes samples and markers by storing a
// counter with release after the data. captureFromHistory works from the other side: it copies
// markers and samples out, checks afterwards that they were not overwritten, opens a take and
// hands the samples over by setting the state to kCapture.
constexpr uint64_t kMarkerSlots = 4096;
// Together with kHistoryWaitNs this bounds the wait for late input: 400 waits of 5 ms, about 2
// seconds.
constexpr int kHistoryWaits = 400;
constexpr int64_t kHistoryWaitNs = 5000000;
// A linear sample magnitude, about -50 dB relative to full scale at 1.0.
constexpr float kSoundLevel = 0.003f;

// -1 means the position runs on without wrapping, which also holds when playback was anchored at
// or past the loop's end.
int64_t markerLoopEnd(const TransportState& t) { return t.looping && t.anchorFrame < t.loopEnd ? t.loopEnd : -1; }

// Input c of the block as floats into dest (zeros when missing).
void copyInput(float* dest, int count, const double* const* inputs, int inputCount, int c) {
  const double* source = inputs && c < inputCount ? inputs[c] : nullptr;
  if (!source) {
    std::fill(dest, dest + count, 0.0f);
    return;
  }
  for (int i = 0; i < count; ++i) dest[i] = static_cast<float>(source[i]);
}

}  // namespace

// A plain load and store is enough for the total because the audio thread is its one writer. The
// second counter holds what the next capture() has yet to see; a nonzero value there forces a new
// marker even when the position runs on unbroken.
void Recorder::dropped(int64_t frames) {
  droppedTotal.store(droppedTotal.load(std::memory_order_relaxed) + frames, std::memory_order_release);
  droppedSinceBlock += frames;
}

// Overwrites the oldest marker when the ring is full, since no read counter holds it back. Readers
// must compare the count before and after copying, as captureFromHistory does.
void Recorder::pushHistoryMarker(const HistoryMarker& marker) {
  const uint64_t n = historyMarkersWritten.load(std::memory_order_relaxed);
  historyMarkers[n % kMarkerSlots] = marker;
  historyMarkersWritten.store(n + 1, std::memory_order_release);
}

// Unlike the history markers, passes wait for a reader, so a full ring refuses the new one instead
// of overwriting. The slot is filled before the release store that makes it visible.
void Recorder::pushPass(int64_t frame, int64_t position, int64_t loopEnd) {
  const uint64_t written = passesWritten.load(std::memory_order_relaxed);
  if (written - passesRead.load(std::memory_order_acquire) >= kMarkerSlots) return;  // full: dropped
  passes[written % kMarkerSlots] = {frame, position, loopEnd};
  passesWritten.store(written + 1, std::memory_order_release);
}

void Recorder::writeHistory(int64_t blockStart, int frames, int64_t droppedNow, const TransportState& transport,
                            const double* const* inputs, int inputCount) {
  const int count = std::min(options.block, frames);
  // The copy below does not wrap, so a block has to fit between p and the end of the ring. Each
  // channel is a separate plane of historyFrames samples.
  const int64_t p = blockStart % historyFrames;
  for (int c = 0; c < historyChannels; ++c) {
    copyInput(history.data() + static_cast<size_t>(c) * historyFrames + p, count, inputs, inputCount, c);
  }
  // Markers are stored in shifted frames, while samples are indexed by the unshifted block start.
  // captureFromHistory takes the shift off again.
  const int64_t base = blockStart + droppedTotal.load(std::memory_order_relaxed);
  TransportSegment segments[2];
  const int n = transport.playing ? splitBlockAtTransport(transport, blockStart / std::max(frames, 1), frames, segments)
                                  : 0;
  if (n > 0) {
    for (int s = 0; s < n; ++s) {
      const TransportSegment& seg = segments[s];
      if (seg.playing) {
        // A loop wrap shows up here too, as its second segment starts at a position other than the
        // expected one. A timing shift is charged to the first segment alone.
        const bool jump = seg.position != historyNextPosition || (s == 0 && droppedNow != 0);
        if (!historyPlaying || jump) {
          pushHistoryMarker({base + seg.offset, seg.position, markerLoopEnd(transport),
                             static_cast<uint8_t>(historyPlaying ? 1 : 0)});
        }
        historyPlaying = true;
        historyNextPosition = seg.position + seg.frames;
      } else if (historyPlaying) {
        pushHistoryMarker({base + seg.offset, 0, -1, 2});
        historyPlaying = false;
      }
    }
  } else if (historyPlaying) {
    pushHistoryMarker({base, 0, -1, 2});
    historyPlaying = false;
  }
  // Stored last, so a reader that sees the new end also sees the samples and markers before it.
  historyEnd.store(blockStart + count, std::memory_order_release);
}

// Called once a block. The history is fed in every state, and the rest runs only while a take is
// armed or recording. No path waits: a full ring is counted and passed over.
void Recorder::capture(int64_t blockIndex, int frames, const TransportState& transport, const double* const* inputs,
                       int inputCount) {
  const int64_t blockStart = blockIndex * frames;
  lastBlockFrame.store(blockStart, std::memory_order_release);
  const int64_t droppedNow = droppedSinceBlock;
  droppedSinceBlock = 0;
  if (historyFrames > 0) writeHistory(blockStart, frames, droppedNow, transport, inputs, inputCount);
  // The shift since the take was armed, including the part that arrived just before this block.
  const int64_t droppedInTake = droppedTotal.load(std::memory_order_relaxed) - droppedAtArm;
  int32_t now = state.load(std::memory_order_acquire);
  if (now != kArmed && now != kRecording) return;
  const bool playing = transport.playing != 0;
  if (now == kArmed) {
    firstBlockFrame.store(blockStart, std::memory_order_relaxed);
    wasPlaying = playing;
    nextPosition = endFrame = INT64_MIN;
    if (playing) {
      // When playback is already running, the take needs the frame at which the current loop round
      // began. For example, with an anchor at frame 6400, position 0, a loop of 0 to 48000 and a
      // block at 200000, e is 145600 and e % 48000 is 1600, so f becomes 198400 at position 0,
      // 1600 frames before the block.
      int64_t f = transport.anchorBlock * frames;
      int64_t position = transport.anchorFrame;
      const int64_t loopLength = transport.loopEnd - transport.loopStart;
      if (transport.looping && transport.anchorFrame < transport.loopEnd && loopLength > 0) {
        const int64_t toEnd = transport.loopEnd - transport.anchorFrame;
        const int64_t e = blockStart - f - toEnd;
        if (e >= 0) {
          f = f + toEnd + e - e % loopLength;
          position = transport.loopStart;
        }
      }
      // The round began before any shift that is new in this block, so that shift is left out
      // here; the segment loop further down pushes its own marker for it. Setting nextPosition
      // keeps that loop from pushing a duplicate when there was no shift.
      pushPass(f + droppedInTake - droppedNow, position, markerLoopEnd(transport));
      nextPosition = transportPositionAt(transport, blockIndex, frames);
    }
    // The writer may have ended the take before its first block.
    if (!state.compare_exchange_strong(now, kRecording, std::memory_order_acq_rel)) return;
  }
  TransportSegment segments[2];
  const int n = playing ? splitBlockAtTransport(transport, blockIndex, frames, segments) : 0;
  // The stop is looked for until it is found once. A transport that has not started yet does not
  // end the take, since wasPlaying is false and there are no segments.
  if (endFrame == INT64_MIN) {
    int64_t stop = INT64_MIN;
    if (stopRequested.load(std::memory_order_acquire) || (wasPlaying && !playing)) {
      stop = blockStart;
    } else {
      for (int s = 0; s < n && stop == INT64_MIN; ++s) {
        if (!segments[s].playing) stop = blockStart + segments[s].offset;
      }
    }
    if (stop != INT64_MIN) {
      stopFrame.store(stop + droppedInTake, std::memory_order_relaxed);
      // Recording runs on for tailFrames past the stop. With a stop at 96000, no shift, a tail of
      // 2400 and blocks of 64, endFrame is 98400 and the first block left out starts at 98432.
      endFrame = std::max(stop, stop + droppedInTake) + tailFrames;
    }
  }
  if (endFrame != INT64_MIN && blockStart >= endFrame) {
    int32_t recording = kRecording;
    // The exchange succeeds only from kRecording, so a state set by another thread in the meantime
    // is not overwritten.
    state.compare_exchange_strong(recording, kEnding, std::memory_order_acq_rel);
    return;
  }
  // Passes are marked up to the stop; the tail carries samples but gets no pass of its own.
  if (endFrame == INT64_MIN && playing && n > 0 && segments[0].playing) {
    const int64_t base = blockStart + droppedInTake;
    for (int s = 0; s < n && segments[s].playing; ++s) {
      if (segments[s].position != nextPosition || (s == 0 && droppedNow != 0)) {
        pushPass(base + segments[s].offset, segments[s].position, markerLoopEnd(transport));
      }
      nextPosition = segments[s].position + segments[s].frames;
    }
  } else if (endFrame != INT64_MIN || !playing) {
    // No real position equals this value, so the next playing segment counts as a jump and gets a
    // marker.
    nextPosition = INT64_MIN;
  }
  wasPlaying = playing;

  const uint64_t written = blocksWritten.load(std::memory_order_relaxed);
  // The counters only grow during a take and their difference is the fill level. The acquire pairs
  // with the reader freeing a slot, so a slot is not rewritten while it is still being read.
  if (written - blocksRead.load(std::memory_order_acquire) < static_cast<uint64_t>(ringBlocks)) {
    const size_t slot = static_cast<size_t>(written % static_cast<uint64_t>(ringBlocks));
    blockStarts[slot] = blockStart;
    const int count = std::min(options.block, frames);
    float* samples = blockSamples.data() + slot * static_cast<size_t>(ringChannels) * options.block;
    for (int c = 0; c < options.inputs; ++c) {
      copyInput(samples + static_cast<size_t>(c) * options.block, count, inputs, inputCount, c);
    }
    blocksWritten.store(written + 1, std::memory_order_release);
  } else {
    // The samples of this block are lost, but its length is kept: overflowEnd lets finishTake
    // extend the files over blocks lost at the very end.
    overflowBlocks.fetch_add(1, std::memory_order_acq_rel);
    overflowFrames.fetch_add(static_cast<uint64_t>(frames), std::memory_order_acq_rel);
    overflowEnd.store(blockStart + frames, std::memory_order_release);
  }
}

// The result is channel-major with a stride of to - from. With a ring of 480000 frames, blocks of
// 64 and an end at 1000000, the earliest readable frame is 520064.
bool Recorder::readHistory(int64_t from, int64_t to, std::vector<float>& out) const {
  // One block of margin: the block being written may already hold new
  // samples before historyEnd moves past it.
  const int64_t end = historyEnd.load(std::memory_order_acquire);
  // Frames before the first block were never written.
  if (historyFrames < 1 || from < 0 || from >= to || end < to || from < end - historyFrames + options.block) {
    return false;
  }
  const int64_t count = to - from;
  out.assign(static_cast<size_t>(historyChannels * count), 0.0f);
  for (int c = 0; c < historyChannels; ++c) {
    const float* plane = history.data() + static_cast<size_t>(c) * historyFrames;
    float* dest = out.data() + static_cast<size_t>(c) * count;
    for (int64_t k = 0; k < count; ++k) dest[k] = plane[(from + k) % historyFrames];
  }
  // The audio thread may have overtaken the range during the copy, so the lower limit is tested
  // again. On false, out may already hold mixed samples and must not be used.
  return from >= historyEnd.load(std::memory_order_acquire) - historyFrames + options.block;
}

// Prefers the last played pass, and falls back to the recent sound on the armed inputs when there
// is none recent enough. It can block the calling thread for about two seconds while late input
// arrives.
int Recorder::captureFromHistory(const RecordCommand& wanted, std::string& error, double defaultLatencySeconds) {
  const double rate = options.rate;
  if (historyFrames < 1) {
    error = "Capture is turned off (start live with --history)";
    return kCaptureFailed;
  }
  if (state.load(std::memory_order_acquire) != kIdle) {
    error = "a take is being recorded";
    return kCaptureFailed;
  }
  for (const RecordFile& f : wanted.files) {
    // Widened to 64 bits so that a huge input number cannot overflow the sum.
    if (f.input < 0 || static_cast<int64_t>(f.input) + f.channels > historyChannels) {
      error = "the input history keeps inputs 1 to " + std::to_string(historyChannels) + " only, and the file " + f.id +
              " takes input " + std::to_string(static_cast<int64_t>(f.input) + f.channels);
      return kCaptureFailed;
    }
  }
  if (!std::isfinite(wanted.correction) || std::fabs(wanted.correction) > rate * 10) {
    error = "a record command's correction is at most 10 seconds of frames";
    return kCaptureFailed;
  }
  RecordCommand copy = wanted;
  // A given latency is taken as it is; the correction, in frames, is added to the default only. At
  // 48000 Hz a correction of 48 adds 1 ms.
  const double latency = std::isfinite(copy.latency) ? copy.latency : defaultLatencySeconds + copy.correction / rate;
  copy.latency = latency;
  const int64_t longest = std::llround(std::max(options.historySeconds, 1.0) * rate);

  // The markers, validated against the ring moving on while copying.
  const uint64_t c0 = historyMarkersWritten.load(std::memory_order_acquire);
  std::vector<HistoryMarker> markers;
  const uint64_t firstMarker = c0 > kMarkerSlots ? c0 - kMarkerSlots : 0;
  for (uint64_t i = firstMarker; i < c0; ++i) markers.push_back(historyMarkers[i % kMarkerSlots]);
  const uint64_t c1 = historyMarkersWritten.load(std::memory_order_acquire);
  // Drops markers whose slots were reused during the copy. If the count went from 5000 to 5003,
  // copying began at 904 while the ring now starts at 907, so the first three go.
  if (c1 > kMarkerSlots && c1 - kMarkerSlots > firstMarker) {
    const uint64_t stale = std::min<uint64_t>(c1 - kMarkerSlots - firstMarker, markers.size());
    markers.erase(markers.begin(), markers.begin() + static_cast<std::ptrdiff_t>(stale));
  }
  const int64_t shift = droppedTotal.load(std::memory_order_acquire);
  // Brings the markers back to the frame numbers the history is indexed by. A marker stored as
  // 48128 under a total shift of 128 becomes 48000 if nothing was dropped since.
  for (HistoryMarker& m : markers) m.frame -= shift;
  const int64_t t = historyEnd.load(std::memory_order_acquire);

  std::vector<float> kept;
  int64_t keptFrames = 0;
  int64_t firstFrame = 0;
  int mode = kCapturedPass;
  std::vector<CapturePass> passList;
  int64_t passEndFrame = -1;

  int64_t startIndex = -1;
  for (int64_t i = static_cast<int64_t>(markers.size()) - 1; i >= 0 && startIndex < 0; --i) {
    if (markers[static_cast<size_t>(i)].kind == 0) startIndex = i;
  }
  int64_t stopIndex = -1;
  // Without a stop marker the pass is still playing and ends at the newest frame held.
  int64_t passEnd = t;
  if (startIndex >= 0) {
    for (size_t i = static_cast<size_t>(startIndex) + 1; i < markers.size() && stopIndex < 0; ++i) {
      if (markers[i].kind == 2) stopIndex = static_cast<int64_t>(i);
    }
    if (stopIndex >= 0) passEnd = markers[static_cast<size_t>(stopIndex)].frame;
  }
  // A pass that ended as long ago as the history length or longer is ignored in favour of the
  // sound search.
  const bool usablePass = startIndex >= 0 && t - passEnd < longest;
  if (usablePass) {
    // (frame / rate + latency) x rate, with the whole frames kept out of
    // the rounding.
    const double latencyFrames = latency * rate;
    // Input arrives later than the timeline it belongs to, so the range moves by the latency,
    // rounded outwards. A latency of 484.8 frames moves the start by 484 and the end by 485.
    const int64_t end = passEnd + static_cast<int64_t>(std::ceil(latencyFrames));
    int64_t start = markers[static_cast<size_t>(startIndex)].frame + static_cast<int64_t>(std::floor(latencyFrames));
    // A long pass loses its beginning, not its end, when it exceeds the history length or the ring
    // has moved on.
    start = std::max({start, end - longest, t - historyFrames + options.block});
    // The end can lie past the newest frame by the latency. If the blocks stop coming, the wait
    // gives up and readHistory refuses the range.
    for (int i = 0; i < kHistoryWaits && historyEnd.load(std::memory_order_acquire) < end; ++i) {
      sleepUntilNs(steadyNowNs() + kHistoryWaitNs);
    }
    if (start >= end || !readHistory(start, end, kept)) {
      error = "the input history did not hold the last pass";
      return kNothingToCapture;
    }
    keptFrames = end - start;
    firstFrame = start;
    const size_t last = stopIndex >= 0 ? static_cast<size_t>(stopIndex) : markers.size();
    int32_t number = 1;
    for (size_t i = static_cast<size_t>(startIndex); i < last; ++i) {
      const HistoryMarker& m = markers[i];
      passList.push_back({number++, m.frame / rate, m.position / rate,
                          m.loopEnd < 0 ? std::numeric_limits<double>::infinity() : m.loopEnd / rate});
    }
    passEndFrame = passEnd;
    // A finite position would make finishTake place the file as one block there instead of working
    // out regions from the passes.
    copy.at = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Sound recorded without a pass has no timeline place of its own, so the command must give
    // one.
    if (!std::isfinite(copy.at)) {
      error = "there was no input to capture";
      return kNothingToCapture;
    }
    // Looks at no more than the last 60 seconds, and at no frame before the first one. If nothing
    // was recorded yet, from is not below t and the call ends here.
    const int64_t from =
        std::max({t - std::min<int64_t>(static_cast<int64_t>(60 * rate), longest), t - historyFrames + options.block,
                  int64_t{0}});
    std::vector<float> all;
    if (from >= t || !readHistory(from, t, all)) {
      error = "there was no input to capture";
      return kNothingToCapture;
    }
    const int64_t count = t - from;
    const auto loud = [&](int64_t k) {
      for (const RecordFile& f : copy.files) {
        for (int c = f.input; c < f.input + f.channels; ++c) {
          if (std::fabs(all[static_cast<size_t>(c * count + k)]) >= kSoundLevel) return true;
        }
      }
      return false;
    };
    int64_t first = -1;
    for (int64_t k = 0; k < count && first < 0; ++k) {
      if (loud(k)) first = k;
    }
    if (first < 0) {
      error = "there was no sound on the armed inputs";
      return kNothingToCapture;
    }
    int64_t last = count - 1;
    while (last > first && !loud(last)) --last;
    // Keeps 0.15 s around the sound, 7200 frames at 48000 Hz. With sound from 10000 to 50000 the
    // kept range is 2800 up to but not including 57201.
    const int64_t margin = std::llround(rate * 0.15);
    const int64_t keepFrom = std::max<int64_t>(0, first - margin);
    const int64_t keepTo = std::min(count, last + margin + 1);
    keptFrames = keepTo - keepFrom;
    kept.resize(static_cast<size_t>(historyChannels * keptFrames));
    for (int c = 0; c < historyChannels; ++c) {
      // Copied plane by plane because the channel stride shrinks from count to keptFrames.
      std::copy_n(all.begin() + c * count + keepFrom, keptFrames, kept.begin() + c * keptFrames);
    }
    firstFrame = from + keepFrom;
    mode = kCapturedSound;
  }
  // Opened before any hand-over field changes, so a failure leaves the state as it was.
  if (!openTake(copy, firstFrame, error, latency)) return kCaptureFailed;
  captured = std::move(kept);
  capturedFrames = keptFrames;
  capturedStart = firstFrame;
  capturedPassEnd = passEndFrame;
  capturePasses = std::move(passList);
  // Must come last: the release store publishes the plain fields above to the thread that sees
  // kCapture.
  state.store(kCapture, std::memory_order_release);
  return mode;
}

}  // namespace zent::engine::live
