// The live engine's statistics and telemetry at the edges of each block:
// meter history, tuner and tap capture rings, the output taps' summary, the
// load figures and the publication into the telemetry file.
#include <algorithm>
#include <cstring>

#include "engine/live/engine/engine.h"
#include "engine/live/engine/trace_ring.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Width of one tap's row in the summary. It must match the eight values listed in
// publishBlockStatistics, in the same order.
constexpr size_t kSummaryValues = 8;
constexpr size_t kLoudnessValues = 3;
// Capacity of an input stage's ring, which readStageMeters fills on the node's thread and
// collectMeters empties once per block.
constexpr size_t kStageMeterRecords = 64;

}  // namespace

// Turns an insert slot and a stage into a board index, or -1 when there is none. Stage -1 is the
// shell, 0 the main processor, 1 and up the chain stages, hence the + 1 below. With slotStart {0,
// 3} and six entries, slot 1 stage 0 reads entry 4, while slot 0 stage 2 would land on 3, which
// belongs to slot 1, and gives -1.
int32_t MeterLookup::entry(int32_t slot, int32_t stage) const {
  if (slot < 0 || static_cast<size_t>(slot) >= slotStart.size()) return -1;
  const int32_t at = slotStart[static_cast<size_t>(slot)] + stage + 1;
  // A slot's entries end where the next slot's begin; the last slot has no successor, so the
  // table's size closes it.
  const int32_t end = static_cast<size_t>(slot) + 1 < slotStart.size() ? slotStart[static_cast<size_t>(slot) + 1]
                                                                        : static_cast<int32_t>(entries.size());
  return at >= slotStart[static_cast<size_t>(slot)] && at < end ? entries[static_cast<size_t>(at)] : -1;
}

