/*
 * Wraps the correction core in block handling: each block passes through a pending decode, the
 * silence check, a cleaned input copy, the core and a check of the result, in that order.
 * Parameter changes only raise table.changed, and the decoded values live in the core, where both
 * the audio path and the meter read them. silentRun links the blocks: it builds up over silent
 * ones and decides when the core may be skipped.
 */
#include "engine/tune/main/zent_tune.h"

#include <algorithm>
#include <cstring>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/sinc_tables.h"
#include "engine/tune/processor/corrector_factories.h"

namespace zent::tune::main {

namespace {

bool allZero(const double* x, int frames) {
  for (int i = 0; i < frames; ++i) {
    if (x[i] != 0) return false;  // a NaN is not zero
  }
  return true;
}

// Copies a channel with non-finite samples as 0; returns how many there were.
double copyCounting(const double* source, double* target, int frames) {
  double replaced = 0;
  for (int i = 0; i < frames; ++i) {
    const double x = source[i];
    // An infinity or a NaN minus itself gives NaN, which never equals 0.
    const bool finite = x - x == 0;
    replaced += finite ? 0 : 1;
    target[i] = finite ? x : 0;
  }
  return replaced;
}

}  // namespace

ZentTune::ZentTune() : TuneProcessor(tuneParameterRows()) {
  tuneTables();
  // The first call allocates and fills the table, so it is made here rather than during process.
  kaiserSincTable();
}

// Reads the raw parameter values, so a change shows here before the next process call has decoded
// it.
int ZentTune::latency() const { return tuneLatencyOf(table.values.data(), geo); }

size_t ZentTune::preparedBytes(int maxFrames, double sampleRate) const {
  if (!usableSetup(maxFrames, sampleRate)) return 0;
  const TuneGeometry g = mainGeometry(maxFrames, sampleRate);
  // The 3 stands for inputCopy0, inputCopy1 and spareOutput; keep it in step with the buffers that
  // prepare sizes.
  return TuneCore::bytesFor(g) + 3 * static_cast<size_t>(g.maxBlock) * sizeof(double);
}

void ZentTune::prepare(int maxFrames, double sampleRate) {
  // Cleared first and set again at the very end, so an unusable setup leaves process giving
  // silence.
  prepared = false;
  if (!usableSetup(maxFrames, sampleRate)) return;
  geo = mainGeometry(maxFrames, sampleRate);
  // Decoded values start cleared; the next process call decodes them all.
  core.settings = TuneSettings{};
  core.notes.clear();
  core.filters = DecodedFilters{};
  core.prepare(geo);
  inputCopy0.assign(static_cast<size_t>(geo.maxBlock), 0.0);
  inputCopy1.assign(static_cast<size_t>(geo.maxBlock), 0.0);
  spareOutput.assign(static_cast<size_t>(geo.maxBlock), 0.0);
  lastMeterValues.fill(0);
  lastMeterVibrato.fill(0);
  firstRead = true;
  silentRun = 0;
  table.changed = true;
  restartMeterClock();
  prepared = true;
}

void ZentTune::decode() {
  const DecodeEvents events = decodeParameters(table.values.data(), geo, firstRead, core.inputClock,
                                               core.settings, core.notes, core.filters);
  // Has to follow decodeParameters, which fills the core's settings, notes and filters and returns
  // the events applied here.
  core.applyDecode(events);
  firstRead = false;
  silentRun = 0;
  table.changed = false;
}

void ZentTune::restart() {
  core.resetAnalysis();
  core.settleMix();
  silentRun = 0;
}

void ZentTune::resetDetector() {
  if (prepared) restart();
}

void ZentTune::process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
                       int frames) {
  if (outputChannels <= 0 || outputs == nullptr || outputs[0] == nullptr || frames <= 0) return;
  // A longer block would overrun the copies and the spare output, which hold geo.maxBlock samples
  // each.
  if (!prepared || frames > geo.maxBlock) {
    dsp::clearOutputs(outputs, outputChannels, frames);
    return;
  }
  if (table.changed) decode();

  const dsp::StereoSource source = dsp::busSource(inputs, inputCount, 0);
  bool silent = true;
  if (source.left != nullptr) {
    const dsp::InputBus& bus = inputs[0];
    // Checks every channel of the bus, also those beyond the two that are corrected; a missing
    // input counts as silent.
    for (int c = 0; c < bus.channelCount && silent; ++c) silent = allZero(bus.channels[c], frames);
  }
  // Runs at the end of a block, so the idle test below sees only the silence of earlier blocks.
  // With warmupSamples at 1000 and blocks of 512, the count goes 512, then 1000, and the third
  // silent block is the first that may be skipped.
  const auto countSilence = [&] {
    silentRun = silent ? std::min(silentRun + frames, geo.warmupSamples) : 0;
  };
  if (silent && silentRun >= geo.warmupSamples && core.idleReady()) {
    dsp::clearOutputs(outputs, outputChannels, frames);
    core.advanceIdle(frames);
    finishMeterBlock(frames);
    countSilence();
    return;
  }

  const double* in0 = nullptr;
  const double* in1 = nullptr;
  if (source.left != nullptr) {
    double replaced = copyCounting(source.left, inputCopy0.data(), frames);
    // A mono source uses one copy for both sides; without an input both pointers stay null.
    in0 = in1 = inputCopy0.data();
    if (!source.mono) {
      replaced += copyCounting(source.right, inputCopy1.data(), frames);
      in1 = inputCopy1.data();
    }
    if (!silent) nonFiniteInput += replaced;
  }

  double* out0 = outputs[0];
  // The core writes two sides in any case, so with one output channel the second goes to the spare
  // buffer and is averaged in below.
  double* out1 = outputChannels >= 2 ? outputs[1] : spareOutput.data();
  if (core.settings.hopAligned == 1) {
    for (int offset = 0; offset < frames;) {
      // Each length is taken from the current input clock, so the loop relies on correctBlock
      // moving that clock on. From clock 100, 512 frames split into 28, 128, 128, 128 and 100.
      const int n = alignedPieceLength(core.inputClock, frames - offset);
      core.correctBlock(in0, in1, out0, out1, offset, n);
      offset += n;
    }
  } else {
    core.correctBlock(in0, in1, out0, out1, 0, frames);
  }
  core.flushShapeState();
  if (outputChannels == 1) {
    // One output carries the mean of both sides (the result itself for a
    // mono input).
    for (int i = 0; i < frames; ++i) out0[i] = static_cast<float>(0.5 * (out0[i] + out1[i]));
  }
  for (int c = 2; c < outputChannels; ++c) std::fill_n(outputs[c], frames, 0.0);

  if (!dsp::outputsFinite(outputs, outputChannels, frames)) {
    dsp::clearOutputs(outputs, outputChannels, frames);
    silencedOutput += static_cast<double>(outputChannels) * frames;
    // The restart keeps a bad analysis state from spoiling the next block. It also zeroes
    // silentRun, so it comes before countSilence, which then starts afresh with this block.
    restart();
  }
  finishMeterBlock(frames);
  countSilence();
}

