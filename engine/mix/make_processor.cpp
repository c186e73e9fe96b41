/*
 * Builds a stage's processor ready to run, and estimates the memory that preparing a stage or an
 * instrument would take. The estimates create a throwaway object and ask it for its size without
 * preparing it.
 */
#include "engine/mix/make_processor.h"

#include <new>
#include <stdexcept>

#include "engine/instruments/track/instrument_track.h"
#include "engine/instruments/track/note_engine_table.h"
#include "engine/registry/registry.h"

namespace zent::engine {

std::unique_ptr<dsp::Processor> makeProcessor(const Stage& stage, int32_t block, double rate, std::string& error) {
  try {
    std::unique_ptr<dsp::Processor> processor = dsp::createProcessor(stage.processor.data(), stage.processor.size());
    if (!processor) {
      error = stage.processor + " is not in this engine";
      return nullptr;
    }
    for (const StageParam& param : stage.params) {
      // Parameters are set before prepare, so it runs with the stage's settings already in place.
      processor->setParameter(processor->parameterIndex(param.name.data(), param.name.size()), param.value);
    }
    processor->prepare(block, rate);
    return processor;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Reached only from the two catches; both other paths return inside the try. On success error is
  // left untouched.
  error = stage.processor + ": not enough memory to prepare it";
  return nullptr;
}

// Applies the parameters as makeProcessor does, so the estimate reflects the same settings. An
// unknown processor counts as 0, while running out of memory yields a fixed fallback size.
double preparedStageBytes(const Stage& stage, int32_t block, double rate) {
  try {
    const std::unique_ptr<dsp::Processor> processor =
        dsp::createProcessor(stage.processor.data(), stage.processor.size());
    if (!processor) return 0.0;
    for (const StageParam& param : stage.params) {
      processor->setParameter(processor->parameterIndex(param.name.data(), param.name.size()), param.value);
    }
    return static_cast<double>(processor->preparedBytes(block, rate));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return static_cast<double>(dsp::kSmallPrepareBytes);
}

double preparedInstrumentBytes(const InstrumentSettings& instrument, double rate) {
  if (instrument.engine.empty()) return 0.0;
  try {
    const std::unique_ptr<instruments::NoteEngine> engine =
        instruments::createNoteEngine(instrument.engine.data(), instrument.engine.size());
    if (!engine) return 0.0;
    const double one = static_cast<double>(
        engine->preparedBytes(instruments::InstrumentTrack::kEngineFrames, instrument.params, rate));
    // An instrument with keys is counted as two engines: 1000 bytes for one becomes 2000.
    return instrument.hasKeys ? 2.0 * one : one;
  } catch (const std::bad_alloc&) {
  }
  return static_cast<double>(instruments::kSmallNoteEngineBytes);
}

}  // namespace zent::engine