// Sizes and resets the tables that the block methods below index without resizing. It reads the
// runtimes, track states, insert taps, master chain and output taps, so those must be in place
// first.
template <typename T>
void Engine<T>::prepareStatistics() {
  EngineStatistics<T>& s = telemetryState;
  const int32_t n = options.block;
  const size_t tracks = graph.tracks.size();
  s.load.late.store(0, std::memory_order_relaxed);
  s.load.blockLoad = s.load.averageLoad = s.load.windowPeak = s.load.loadPeak = s.load.cpu = 0.0;
  s.load.windowStart = -1;
  s.load.windowBlocks = statisticsWindow(n);
  s.load.busyAtStart.assign(static_cast<size_t>(options.threads), 0);
  s.load.threads.assign(static_cast<size_t>(options.threads), ThreadLoad{});
  // The record is allocated on the first call and reused afterwards; only its contents start
  // again.
  if (!s.record) s.record = std::make_unique<LoadSnapshot>();
  *s.record = LoadSnapshot{};
  s.aheadWaitsSeen = 0;

  // Meter sources: inserts (shell, processor, chain stages), input stages,
  // output stages.
  MeterBoard& board = s.board;
  board.reset();
  s.lookups.assign(tracks, MeterLookup{});
  s.stageMeters.clear();
  // The vector is emptied first so that rings of an earlier graph are freed and tracks without a
  // metered input stage hold null.
  s.stageMeters.resize(tracks);
  for (size_t t = 0; t < tracks; ++t) {
    MeterLookup& look = s.lookups[t];
    const auto track = static_cast<int32_t>(t);
    const std::vector<InsertSlot>& slots = runtimes[t].slots;
    for (size_t k = 0; k < slots.size(); ++k) {
      const InsertSlot& slot = slots[k];
      const auto insert = static_cast<int32_t>(k);
      const size_t start = look.entries.size();
      look.slotStart.push_back(static_cast<int32_t>(start));
      // A slot takes one entry for the shell, one for the main processor and one per chain stage,
      // so two stages make four. Entries stay -1 where a processor is absent or has no meters.
      look.entries.resize(start + 2 + slot.stages.size(), -1);
      // The board lists the main processor, its chain stages, then the
      // shell; the lookup keeps the shell first.
      auto add = [&](const dsp::Processor* p, int32_t sub, size_t at) {
        // The order of the calls to add sets the board's order, while the argument at sets the
        // place in the lookup; the two differ on purpose.
        if (p != nullptr && p->hasMeters()) look.entries[at] = board.add(track, insert, sub);
      };
      // For an external slot the main processor and the chain stages are left out, but its shell
      // is still listed below.
      add(slot.external == nullptr ? slot.processor.get() : nullptr, 0, start + 1);
      for (size_t c = 0; c < slot.stages.size(); ++c) {
        add(slot.external == nullptr ? slot.stages[c].get() : nullptr, static_cast<int32_t>(c) + 1, start + 2 + c);
      }
      add(slot.shell.get(), -1, start);
    }
  }
  // A second pass, so that the input stages follow the inserts of the whole graph on the board.
  // They are marked with insert -2 and the output stages with track -1 and insert -3.
  for (size_t t = 0; t < tracks; ++t) {
    const dsp::Processor* stage = trackStates[t].inputStage.get();
    if (stage == nullptr || !stage->hasMeters()) continue;
    s.lookups[t].stage = board.add(static_cast<int32_t>(t), -2, 0);
    s.stageMeters[t] = std::make_unique<EventRing<MeterRecord>>(kStageMeterRecords);
  }
  s.outputStageEntries.assign(masterChain.processors.size(), -1);
  for (size_t k = 0; k < masterChain.processors.size(); ++k) {
    if (masterChain.processors[k]->hasMeters()) s.outputStageEntries[k] = board.add(-1, -3, static_cast<int32_t>(k));
  }
  // Sized after the last board.add, so that there is one mark per source.
  board.sourcesPublished.assign(board.sources.size(), 0);

  // Tuner feeds: the first "zent-tuner" insert of each track.
  s.feeds.clear();
  // -1 stands for a track without a tuner insert; pointTelemetry then sets no feed.
  s.feedOfTrack.assign(tracks, -1);
  for (size_t t = 0; t < tracks; ++t) {
    if (runtimes[t].tunerSlot < 0) continue;
    s.feedOfTrack[t] = static_cast<int32_t>(s.feeds.size());
    // Feeds and board tuners are appended together because collectMeters pairs them by index. The
    // reference holds just for this round, since a later append may move the feeds.
    TunerFeed<T>& feed = s.feeds.emplace_back();
    feed.track = static_cast<int32_t>(t);
    // A node rendered ahead needs a plane for the current block and one per block ahead, or it
    // would overwrite samples not yet collected. With ahead 3, blocks 8 to 11 use planes 0 to 3.
    feed.slots = nodes.nodes[t].live ? 1 : options.ahead + 1;
    feed.planes.assign(static_cast<size_t>(feed.slots) * static_cast<size_t>(n), T(0));
    TunerTap& tap = board.tuners.emplace_back();
    tap.track = feed.track;
    tap.insert = runtimes[t].tunerSlot;
  }
  board.tunersPublished.assign(board.tuners.size(), 0);

  // Tap capture entries and the per-node pointers the insert pass fills.
  s.captureSlots = options.ahead + 1;
  for (TapCapture& c : s.captures) {
    c.planes.assign(static_cast<size_t>(s.captureSlots) * kSignalTapChannels * static_cast<size_t>(n), 0.0f);
    // Atomics can be neither copied nor moved, so the claims live in a plain array rather than a
    // vector that is reassigned.
    c.claims = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(s.captureSlots));
    // All bits set marks a slot that no block has claimed yet; pointTelemetry tests for this
    // value.
    for (int32_t k = 0; k < s.captureSlots; ++k) c.claims[k].store(~0ull, std::memory_order_relaxed);
  }
  // Both tables take the shape of insertTaps, one row per node and one place per insert, because
  // pointTelemetry uses the same indices for the three.
  s.insertStamps.assign(insertTaps.size(), {});
  s.capturePointers.assign(insertTaps.size(), {});
  for (size_t k = 0; k < insertTaps.size(); ++k) {
    s.insertStamps[k].assign(insertTaps[k].size(), 0);
    s.capturePointers[k].assign(insertTaps[k].size(), nullptr);
  }

  // Output taps: tracks, the master (or the output after output stages),
  // sends, track inputs, device inputs.
  s.outputTaps.clear();
  // Addresses are stored, not copies, so the tap vectors must not grow or be rebuilt without
  // preparing the statistics again. The order here is the row order of the summary and loudness
  // tables.
  for (MeterTap& tap : taps) s.outputTaps.push_back(&tap);
  s.outputTaps.push_back(masterChain.processors.empty() ? &master : &output);
  for (MeterTap& tap : sendTaps) s.outputTaps.push_back(&tap);
  for (MeterTap& tap : inputTaps) s.outputTaps.push_back(&tap);
  for (MeterTap& tap : deviceInputTaps) s.outputTaps.push_back(&tap);
  const size_t outputs = s.outputTaps.size();
  s.summary.assign(outputs * kSummaryValues, 0.0f);
  s.loudness.assign(outputs * kLoudnessValues, 0.0f);
  s.heldPeaks.assign(outputs * 2, 0.0);
  s.meterFrames = 0;
  s.loudnessAt = loudnessFrames(rate);
  // The counts from which the tap rows can be divided into groups. The single master row after the
  // tracks is not counted.
  s.layout[0] = static_cast<uint32_t>(tracks);
  s.layout[1] = static_cast<uint32_t>(sendTaps.size());
  s.layout[2] = static_cast<uint32_t>(inputTaps.size());
  s.layout[3] = static_cast<uint32_t>(options.inputChannels);

  // One row more than there are tracks: the last, at index tracks, is the master's.
  s.costs.assign((tracks + 1) * kProfileValues, 0.0f);
  s.costTotals.assign(tracks + 1, 0);
  s.profileNumber = 0;
  s.masterChainNs = s.masterChainLargestNs = 0;
}

