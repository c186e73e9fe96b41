/*
 * Publishes engine measurements into a fixed-layout shared memory file and reads them back out of
 * the same mapping. Both sides start from map_, so without a mapping every publish returns at once
 * and every read fails or gives zero. Multi-field groups sit in sections guarded by a counter that
 * is odd during a write; meter records carry a stamp at each end; sample rings are covered by a
 * count of samples written; heartbeat and loader values end with one release store. The writer
 * never waits for a reader, so a reader detects overlap and retries or refuses. Sections take one
 * writer at a time.
 */
#include "engine/live/engine/telemetry_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/live/engine/mapped_file.h"
#include "engine/live/engine/mapped_words.h"

namespace zent::engine::live {

namespace {

using mapped::get;
using mapped::put;

// Where each field lands in the file.
namespace at {
// The 64-bit fields sit on multiples of 8. Thread entries take 32 bytes each from 0x80 up to
// 0x880, which leaves room for 64 of them; kTelemetryThreads may not exceed that.
constexpr size_t loadCounter = 0x10, threads = 0x14, blocks = 0x18, dropouts = 0x20, late = 0x28, misses = 0x30,
                 skipped = 0x38, load = 0x40, loadAvg = 0x48, loadPeak = 0x50, cpu = 0x58, position = 0x60,
                 playing = 0x68, rate = 0x6C, block = 0x70, ahead = 0x74, time = 0x78, threadEntries = 0x80;
// These belong to the section of loadCounter although they lie after the thread entries. The
// analyser values have 0x1000 to 0x41000, which is 8192 entries of eight floats.
constexpr size_t analyserCount = 0x880, generation = 0x884, analyserSteps = 0x888, analyserStep = 0x890,
                 layout = 0x898, analysers = 0x1000;
constexpr size_t heartbeatTime = 0x8A8, heartbeatCount = 0x8B0;
// Voice entries of 32 bytes end where the loader block begins: (0xE00 - 0x8C0) / 32 = 42 entries
// at most.
constexpr size_t previewCounter = 0x8B8, previewCount = 0x8BC, previews = 0x8C0;
// The flag lies inside the loader block, in the four bytes between the 32-bit value at +0x30 and
// the 64-bit one at +0x38.
constexpr size_t loader = 0xE00, loaderFlag = 0xE34;
// The gaps between these offsets set the capacities: 0x2000 bytes of source keys at 16 each hold
// 512 sources, and 0x100 bytes of tuner keys hold 16 tuners. Raising a capacity moves everything
// behind it.
constexpr size_t meterCounter = 0x41000, meterGeneration = 0x41004, sourceCount = 0x41008, tunerCount = 0x4100C,
                 meterValues = 0x41010, recordsKept = 0x41014, tunerRing = 0x41018, sourceKeys = 0x41040,
                 sourceWritten = 0x43040, sourceSlots = 0x44040, tunerKeys = 0x154040, tunerWritten = 0x154140,
                 tunerRings = 0x1541C0, tapHeaders = 0x2541C0, tapRings = 0x2543C0;
// The first 0x40 bytes hold the counter and the header fields, which the code addresses as offsets
// from the counter; the data follows.
constexpr size_t profileCounter = 0xA543C0, profile = 0xA54400;
constexpr size_t loudnessCounter = 0xA66400, loudness = 0xA66440;
}  // namespace at

// A record is a leading stamp, the values and a trailing stamp. With 272 bytes that makes 32
// values.
constexpr size_t kRecordBytes = 8 + kMeterValues * 8 + 8;        // 272
constexpr size_t kSourceBytes = kMeterRecordsKept * kRecordBytes;  // 2176
constexpr size_t kTunerBytes = kTunerRing * 4;
constexpr size_t kTapChannelBytes = kSignalTapFileRing * 4;
constexpr size_t kTapBytes = kSignalTapChannels * kTapChannelBytes;
constexpr int kAttempts = 1000;

// The three checks tie the array sizes to the offsets from the tap rings to the end of the file.
// The offsets before that are not covered, so a changed constant there has to be checked by hand.
static_assert(at::profile + kProfileEntries * kProfileValues * 4 == at::loudnessCounter);
static_assert(at::loudness + kLoudnessEntries * 12 == kTelemetryFileBytes);
static_assert(at::tapRings + kSignalTaps * kTapBytes == at::profileCounter);

// Opens a sequenced section for writing: the counter odd, then the data.
uint32_t beginSection(uint8_t* m, size_t counter) {
  // A plain read followed by a store, not an atomic increment: two writers in one section could
  // both take the same value. A counter at 4 becomes 5 here, and the returned 6 is what endSection
  // stores.
  const uint32_t s = get<uint32_t>(m, counter);
  put<uint32_t>(m, counter, s + 1);
  // Keeps the odd counter ahead of the data stores; otherwise a reader could copy new data while
  // still seeing the old even value on both sides.
  mapped::publishFence();
  return s + 2;
}

// The release store makes the section's data visible to a reader that acquires the even counter.
void endSection(uint8_t* m, size_t counter, uint32_t even) { put<uint32_t>(m, counter, even, std::memory_order_release); }

// The retry rule: `copy` runs while the counter is even and unchanged
// around it; it may refuse (false) what it finds. False after 1000 attempts.
template <typename Copy>
bool readSequenced(uint8_t* m, size_t counter, Copy copy) {
  // Callers rely on this test and pass map_ on unchecked.
  if (m == nullptr) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const uint32_t before = get<uint32_t>(m, counter, std::memory_order_acquire);
    // A write is in progress. The attempt is used up without a pause, so a section left odd ends
    // in false rather than in an endless loop.
    if ((before & 1u) != 0) continue;
    // The copy can run many times and can see half-written data. It must therefore fill only
    // locals that a later run overwrites, and must bound any count it uses as an index.
    const bool taken = copy(before);
    mapped::readFence();
    // A refusal also counts only when the counter stood still, since it may have been based on
    // torn values.
    if (get<uint32_t>(m, counter) == before) return taken;
  }
  return false;
}

void copyFloats(uint8_t* m, size_t to, const float* from, size_t count) {
  for (size_t i = 0; i < count; ++i) put<float>(m, to + 4 * i, from[i]);
}

void readFloats(uint8_t* m, size_t from, float* to, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = get<float>(m, from + 4 * i);
}

// Copies ring samples n in [from, to) between rings of `source` and `file`
// samples (both powers of two, source <= file).
void copyRing(uint8_t* m, size_t ringAt, const float* ring, uint64_t from, uint64_t to, uint64_t source,
              uint64_t file) {
  // Each pass copies up to the nearest of three ends: the range, the source ring or the file ring.
  // With rings of 4 and 8 and samples 6 to 11, the first pass copies 2 (source 2, file 6), the
  // second 3 from the start of both.
  for (uint64_t n = from; n < to;) {
    const uint64_t s = n % source;
    const uint64_t f = n % file;
    const uint64_t run = std::min({to - n, source - s, file - f});
    for (uint64_t i = 0; i < run; ++i) put<float>(m, ringAt + 4 * static_cast<size_t>(f + i), ring[s + i]);
    n += run;
  }
}

// A ring sample written before the copy and not being overwritten after
// it: the writer's batch (one block) is taken as the margin, since it
// stores samples before it publishes their count.
bool ringSample(uint8_t* m, size_t countAt, size_t sampleAt, uint64_t n, uint64_t capacity, float& value) {
  const uint64_t before = get<uint64_t>(m, countAt, std::memory_order_acquire);
  // Sample n exists once the count is at least n + 1.
  if (n >= before) return false;
  const float v = get<float>(m, sampleAt);
  mapped::readFence();
  const uint64_t after = get<uint64_t>(m, countAt);
  const uint32_t block = get<uint32_t>(m, at::block);
  // Before the first publishLoad the block size in the file is still zero, so a whole
  // kSignalTapRing is assumed.
  const uint64_t margin = block > 0 ? block : static_cast<uint64_t>(kSignalTapRing);
  // With capacity 1024, block 128 and a count of 5000, the oldest accepted sample is 5000 + 128 -
  // 1024 = 4104. Older slots may already be receiving the next batch although the count does not
  // show it yet.
  if (n + capacity < after + margin) return false;
  value = v;
  return true;
}

}  // namespace