bool ZentTune::buildMeter(MeterRecord& record) {
  const TuneSettings& s = core.settings;
  MeterReading r;
  // inputClock is already past the block, so this is the input position heard at the newest output
  // sample: clock 1000 with a latency of 200 reads 799.
  core.meterReading(core.inputClock - 1 - s.latencySamples, r);
  const FrameLook& look = r.look;
  const bool voiced = look.lookVoiced == 1;
  // Note 69 maps to referenceHz, and 12 notes more double it.
  const auto hz = [&](double note) { return maths::powEs(2, (note - 69) / 12) * s.referenceHz; };
  const bool vibrato = voiced && r.vibratoCycles >= 2;
  const bool pro = s.proLevel >= 1;
  // The order matters, as the code below picks entries by index. Entry 3 is the correction in
  // cents without the fixed shift: output 62, detected 60.7 and a shift of 1 give 30.
  record.values = {voiced ? hz(look.lookDetected) : 0,
                   voiced ? hz(look.lookOutput) : 0,
                   look.lookFound == 1 ? look.lookTarget : -1,
                   voiced ? (look.lookOutput - look.lookDetected - s.pitchShift) * 100 : 0,
                   look.lookClarity,
                   s.currentType == 5 ? r.autoClass : s.currentType,
                   vibrato ? r.vibratoRate : 0,
                   vibrato ? r.vibratoDepth * 100 : 0,
                   pro && s.engine12Plus == 1 ? r.fadeState : 1,
                   pro ? r.targetCode : 0};
  record.count = pro ? 10 : 8;
  // Compares entries 0 to 7 only, so a change in the last two alone publishes nothing while
  // unvoiced.
  const bool unchanged = std::equal(lastMeterValues.begin(), lastMeterValues.end(), record.values.begin()) &&
                         lastMeterVibrato[0] == record.values[6] && lastMeterVibrato[1] == record.values[7];
  if (!voiced && unchanged) return false;
  // Saved only when a record goes out, so later comparisons are with the last published one.
  std::copy_n(record.values.begin(), 6, lastMeterValues.begin());
  lastMeterVibrato = {record.values[6], record.values[7]};
  return true;
}

const double* ZentTune::historyBuffer(int* count) const {
  // The strict bound leaves room for the clock in entry 0.
  static_assert(sizeof(TuneSettings) % sizeof(double) == 0 && sizeof(TuneSettings) / sizeof(double) < kHistorySize);
  history.fill(0);
  history[0] = core.inputClock;
  std::memcpy(&history[1], &core.settings, sizeof(TuneSettings));
  *count = kHistorySize;
  // Points into a member buffer, so the next call overwrites what the caller sees.
  return history.data();
}

}  // namespace zent::tune::main

namespace zent::dsp {

void makeZentTune(std::unique_ptr<Processor>& made) { made = std::make_unique<tune::main::ZentTune>(); }

}  // namespace zent::dsp