// A track node's pointers into the telemetry state for block b: the tuner
// feed and the capture planes of its tapped inserts.
template <typename T>
void Engine<T>::pointTelemetry(TrackWires<T>& w, int32_t node, size_t t, int64_t b, int32_t offset) {
  EngineStatistics<T>& s = telemetryState;
  const int32_t f = s.feedOfTrack[t];
  if (f >= 0) {
    TunerFeed<T>& feed = s.feeds[static_cast<size_t>(f)];
    // The block number picks the plane, by the same remainder that collectMeters uses, and the
    // offset moves to the frame within the block where this run starts.
    w.io.tunerFeed = feed.planes.data() + static_cast<size_t>(b % feed.slots) * static_cast<size_t>(blockFrames) +
                     static_cast<size_t>(offset);
  }
  const std::vector<int32_t>& row = insertTaps[static_cast<size_t>(node)];
  std::vector<T*>& pointers = s.capturePointers[static_cast<size_t>(node)];
  bool any = false;
  const auto slot = static_cast<size_t>(b % s.captureSlots);
  for (size_t k = 0; k < row.size(); ++k) {
    // Cleared first, so that a pointer from an earlier block does not survive when the insert is
    // untapped or the claim is lost.
    pointers[k] = nullptr;
    if (row[k] < 0) continue;
    TapCapture& c = s.captures[static_cast<size_t>(row[k])];
    // The claim joins the block number, held above the low 24 bits, with the tap's stamp, so
    // samples taken under another tap setting do not match.
    const uint64_t mine = TapCapture::claim(b, s.insertStamps[static_cast<size_t>(node)][k]);
    uint64_t seen = c.claims[slot].load(std::memory_order_acquire);
    // Takes the slot if it is free or held by an older block, and stops if the claim is already
    // ours or belongs to the same or a later block. With four slots, block 9 may replace block 5
    // in slot 1 but not block 13. The weak exchange can fail without cause and reloads seen, hence
    // the loop.
    while (seen != mine && (seen == ~0ull || (seen >> 24) < static_cast<uint64_t>(b)) &&
           !c.claims[slot].compare_exchange_weak(seen, mine, std::memory_order_acq_rel)) {
    }
    // The loop ends both on success and on a foreign claim, so the slot is read again to tell them
    // apart.
    if (c.claims[slot].load(std::memory_order_relaxed) != mine) continue;  // another node has this block
    float* planes = c.planes.data() + slot * kSignalTapChannels * static_cast<size_t>(blockFrames) +
                    static_cast<size_t>(offset);
    pointers[k] = reinterpret_cast<T*>(planes);
    any = true;
  }
  w.io.insertCapture = any ? pointers.data() : nullptr;
  // The channels lie a full block apart even when the run starts at an offset and covers part of
  // the block.
  w.io.insertCaptureStride = blockFrames;
}