TelemetryFile::~TelemetryFile() { close(); }

// Replaces any mapping this object already holds. On failure map_ stays null, so later publishes
// do nothing, and the reason is left to mapSharedFile to put in error.
bool TelemetryFile::create(const std::string& path, std::string& error) {
  close();
  uint8_t* m = mapSharedFile(path, kTelemetryFileBytes, "telemetry", fd_, error);
  if (m == nullptr) return false;
  // Readers depend on the zeros: a counter of 0 means never written, a record stamp of 0 matches
  // no record, and a count of 0 refuses every index.
  std::memset(m, 0, kTelemetryFileBytes);
  std::memcpy(m, "ZENTTEL1", 8);
  put<uint32_t>(m, 0x8, 6);
  put<uint32_t>(m, 0xC, kTelemetryFileBytes);
  // Stored last with release, so whoever loads the pointer finds the cleared file and its header
  // complete.
  map_.store(m, std::memory_order_release);
  return true;
}

void TelemetryFile::close() {
  // A repeated close finds null and does nothing. The exchange does not wait for a method that has
  // already loaded the pointer, so publishing and reading must have ended before this runs.
  uint8_t* m = map_.exchange(nullptr, std::memory_order_acq_rel);
  if (m != nullptr) ::munmap(m, kTelemetryFileBytes);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TelemetryFile::publishLoad(const LoadSnapshot& s) {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return;
  const uint32_t even = beginSection(m, at::loadCounter);
  // The clamped count bounds both the loop below and what readers are told, so entries past the
  // table are dropped.
  const int32_t threads = std::clamp(s.threads, 0, kTelemetryThreads);
  put<uint32_t>(m, at::threads, static_cast<uint32_t>(threads));
  put<uint64_t>(m, at::blocks, s.blocks);
  put<uint64_t>(m, at::dropouts, s.dropouts);
  put<uint64_t>(m, at::late, s.late);
  put<uint64_t>(m, at::misses, s.misses);
  put<uint64_t>(m, at::skipped, s.skipped);
  put<double>(m, at::load, s.load);
  put<double>(m, at::loadAvg, s.loadAvg);
  put<double>(m, at::loadPeak, s.loadPeak);
  put<double>(m, at::cpu, s.cpu);
  put<int64_t>(m, at::position, s.position);
  put<uint32_t>(m, at::playing, s.playing);
  put<uint32_t>(m, at::rate, s.rate);
  put<uint32_t>(m, at::block, s.block);
  put<uint32_t>(m, at::ahead, s.ahead);
  put<int64_t>(m, at::time, s.timeNs);
  for (int32_t i = 0; i < threads; ++i) {
    const size_t e = at::threadEntries + 32 * static_cast<size_t>(i);
    put<double>(m, e, s.threadLoads[i].busy);
    put<double>(m, e + 8, s.threadLoads[i].average);
    put<double>(m, e + 16, s.threadLoads[i].peak);
    put<uint64_t>(m, e + 24, s.threadLoads[i].nodes);
  }
  // Without analysers the previous count, generation and values stay in the file and remain
  // readable.
  if (s.analysers != nullptr) {
    const int32_t count = std::clamp(s.analyserCount, 0, kTelemetryAnalysers);
    put<uint32_t>(m, at::analyserCount, static_cast<uint32_t>(count));
    put<uint32_t>(m, at::generation, s.generation);
    put<uint64_t>(m, at::analyserSteps, s.analyserSteps);
    put<uint32_t>(m, at::analyserStep, s.analyserStep);
    for (size_t k = 0; k < 4; ++k) put<uint32_t>(m, at::layout + 4 * k, s.layout[k]);
    copyFloats(m, at::analysers, s.analysers, 8 * static_cast<size_t>(count));
  }
  // Closed before the larger copies, so load readers do not have to wait for them. Profile and
  // loudness have counters of their own; values read from two sections may come from different
  // calls.
  endSection(m, at::loadCounter, even);

  if (s.profile != nullptr) {
    const uint32_t p = beginSection(m, at::profileCounter);
    // Limits the index of the last entry to 0 through kProfileEntries - 1. A negative profileLast
    // becomes 0, so one entry is still copied and s.profile must hold at least that one.
    const int32_t last = std::min(std::max(s.profileLast, 0) + 1, kProfileEntries) - 1;
    put<uint32_t>(m, at::profileCounter + 0x4, static_cast<uint32_t>(last));
    put<uint32_t>(m, at::profileCounter + 0x8, kProfileValues);
    put<uint32_t>(m, at::profileCounter + 0xC, s.generation);
    put<uint64_t>(m, at::profileCounter + 0x10, s.profileNumber);
    put<uint32_t>(m, at::profileCounter + 0x18, s.profileBlocks);
    put<uint32_t>(m, at::profileCounter + 0x1C, s.profilePeriodNs);
    copyFloats(m, at::profile, s.profile, static_cast<size_t>(last + 1) * kProfileValues);
    endSection(m, at::profileCounter, p);
  }

  if (s.loudness != nullptr) {
    const uint32_t l = beginSection(m, at::loudnessCounter);
    const int32_t given = std::max(s.loudnessLast, 0);
    // If the table had 4 entries and loudnessLast were 6, last would be 3: entries 0 to 2 are
    // copied as they are, entry 6 goes to slot 3, and 3 to 5 are left out. When the list fits,
    // last equals given and nothing is skipped.
    const int32_t last = std::min(given + 1, kLoudnessEntries) - 1;
    put<uint32_t>(m, at::loudnessCounter + 0x4, static_cast<uint32_t>(last));
    put<uint32_t>(m, at::loudnessCounter + 0x8, 3);
    put<uint32_t>(m, at::loudnessCounter + 0xC, s.generation);
    put<uint64_t>(m, at::loudnessCounter + 0x10, s.loudnessSteps);
    put<uint32_t>(m, at::loudnessCounter + 0x18, s.momentaryFrames);
    put<uint32_t>(m, at::loudnessCounter + 0x1C, s.shortTermFrames);
    put<uint32_t>(m, at::loudnessCounter + 0x20, s.loudnessStep);
    // The final entry always lands in the last slot.
    copyFloats(m, at::loudness, s.loudness, 3 * static_cast<size_t>(last));
    copyFloats(m, at::loudness + 12 * static_cast<size_t>(last), s.loudness + 3 * static_cast<size_t>(given), 3);
    endSection(m, at::loudnessCounter, l);
  }
}

// The caller keeps the published counts between calls, and only what was added since then is
// copied. The first call after create needs layout set, because the source count in the file is 0
// until then and readMeterSource refuses every index.
void TelemetryFile::publishMeters(const MeterLayout& meters, uint32_t generation, bool layout,
                                  uint64_t* sourcesPublished, uint64_t* tunersPublished, uint64_t* tapsPublished,
                                  uint32_t* tapConfigurations) {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return;
  const int32_t sources = std::clamp(meters.sourceCount, 0, kMeterSources);
  const int32_t tuners = std::clamp(meters.tunerCount, 0, kTunerTaps);
  if (layout) {
    const uint32_t even = beginSection(m, at::meterCounter);
    put<uint32_t>(m, at::meterGeneration, generation);
    put<uint32_t>(m, at::sourceCount, static_cast<uint32_t>(sources));
    put<uint32_t>(m, at::tunerCount, static_cast<uint32_t>(tuners));
    put<uint32_t>(m, at::meterValues, kMeterValues);
    put<uint32_t>(m, at::recordsKept, kMeterRecordsKept);
    put<uint32_t>(m, at::tunerRing, kTunerRing);
    for (int32_t i = 0; i < sources; ++i) {
      const MeterSource& source = meters.sources[i];
      const size_t key = at::sourceKeys + 16 * static_cast<size_t>(i);
      put<uint32_t>(m, key, static_cast<uint32_t>(source.track));
      put<uint32_t>(m, key + 4, static_cast<uint32_t>(source.insert));
      put<uint32_t>(m, key + 8, static_cast<uint32_t>(source.sub));
      put<uint64_t>(m, at::sourceWritten + 8 * static_cast<size_t>(i), 0);
      const size_t slots = at::sourceSlots + kSourceBytes * static_cast<size_t>(i);
      for (size_t k = 0; k < kMeterRecordsKept; ++k) {
        // Clears both stamps so that a record of the previous layout cannot pass for one of the
        // new source. Stamps are n + 1, so 0 never matches.
        put<uint64_t>(m, slots + k * kRecordBytes, 0);
        put<uint64_t>(m, slots + k * kRecordBytes + kRecordBytes - 8, 0);
      }
      // Starting again from 0 makes the loop below publish the records the source still holds.
      sourcesPublished[i] = 0;
    }
    for (int32_t j = 0; j < tuners; ++j) {
      const size_t key = at::tunerKeys + 16 * static_cast<size_t>(j);
      put<uint32_t>(m, key, static_cast<uint32_t>(meters.tuners[j].track));
      put<uint32_t>(m, key + 4, static_cast<uint32_t>(meters.tuners[j].insert));
      put<uint64_t>(m, at::tunerWritten + 8 * static_cast<size_t>(j), 0);
      tunersPublished[j] = 0;
    }
    endSection(m, at::meterCounter, even);
  }

  for (int32_t i = 0; i < sources; ++i) {
    const MeterSource& source = meters.sources[i];
    const uint64_t w = source.count;
    const uint64_t p = sourcesPublished[i];
    if (w == p) continue;
    const size_t slots = at::sourceSlots + kSourceBytes * static_cast<size_t>(i);
    // Starts at the oldest record still kept if the caller fell behind. With 8 kept, p = 3 and w =
    // 20, records 12 to 19 are copied.
    for (uint64_t n = std::max(p, w >= kMeterRecordsKept ? w - kMeterRecordsKept : 0); n < w; ++n) {
      const size_t record = slots + kRecordBytes * static_cast<size_t>(n % kMeterRecordsKept);
      // The leading stamp changes before the values and the trailing one after them;
      // readMeterRecord checks them in the opposite order. Record 10 sits in slot 2 with stamp 11,
      // and record 18 later takes that slot with stamp 19, so a reader caught in between sees the
      // mismatch.
      put<uint64_t>(m, record, n + 1);
      mapped::publishFence();
      const double* values = source.slots[n % kMeterRecordsKept];
      for (size_t v = 0; v < kMeterValues; ++v) put<double>(m, record + 8 + 8 * v, values[v]);
      put<uint64_t>(m, record + kRecordBytes - 8, n + 1, std::memory_order_release);
    }
    // Stored after the records, so a reader that acquires this count finds them in place. It moves
    // outside the layout section and leaves meterCounter untouched.
    put<uint64_t>(m, at::sourceWritten + 8 * static_cast<size_t>(i), w, std::memory_order_release);
    sourcesPublished[i] = w;
  }

  for (int32_t j = 0; j < tuners; ++j) {
    const TunerTap& tuner = meters.tuners[j];
    const uint64_t w = tuner.written;
    const uint64_t p = tunersPublished[j];
    if (w == p) continue;
    // Orders the count stored by the previous call before the samples written now. A reader that
    // picks up one of these samples then re-reads at least that count, which ringSample needs for
    // its margin.
    mapped::publishFence();
    copyRing(m, at::tunerRings + kTunerBytes * static_cast<size_t>(j), tuner.ring,
             std::max(p, w >= kTunerRing ? w - kTunerRing : 0), w, kTunerRing, kTunerRing);
    put<uint64_t>(m, at::tunerWritten + 8 * static_cast<size_t>(j), w, std::memory_order_release);
    tunersPublished[j] = w;
  }

  // Taps are optional: with either array null, sources and tuners have been published and the taps
  // are left alone.
  if (tapsPublished == nullptr || tapConfigurations == nullptr) return;
  const int32_t taps = std::clamp(meters.tapCount, 0, kSignalTaps);
  for (int32_t k = 0; k < taps; ++k) {
    const SignalTap& tap = meters.taps[k];
    const size_t header = at::tapHeaders + 32 * static_cast<size_t>(k);
    if (layout || tap.configuration != tapConfigurations[k]) {
      // With the count at 0, ringSample refuses every sample number until samples of the new
      // configuration are published.
      put<uint64_t>(m, header + 16, 0, std::memory_order_release);
      put<uint32_t>(m, header, static_cast<uint32_t>(tap.track));
      put<uint32_t>(m, header + 4, static_cast<uint32_t>(tap.insert));
      put<uint32_t>(m, header + 12, tap.on ? 1u : 0u);
      // Released after the other header fields, so a reader that acquires the new configuration
      // also sees its on state and the reset count.
      put<uint32_t>(m, header + 8, tap.configuration, std::memory_order_release);
      tapConfigurations[k] = tap.configuration;
      tapsPublished[k] = 0;
    }
    const uint64_t w = tap.written;
    const uint64_t p = tapsPublished[k];
    if (w == p) continue;
    mapped::publishFence();
    // The engine's ring may be shorter than the file's, so only its last kSignalTapRing samples
    // can still be copied. For a ring of 1024, p = 100 and w = 5000, copying starts at 3976.
    const uint64_t from = std::max(p, w >= kSignalTapRing ? w - kSignalTapRing : 0);
    for (int32_t c = 0; c < kSignalTapChannels; ++c) {
      copyRing(m, at::tapRings + kTapBytes * static_cast<size_t>(k) + kTapChannelBytes * static_cast<size_t>(c),
               tap.rings[c], from, w, kSignalTapRing, kSignalTapFileRing);
    }
    // One count serves all channels, so it may advance only after each of them has been copied.
    put<uint64_t>(m, header + 16, w, std::memory_order_release);
    tapsPublished[k] = w;
  }
}

void TelemetryFile::publishPreviewVoices(const PreviewVoiceStatus* voices, int32_t count) {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return;
  // A null list publishes zero voices. Entries past the count keep their old bytes but are hidden
  // by it.
  const int32_t n = voices != nullptr ? std::clamp(count, 0, kTelemetryVoices) : 0;
  const uint32_t even = beginSection(m, at::previewCounter);
  put<uint32_t>(m, at::previewCount, static_cast<uint32_t>(n));
  for (int32_t v = 0; v < n; ++v) {
    const size_t r = at::previews + 32 * static_cast<size_t>(v);
    put<uint32_t>(m, r, voices[v].id);
    put<uint32_t>(m, r + 4, voices[v].state);
    put<double>(m, r + 8, voices[v].position);
    put<uint64_t>(m, r + 16, voices[v].periods);
    put<float>(m, r + 24, voices[v].peak);
    put<uint32_t>(m, r + 28, 0);
  }
  endSection(m, at::previewCounter, even);
}

// Stores the time first and then raises the heartbeat count with release, so a reader that
// acquires the new count sees a time at least as recent. The increment is a separate read and
// write and needs a single calling thread.
void TelemetryFile::publishSessionValue(int64_t timeNs) {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return;
  put<int64_t>(m, at::heartbeatTime, timeNs);
  put<uint64_t>(m, at::heartbeatCount, get<uint64_t>(m, at::heartbeatCount) + 1, std::memory_order_release);
}

void TelemetryFile::publishSessionInfo(const SourceLoaderStats& s) {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return;
  put<uint64_t>(m, at::loader, s.missingFrames);
  put<uint64_t>(m, at::loader + 0x8, s.misses);
  put<int64_t>(m, at::loader + 0x10, s.wholeBytes);
  put<int64_t>(m, at::loader + 0x18, s.chunkBytes);
  put<int64_t>(m, at::loader + 0x20, s.budgetBytes);
  put<uint32_t>(m, at::loader + 0x28, s.wholeSources);
  put<uint32_t>(m, at::loader + 0x2C, s.streamedSources);
  put<uint32_t>(m, at::loader + 0x30, s.chunksWaiting);
  put<uint64_t>(m, at::loader + 0x38, s.chunksLoaded);
  put<uint64_t>(m, at::loader + 0x40, s.bytesRead);
  put<uint64_t>(m, at::loader + 0x48, s.readNs);
  // Marks that the values have been written at least once. It stays 1 from then on and is not a
  // sequence counter.
  put<uint32_t>(m, at::loaderFlag, 1, std::memory_order_release);
}

bool TelemetryFile::readLoad(LoadSnapshot& out) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  LoadSnapshot s;
  const bool ok = readSequenced(m, at::loadCounter, [&](uint32_t counter) {
    if (counter == 0) return false;  // never written
    // Bounded inside the copy because the loop below indexes threadLoads with it before the
    // counter is checked again.
    s.threads = static_cast<int32_t>(std::min<uint32_t>(get<uint32_t>(m, at::threads), kTelemetryThreads));
    s.blocks = get<uint64_t>(m, at::blocks);
    s.dropouts = get<uint64_t>(m, at::dropouts);
    s.late = get<uint64_t>(m, at::late);
    s.misses = get<uint64_t>(m, at::misses);
    s.skipped = get<uint64_t>(m, at::skipped);
    s.load = get<double>(m, at::load);
    s.loadAvg = get<double>(m, at::loadAvg);
    s.loadPeak = get<double>(m, at::loadPeak);
    s.cpu = get<double>(m, at::cpu);
    s.position = get<int64_t>(m, at::position);
    s.playing = get<uint32_t>(m, at::playing);
    s.rate = get<uint32_t>(m, at::rate);
    s.block = get<uint32_t>(m, at::block);
    s.ahead = get<uint32_t>(m, at::ahead);
    s.timeNs = get<int64_t>(m, at::time);
    for (int32_t i = 0; i < s.threads; ++i) {
      const size_t e = at::threadEntries + 32 * static_cast<size_t>(i);
      s.threadLoads[i] = {get<double>(m, e), get<double>(m, e + 8), get<double>(m, e + 16), get<uint64_t>(m, e + 24)};
    }
    s.analyserCount = static_cast<int32_t>(get<uint32_t>(m, at::analyserCount));
    s.generation = get<uint32_t>(m, at::generation);
    s.analyserSteps = get<uint64_t>(m, at::analyserSteps);
    s.analyserStep = get<uint32_t>(m, at::analyserStep);
    for (size_t k = 0; k < 4; ++k) s.layout[k] = get<uint32_t>(m, at::layout + 4 * k);
    return true;
  });
  // The snapshot is replaced whole, so fields not read from the file do not keep the caller's
  // values. On failure out is untouched.
  if (ok) out = s;
  return ok;
}

