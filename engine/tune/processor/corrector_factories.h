// Factories of the pitch correctors, in the form of the processor library's
// (factories.h): each stores a new corrector (parameters at their defaults,
// not prepared) in the pointer it is given. Only the registry calls them.
#pragma once

#include <memory>

#include "engine/processors/processor.h"

namespace zent::dsp {

void makeZentTune1(std::unique_ptr<Processor>& made);
void makeZentTune(std::unique_ptr<Processor>& made);
void makeTuneHarmony(std::unique_ptr<Processor>& made);

}  // namespace zent::dsp