// Node thread: the input stage's meter values, stamped with the block.
template <typename T>
void Engine<T>::readStageMeters(size_t t) {
  EventRing<MeterRecord>* ring = telemetryState.stageMeters[t].get();
  dsp::Processor* stage = trackStates[t].inputStage.get();
  if (ring == nullptr || stage == nullptr) return;
  MeterRecord record;
  record.slot = -2;
  // The input stage has no frame stamp of its own and borrows that of the track's first side.
  record.frame = runtimes[t].sides[0].meterFrame;
  // One call yields one set of values and zero means nothing is left, so reading goes on until the
  // processor is drained.
  for (record.count = stage->readMeters(record.values, kMeterValues); record.count > 0;
       record.count = stage->readMeters(record.values, kMeterValues)) {
    ring->push(record);
  }
}

// Writes straight to the board with no ring between, so it must not run while another thread
// writes the board's sources.
template <typename T>
void Engine<T>::storeProcessorMeters(dsp::Processor& p, int32_t entry) {
  double values[kMeterValues];
  for (int32_t count = p.readMeters(values, kMeterValues); count > 0; count = p.readMeters(values, kMeterValues)) {
    storeMeterValues(telemetryState.board.sources, entry, values, count);
  }
}

// After the output stages ran: their time, and their meter values.
template <typename T>
void Engine<T>::finishMasterChain(int64_t elapsedNs) {
  EngineStatistics<T>& s = telemetryState;
  // Clamped before the conversion, since a negative time would wrap to a huge unsigned value and
  // spoil both the sum and the largest run.
  const auto elapsed = static_cast<uint64_t>(std::max<int64_t>(0, elapsedNs));
  // The sum keeps growing and closeCostWindow takes differences from it; the largest run is
  // restarted there for each window.
  s.masterChainNs += elapsed;
  s.masterChainLargestNs = std::max(s.masterChainLargestNs, elapsed);
  const std::vector<int32_t>& entries = s.outputStageEntries;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k] >= 0) storeProcessorMeters(*masterChain.processors[k], entries[k]);
  }
}