bool TelemetryFile::readAnalyserEntry(int32_t i, uint32_t& generation, float values[8]) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (i < 0 || i >= kTelemetryAnalysers) return false;
  uint32_t g = 0;
  float v[8];
  const bool ok = readSequenced(m, at::loadCounter, [&](uint32_t) {
    // No test for a counter of 0 is needed: in a fresh file the count is 0 and every index is
    // refused.
    if (static_cast<uint32_t>(i) >= get<uint32_t>(m, at::analyserCount)) return false;
    g = get<uint32_t>(m, at::generation);
    readFloats(m, at::analysers + 32 * static_cast<size_t>(i), v, 8);
    return true;
  });
  if (!ok) return false;
  generation = g;
  std::copy_n(v, 8, values);
  return true;
}

bool TelemetryFile::readPreviewVoice(int32_t i, PreviewVoiceStatus& out) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (i < 0 || i >= kTelemetryVoices) return false;
  PreviewVoiceStatus v;
  const bool ok = readSequenced(m, at::previewCounter, [&](uint32_t counter) {
    if (counter == 0 || static_cast<uint32_t>(i) >= get<uint32_t>(m, at::previewCount)) return false;
    const size_t r = at::previews + 32 * static_cast<size_t>(i);
    v = {get<uint32_t>(m, r), get<uint32_t>(m, r + 4), get<double>(m, r + 8), get<uint64_t>(m, r + 16),
         get<float>(m, r + 24)};
    return true;
  });
  if (ok) out = v;
  return ok;
}

