#include "engine/mix/make_processor.h"

#include <new>
#include <stdexcept>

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
      processor->setParameter(processor->parameterIndex(param.name.data(), param.name.size()), param.value);
    }
    processor->prepare(block, rate);
    return processor;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = stage.processor + ": not enough memory to prepare it";
  return nullptr;
}

}  // namespace zent::engine
