// Making an effect processor from a stage description: by registry name,
// with its parameters set by name, prepared for a block size and a rate.
//
// Runs on the thread that builds an engine (allocates).
#pragma once

#include <memory>
#include <string>

#include "engine/graph/records.h"
#include "engine/processors/processor.h"

namespace zent::engine {

// The stage's processor with its parameters set in list order (names the
// processor lacks are ignored) and prepared for `block` frames at `rate`.
// Failures (null result):
//   <processor> " is not in this engine"        no registry row of that name
//   <processor> ": not enough memory to prepare it"
std::unique_ptr<dsp::Processor> makeProcessor(const Stage& stage, int32_t block, double rate, std::string& error);

// The heap bytes makeProcessor's prepare will hold for the stage: its
// processor's preparedBytes with the stage's parameters set, asked of an
// unprepared instance. 0 for a name the registry lacks; when even the
// unprepared instance cannot be made, kSmallPrepareBytes.
double preparedStageBytes(const Stage& stage, int32_t block, double rate);

// The heap bytes an instrument's note engines will hold once prepared at
// `rate` (the keys' second engine included): 0 for the built-in voices.
double preparedInstrumentBytes(const InstrumentSettings& instrument, double rate);

}  // namespace zent::engine