// Device thread, after the outputs: tuner rings, tap capture rings and the
// meter records the nodes left for this block.
template <typename T>
void Engine<T>::collectMeters(int64_t b) {
  EngineStatistics<T>& s = telemetryState;
  MeterBoard& board = s.board;
  const auto n = static_cast<size_t>(blockFrames);
  for (size_t f = 0; f < s.feeds.size(); ++f) {
    const TunerFeed<T>& feed = s.feeds[f];
    TunerTap& tap = board.tuners[f];
    const T* from = feed.planes.data() + static_cast<size_t>(b % feed.slots) * n;
    // written counts frames since the start and its remainder gives the place in the ring, so it
    // is raised only after the whole block is stored.
    for (size_t i = 0; i < n; ++i) tap.ring[(tap.written + i) % kTunerRing] = static_cast<float>(from[i]);
    tap.written += n;
  }
  const auto slot = static_cast<size_t>(b % s.captureSlots);
  for (int32_t k = 0; k < kSignalTaps; ++k) {
    const TapSlot& table = tapTable[static_cast<size_t>(k)];
    SignalTap& tap = board.taps[k];
    // A changed stamp means the tap was set anew. The count restarts so that frames of the former
    // signal are not taken for the new one.
    if (tap.configuration != table.stamp) {
      tap.configuration = table.stamp;
      tap.on = table.active;
      tap.track = table.track;
      tap.insert = table.insert;
      tap.written = 0;
    }
    const TapCapture& c = s.captures[k];
    // Copies only when the slot was claimed for this very block under the current stamp; an insert
    // that did not run, or ran under an older setting, leaves no match.
    if (!table.active || c.claims[slot].load(std::memory_order_acquire) != TapCapture::claim(b, table.stamp)) continue;
    captureTap(board.taps.get(), kSignalTaps, k, c.planes.data() + slot * kSignalTapChannels * n,
               blockFrames, blockFrames, b * blockFrames);
  }
  for (size_t t = 0; t < s.lookups.size(); ++t) {
    MeterLookup& look = s.lookups[t];
    for (int32_t side = 0; side < 2; ++side) {
      EventRing<MeterRecord>* ring = runtimes[t].sides[side].meterRing.get();
      if (ring == nullptr) continue;
      MeterRecord& r = look.held[side];
      // A popped record cannot be put back, so one from a block rendered ahead is held until its
      // turn. At block 10, records for 10 and 11 are both popped: the first is stored, the second
      // held. At block 11 holding skips the pop and the held record is stored first.
      while (look.holding[side] || ring->pop(r)) {
        if (r.frame > b) {
          look.holding[side] = true;
          break;
        }
        look.holding[side] = false;
        storeMeterValues(board.sources, look.entry(r.slot, r.stage), r.values, r.count);
      }
    }
    // Input stage records need no lookup by slot, as a track has a single board index for them.
    EventRing<MeterRecord>* stage = s.stageMeters[t].get();
    MeterRecord r;
    while (stage != nullptr && stage->pop(r)) storeMeterValues(board.sources, look.stage, r.values, r.count);
  }
}