bool TelemetryFile::readSessionInfo(SourceLoaderStats& out) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr || get<uint32_t>(m, at::loaderFlag, std::memory_order_acquire) != 1) return false;
  out.missingFrames = get<uint64_t>(m, at::loader);
  out.misses = get<uint64_t>(m, at::loader + 0x8);
  out.wholeBytes = get<int64_t>(m, at::loader + 0x10);
  out.chunkBytes = get<int64_t>(m, at::loader + 0x18);
  out.budgetBytes = get<int64_t>(m, at::loader + 0x20);
  out.wholeSources = get<uint32_t>(m, at::loader + 0x28);
  out.streamedSources = get<uint32_t>(m, at::loader + 0x2C);
  out.chunksWaiting = get<uint32_t>(m, at::loader + 0x30);
  out.chunksLoaded = get<uint64_t>(m, at::loader + 0x38);
  out.bytesRead = get<uint64_t>(m, at::loader + 0x40);
  out.readNs = get<uint64_t>(m, at::loader + 0x48);
  return true;
}

uint64_t TelemetryFile::heartbeatCount() const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  return m != nullptr ? get<uint64_t>(m, at::heartbeatCount, std::memory_order_acquire) : 0;
}

// The layout counter keeps generation, key and source count consistent with one another. The
// written count keeps advancing outside that section and is read with acquire, so the records it
// covers are visible.
bool TelemetryFile::readMeterSource(int32_t i, MeterSourceInfo& out) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (i < 0 || i >= kMeterSources) return false;
  MeterSourceInfo info;
  const bool ok = readSequenced(m, at::meterCounter, [&](uint32_t) {
    info.generation = get<uint32_t>(m, at::meterGeneration);
    info.sources = get<uint32_t>(m, at::sourceCount);
    if (static_cast<uint32_t>(i) >= info.sources) return false;
    for (size_t k = 0; k < 3; ++k) info.key[k] = get<uint32_t>(m, at::sourceKeys + 16 * static_cast<size_t>(i) + 4 * k);
    info.written = get<uint64_t>(m, at::sourceWritten + 8 * static_cast<size_t>(i), std::memory_order_acquire);
    return true;
  });
  if (ok) out = info;
  return ok;
}

