// The processor registry: the one place where processor keys become objects.
//
// The keys are a fixed, ordered table ("zent-align", "zent-shell", ...) of
// the processor library's processors and the pitch correctors. Lookups
// compare the length first, then the bytes (exact, case-sensitive); names
// need not be terminated.
//
// All functions are reentrant and may run on any thread; they are meant for
// graph building, not for the audio thread (createProcessor allocates).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/processors/processor.h"

namespace zent::dsp {

// A new processor with every parameter at its default and not prepared, or
// an empty pointer when no row has this name. Callers word their own error
// (the mix engine: "<key> is not in this engine").
std::unique_ptr<Processor> createProcessor(const char* name, size_t length);

// Whether createProcessor would make a processor for this name; constructs
// nothing.
bool hasProcessor(const char* name, size_t length);

// Every key, in table order. The views point into constant data and stay
// valid for the life of the program.
std::vector<std::string_view> processorNames();

}  // namespace zent::dsp
