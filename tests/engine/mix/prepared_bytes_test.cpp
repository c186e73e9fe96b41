// What each processor and note engine says prepare will hold, against what
// prepare takes (counted block by block as it runs): within 10 % or 64 kB,
// whichever is larger, for every registered processor and every note engine
// at its defaults, and for the settings that size the most. Each row first
// prepares a throwaway instance, so that tables a process fills once (the
// synth's wavetables, the rate converter's banks) are not in the figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/graph/records.h"
#include "engine/instruments/track/note_engine_table.h"
#include "engine/registry/registry.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

struct Row {
  std::string name;
  std::vector<StageParam> params;
  double rate = 48000.0;
  int block = 128;
};

// Eight switched-on bands of an equaliser, spread over the range.
std::vector<StageParam> eightBands(std::vector<StageParam> params) {
  for (int i = 0; i < 8; ++i) {
    const std::string b = "b" + std::to_string(i);
    params.push_back({b + "on", 1.0});
    params.push_back({b + "f", 60.0 * (1 << i)});
    params.push_back({b + "g", i % 2 == 0 ? 6.0 : -6.0});
  }
  return params;
}

std::vector<Row> rows() {
  std::vector<Row> table;
  std::vector<std::string> names;
  for (std::string_view name : dsp::processorNames()) names.emplace_back(name);
  for (const char* engine : {"zent-origin", "zent-drums", "zent-one", "zent-loops"}) names.emplace_back(engine);
  for (const std::string& name : names) {
    table.push_back({name, {}, 48000.0, 128});
    table.push_back({name, {}, 96000.0, 512});
    table.push_back({name, {}, 192000.0, 4096});
  }
  table.push_back({"zent-eq-lin", eightBands({{"lres", 2.0}}), 48000.0, 128});
  table.push_back({"zent-eq-lin", eightBands({{"lres", 2.0}}), 192000.0, 1024});
  table.push_back({"zent-eq", eightBands({}), 48000.0, 128});
  table.push_back({"zent-verb", {{"engine", 5.0}, {"size", 2.5}, {"decay", 30.0}}, 48000.0, 128});
  table.push_back({"zent-verb", {{"engine", 5.0}, {"size", 2.5}, {"decay", 30.0}}, 192000.0, 256});
  table.push_back({"zent-echo", {{"timeL", 4000.0}, {"timeR", 4000.0}, {"diffuse", 1.0}}, 96000.0, 128});
  table.push_back({"zent-multitap", {}, 192000.0, 128});
  table.push_back({"zent-shell", {{"maxLatency", 500000.0}}, 48000.0, 128});
  table.push_back({"zent-sat2", {{"hq", 1.0}, {"engine", 3.0}}, 44100.0, 128});
  table.push_back({"zent-air", {{"engine", 2.0}}, 44100.0, 128});
  table.push_back({"zent-vocal-air", {{"harmonics", 1.0}}, 44100.0, 128});
  table.push_back({"zent-sample-delay", {}, 384000.0, 128});
  return table;
}

struct Figures {
  double declared = 0;
  double taken = 0;
};

Figures processorFigures(const Row& row) {
  auto make = [&] {
    std::unique_ptr<dsp::Processor> p = dsp::createProcessor(row.name.data(), row.name.size());
    for (const StageParam& param : row.params) {
      p->setParameter(p->parameterIndex(param.name.data(), param.name.size()), param.value);
    }
    return p;
  };
  make()->prepare(row.block, row.rate);
  std::unique_ptr<dsp::Processor> p = make();
  Figures f;
  f.declared = static_cast<double>(p->preparedBytes(row.block, row.rate));
  zent::test::CountBytes bytes;
  p->prepare(row.block, row.rate);
  f.taken = static_cast<double>(bytes.peak());
  return f;
}

Figures engineFigures(const Row& row) {
  std::string error;
  instruments::createNoteEngine(row.name.data(), row.name.size())->prepare(row.block, row.params, error, row.rate);
  std::unique_ptr<instruments::NoteEngine> e = instruments::createNoteEngine(row.name.data(), row.name.size());
  Figures f;
  f.declared = static_cast<double>(e->preparedBytes(row.block, row.params, row.rate));
  zent::test::CountBytes bytes;
  EXPECT_TRUE(e->prepare(row.block, row.params, error, row.rate)) << error;
  f.taken = static_cast<double>(bytes.peak());
  return f;
}

TEST(PreparedBytes, EachProcessorAndNoteEngineSaysWhatPrepareTakes) {
  const std::vector<std::string_view> processors = dsp::processorNames();
  for (const Row& row : rows()) {
    const bool engine = std::find(processors.begin(), processors.end(), row.name) == processors.end();
    const Figures f = engine ? engineFigures(row) : processorFigures(row);
    std::printf("%-20s %2zu params %6.0f Hz %4d: declared %9.0f taken %9.0f\n", row.name.c_str(), row.params.size(),
                row.rate, row.block, f.declared, f.taken);
    EXPECT_LE(std::abs(f.declared - f.taken), std::max(0.1 * f.taken, 64.0 * 1024.0))
        << row.name << " with " << row.params.size() << " parameters at " << row.rate << " Hz, block " << row.block
        << ": declared " << f.declared << ", prepare took " << f.taken;
  }
}

}  // namespace
}  // namespace zent::engine