bool TelemetryFile::readMeterRecord(int32_t i, uint64_t n, double values[kMeterValues]) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr || i < 0 || i >= kMeterSources) return false;
  const size_t record = at::sourceSlots + kSourceBytes * static_cast<size_t>(i) +
                        kRecordBytes * static_cast<size_t>(n % kMeterRecordsKept);
  // The trailing stamp proves that record n was complete before the values are read. A record not
  // yet written, or already replaced, fails here.
  if (get<uint64_t>(m, record + kRecordBytes - 8, std::memory_order_acquire) != n + 1) return false;
  double v[kMeterValues];
  for (size_t k = 0; k < kMeterValues; ++k) v[k] = get<double>(m, record + 8 + 8 * k);
  mapped::readFence();
  // The leading stamp changes first when the slot is reused, so finding it still at n + 1 after
  // the copy shows that the values were not being overwritten.
  if (get<uint64_t>(m, record) != n + 1) return false;
  std::copy_n(v, kMeterValues, values);
  return true;
}

// The sample number n counts from the last layout change, not from a position in the ring. A false
// result covers both samples still to come and samples too old to trust.
bool TelemetryFile::readTunerSample(int32_t j, uint64_t n, float& value) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr || j < 0 || j >= kTunerTaps) return false;
  return ringSample(m, at::tunerWritten + 8 * static_cast<size_t>(j),
                    at::tunerRings + kTunerBytes * static_cast<size_t>(j) + 4 * static_cast<size_t>(n % kTunerRing),
                    n, kTunerRing, value);
}