// Output taps (the summary of the frames closed in block b), the load
// figures, and the publication.
template <typename T>
void Engine<T>::publishBlockStatistics(int64_t blockStart, int64_t b) {
  EngineStatistics<T>& s = telemetryState;
  LoadSnapshot& rec = *s.record;
  int32_t largest = 0;
  for (size_t i = 0; i < s.outputTaps.size(); ++i) {
    const MeterTap& tap = *s.outputTaps[i];
    const auto page = static_cast<size_t>(b % tap.pageCount);
    const MeterPage& entry = tap.pages[page];
    // Pages are reused in turn, so a page with another block number holds old values and is passed
    // over.
    if (entry.block != b) continue;
    double* held = &s.heldPeaks[2 * i];
    // Peaks are raised before the count is checked, so a block in which no meter frame closed
    // still adds its peak.
    held[0] = std::max(held[0], entry.blockPeakLeft);
    held[1] = std::max(held[1], entry.blockPeakRight);
    if (entry.count <= 0) continue;
    // The last frame closed in the block stands for it. On page 2 with capacity 8 and three
    // entries, that is index 2 * 8 + 2 = 18.
    const MeterEntry& e = tap.entries[page * static_cast<size_t>(tap.pageCapacity) + static_cast<size_t>(entry.count - 1)];
    float* sum = &s.summary[kSummaryValues * i];
    const double values[kSummaryValues] = {e.peakLeft, e.peakRight, e.rmsLeft, e.rmsRight, held[0], held[1], e.peak, e.rms};
    for (size_t v = 0; v < kSummaryValues; ++v) sum[v] = static_cast<float>(values[v]);
    float* loud = &s.loudness[kLoudnessValues * i];
    loud[0] = static_cast<float>(e.momentary);
    loud[1] = static_cast<float>(e.shortTerm);
    loud[2] = static_cast<float>(e.momentaryMax);
    // Taps may close different numbers of frames in a block; the largest number advances the
    // shared frame count.
    largest = std::max(largest, entry.count);
  }
  const auto taps = static_cast<int32_t>(s.outputTaps.size());
  if (largest > 0) {
    s.meterFrames += static_cast<uint64_t>(largest);
    rec.analysers = s.summary.data();
    rec.loudness = s.loudness.data();
  } else {
    // The record lives on between blocks, so without this it would still point to the rows of an
    // earlier block.
    rec.analysers = nullptr;
    rec.loudness = nullptr;
  }

  // Read after the summary work above, so that this work counts in the block's measured time.
  const int64_t now = steadyNowNs();
  BlockLoad& f = s.load;
  // True when the block ends a statistics window. The cost rows are attached to the record for
  // that block alone.
  if (measureBlock(f, blockStart, now, period, b, scheduler.stats(0).busyNs, scheduler.lastWait())) {
    closeWindow(f, now, scheduler);
    closeCostWindow();
    rec.profile = s.costs.data();
  }
  const uint64_t waits = scheduler.aheadWaits();
  // However many waits were added since the last block, a single trace event is written.
  if (waits != s.aheadWaitsSeen) {
    s.aheadWaitsSeen = waits;
    traceEvent(2, 12, kTraceDeviceThread, b, 0, 0.0);
  }
  if (telemetry == nullptr) {
    // Without telemetry the figures are still kept, but the profile pointer must not linger until
    // a later block.
    rec.profile = nullptr;
    return;
  }

  const TransportState next = transportAt();
  rec.threads = options.threads;
  rec.blocks = static_cast<uint64_t>(b + 1);
  rec.dropouts = dropouts.load(std::memory_order_relaxed);
  rec.late = f.late.load(std::memory_order_relaxed);
  rec.misses = aheadWaits();
  rec.skipped = skippedBlocks();
  rec.load = f.blockLoad;
  rec.loadAvg = f.averageLoad;
  rec.loadPeak = f.loadPeak;
  rec.cpu = f.cpu;
  rec.position = next.anchorFrame;
  rec.playing = next.playing != 0 ? 1 : 0;
  rec.rate = static_cast<uint32_t>(rate);
  rec.block = static_cast<uint32_t>(blockFrames);
  rec.ahead = static_cast<uint32_t>(options.ahead);
  rec.timeNs = now;
  // Bounded by the record's fixed array as well as by the threads measured; rec.threads still
  // gives the full number.
  const size_t threads = std::min<size_t>(f.threads.size(), kTelemetryThreads);
  std::copy_n(f.threads.data(), threads, rec.threadLoads);
  rec.analyserCount = taps;
  rec.analyserStep = taps > 0 ? static_cast<uint32_t>(s.outputTaps[0]->frameLength) : 0;
  rec.generation = static_cast<uint32_t>(options.generation);
  std::copy_n(s.layout, 4, rec.layout);
  rec.analyserSteps = s.meterFrames;
  // An index, not a count: the last cost row, which is the master's.
  rec.profileLast = static_cast<int32_t>(graph.tracks.size());
  rec.profileBlocks = static_cast<uint32_t>(f.windowBlocks);
  // Limited to 32 bits, so that a long period saturates rather than wraps.
  rec.profilePeriodNs = static_cast<uint32_t>(std::min<int64_t>(period, 0xFFFFFFFF));
  rec.profileNumber = s.profileNumber;
  rec.loudnessLast = taps - 1;
  rec.momentaryFrames = static_cast<uint32_t>(s.loudnessAt.momentary);
  rec.shortTermFrames = static_cast<uint32_t>(s.loudnessAt.shortTerm);
  rec.loudnessStep = static_cast<uint32_t>(s.loudnessAt.step);
  rec.loudnessSteps = s.meterFrames;
  telemetry->publishLoad(rec);
  rec.profile = nullptr;
  rec.loudness = nullptr;
  MeterBoard& board = s.board;
  telemetry->publishMeters(board.layout(), static_cast<uint32_t>(options.generation), board.firstPublish,
                           board.sourcesPublished.data(), board.tunersPublished.data(), board.tapsPublished,
                           board.tapConfigurations);
  // Cleared only here, past the early return, so the mark stays set until meters have really been
  // handed to telemetry.
  board.firstPublish = false;
}