bool TelemetryFile::readTapInfo(int32_t k, uint32_t& configuration, bool& on) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr || k < 0 || k >= kSignalTaps) return false;
  const size_t header = at::tapHeaders + 32 * static_cast<size_t>(k);
  configuration = get<uint32_t>(m, header + 8, std::memory_order_acquire);
  on = get<uint32_t>(m, header + 12) == 1;
  return true;
}

bool TelemetryFile::readTapSample(int32_t k, int32_t channel, uint64_t n, uint32_t configuration,
                                  float& value) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr || k < 0 || k >= kSignalTaps || channel < 0 || channel >= kSignalTapChannels) return false;
  const size_t header = at::tapHeaders + 32 * static_cast<size_t>(k);
  if (get<uint32_t>(m, header + 8, std::memory_order_acquire) != configuration) return false;
  float v = 0.0f;
  const size_t sample = at::tapRings + kTapBytes * static_cast<size_t>(k) + kTapChannelBytes * static_cast<size_t>(channel) +
                        4 * static_cast<size_t>(n % kSignalTapFileRing);
  if (!ringSample(m, header + 16, sample, n, kSignalTapFileRing, v)) return false;
  // Checked again because the tap may have been set up anew during the read, with its count
  // already past n; the sample would then belong to another configuration.
  if (get<uint32_t>(m, header + 8) != configuration) return false;
  value = v;
  return true;
}