// Per track and the master: time per block and the largest run over the
// window, in microseconds; the records' largest runs restart.
template <typename T>
void Engine<T>::closeCostWindow() {
  EngineStatistics<T>& s = telemetryState;
  const size_t tracks = graph.tracks.size();
  const double blocks = static_cast<double>(s.load.windowBlocks);
  for (size_t t = 0; t <= tracks; ++t) {
    uint64_t total = trackCosts[t].totalNs.load(std::memory_order_relaxed);
    // A largest run counts only if it carries the current window's stamp; otherwise it is left
    // over from an earlier window and is taken as zero.
    uint64_t largest = trackCosts[t].stamp.load(std::memory_order_relaxed) == statisticsStamp
                           ? trackCosts[t].largestNs.load(std::memory_order_relaxed)
                           : 0;
    if (t < tracks) {
      total += tailCosts[t].totalNs.load(std::memory_order_relaxed);
      if (tailCosts[t].stamp.load(std::memory_order_relaxed) == statisticsStamp) {
        // For a split track the largest runs of head and tail are added. They may come from
        // different blocks, so the sum is an upper bound.
        largest += tailCosts[t].largestNs.load(std::memory_order_relaxed);
      }
    } else {
      total += s.masterChainNs;  // the master: its sum and its output stages
      largest += s.masterChainLargestNs;
      s.masterChainLargestNs = 0;
    }
    float* entry = &s.costs[t * kProfileValues];
    // The running total less the total at the last close gives this window's nanoseconds. A
    // difference of 5,000,000 over 100 blocks becomes 50 microseconds per block.
    entry[0] = static_cast<float>(static_cast<double>(total - s.costTotals[t]) * 0.001 / blocks);
    entry[1] = static_cast<float>(static_cast<double>(largest) * 0.001);
    s.costTotals[t] = total;
    if (t == tracks) continue;
    // Each insert's time per block; while playing, the largest becomes its
    // cost figure.
    const TrackRuntime<T>& rt = runtimes[t];
    for (size_t i = 0; i < rt.slots.size(); ++i) {
      // Inserts of the whole graph lie in one flat table, and insertOffsets gives the place of the
      // track's first.
      const size_t k = insertOffsets[t] + i;
      const int64_t timer = rt.slotTimes[i].load(std::memory_order_relaxed);
      const auto perBlock = static_cast<float>(static_cast<double>(timer - insertTimerTotals[k]) * 0.001 / blocks);
      insertTimerTotals[k] = timer;
      // The first two values of a row are the track's own, so inserts beyond the remaining places
      // are not published, though their cost figure below is still kept.
      if (i + 2 < static_cast<size_t>(kProfileValues)) entry[2 + i] = perBlock;
      // The figure only rises here, and not while stopped, when a processor may have little to do.
      if (current.playing && perBlock > insertCosts[k].load(std::memory_order_relaxed)) {
        insertCosts[k].store(perBlock, std::memory_order_relaxed);
      }
    }
  }
  // Raising the stamp retires the largest runs of tracks and tails at once, with no write to
  // records that node threads may be using.
  ++statisticsStamp;
  ++s.profileNumber;
}

// The member templates are defined in this source, so other sources can link to them only through
// these instantiations. A method added above and called elsewhere needs its line here.
#define ZENT_ENGINE_STATS(T)                                                           \
  template void Engine<T>::prepareStatistics();                                        \
  template void Engine<T>::pointTelemetry(TrackWires<T>&, int32_t, size_t, int64_t, int32_t); \
  template void Engine<T>::readStageMeters(size_t);                                    \
  template void Engine<T>::storeProcessorMeters(dsp::Processor&, int32_t);             \
  template void Engine<T>::finishMasterChain(int64_t);                                 \
  template void Engine<T>::collectMeters(int64_t);                                     \
  template void Engine<T>::publishBlockStatistics(int64_t, int64_t);                   \
  template void Engine<T>::closeCostWindow();
ZENT_ENGINE_STATS(float)
ZENT_ENGINE_STATS(double)
#undef ZENT_ENGINE_STATS

}  // namespace zent::engine::live