bool TelemetryFile::readProfileEntry(int32_t i, uint32_t& last, uint64_t& number, float values[kProfileValues]) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (i < 0 || i >= kProfileEntries) return false;
  uint32_t l = 0;
  uint64_t p = 0;
  float v[kProfileValues];
  const bool ok = readSequenced(m, at::profileCounter, [&](uint32_t counter) {
    l = get<uint32_t>(m, at::profileCounter + 0x4);
    // Here last is an index, not a count, so i equal to it is valid. The counter test is needed
    // because a fresh file has last at 0 and would otherwise offer entry 0.
    if (counter == 0 || static_cast<uint32_t>(i) > l) return false;
    p = get<uint64_t>(m, at::profileCounter + 0x10);
    readFloats(m, at::profile + 4 * kProfileValues * static_cast<size_t>(i), v, kProfileValues);
    return true;
  });
  if (!ok) return false;
  last = l;
  number = p;
  std::copy_n(v, kProfileValues, values);
  return true;
}

// Works like readProfileEntry under the loudness counter. The entry at index last is the final one
// given to publishLoad, even when the list was longer than the table.
bool TelemetryFile::readLoudnessEntry(int32_t i, uint32_t& last, uint64_t& steps, float values[3]) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (i < 0 || i >= kLoudnessEntries) return false;
  uint32_t l = 0;
  uint64_t s = 0;
  float v[3];
  const bool ok = readSequenced(m, at::loudnessCounter, [&](uint32_t counter) {
    l = get<uint32_t>(m, at::loudnessCounter + 0x4);
    if (counter == 0 || static_cast<uint32_t>(i) > l) return false;
    s = get<uint64_t>(m, at::loudnessCounter + 0x10);
    readFloats(m, at::loudness + 12 * static_cast<size_t>(i), v, 3);
    return true;
  });
  if (!ok) return false;
  last = l;
  steps = s;
  std::copy_n(v, 3, values);
  return true;
}

}  // namespace zent::engine::live
