/*
 * Maps processor keys to the factories that build them, using one table fixed at compile time.
 * Creating a processor and asking whether a key exists both go through findRow, so they agree on
 * which keys are known. The name listing walks the same table and keeps its order. Nothing here
 * changes at run time, so no registration step has to come first.
 */
#include "engine/registry/registry.h"

#include <cstring>

#include "engine/processors/factories.h"
#include "engine/tune/processor/corrector_factories.h"

namespace zent::dsp {
namespace {

// Keeps the key's length beside its pointer, so lookups compare lengths before bytes. The keys are
// string literals and outlive any view made of them.
struct RegistryRow {
  const char* key;
  size_t length;
  ProcessorFactory factory;
};

constexpr RegistryRow row(std::string_view key, ProcessorFactory factory) {
  return RegistryRow{key.data(), key.size(), factory};
}

// Every key in its fixed order. Building a processor means writing its class
// file and naming its factory here; the docs' index of processors
// (docs/processors.md, scripts/reference.sh) follows this table.
constexpr RegistryRow processorRegistry[] = {
    row("zent-align", makeAlign),
    row("zent-shell", makeShell),
    row("zent-eq", makeEq),
    row("zent-eq-lin", makeEqLinear),
    row("zent-desk", makeDesk),
    row("zent-deess", makeDeEsser),
    row("zent-comp", makeComp),
    row("zent-fet-cell", makeFetCell),
    row("zent-sat", makeSat),
    row("zent-tuner", makeTuner),
    row("zent-scope", makeScope),
    row("zent-generator", makeGenerator),
    row("zent-motion", makeMotion),
    row("zent-multitap", makeMultitap),
    row("zent-limiter", makeLimiter),
    row("zent-util", makeUtil),
    row("zent-width", makeWidth),
    row("zent-color", makeColor),
    row("zent-color-bands", makeColorBands),
    row("zent-master-out", makeMasterOut),
    row("zent-master-level", makeMasterLevel),
    row("zent-master-preview", makeMasterPreview),
    row("zent-verb", makeVerb),
    row("zent-echo", makeEcho),
    row("zent-clipper", makeClipper),
    row("zent-smooth", makeSmooth),
    row("zent-mb", makeMultiband),
    row("zent-imager", makeImager),
    row("zent-sat2", makeSat2),
    row("zent-tape", makeTape),
    row("zent-tape2", makeTape2),
    row("zent-console", makeConsole),
    row("zent-console-2", makeConsole2),
    row("zent-air", makeAir),
    row("zent-vocal-air", makeVocalAir),
    row("zent-air-prime", makeAirPrime),
    row("zent-pre", makePre),
    row("zent-pre-prime", makePrePrime),
    row("zent-gate", makeGate),
    row("zent-rider", makeRider),
    row("zent-trans", makeTransient),
    row("zent-crush", makeCrush),
    row("zent-sample-delay", makeSampleDelay),
    row("zent-filter", makeFilter),
    row("zent-tune-1", makeZentTune1),
    row("zent-tune", makeZentTune),
    row("zent-tune-harmony", makeTuneHarmony),
};

// The first row of a key wins, so a key given twice would hide its later row.
constexpr bool keysAreUnique() {
  for (size_t i = 0; i < std::size(processorRegistry); ++i) {
    // Comparing with earlier rows only covers each pair once and never sets a row against itself.
    for (size_t j = 0; j < i; ++j) {
      const RegistryRow& a = processorRegistry[i];
      const RegistryRow& b = processorRegistry[j];
      if (std::string_view(a.key, a.length) == std::string_view(b.key, b.length)) return false;
    }
  }
  return true;
}
// Turns a duplicate key into a build error.
static_assert(keysAreUnique());

const RegistryRow* findRow(const char* name, size_t length) {
  // A null name with length 0 gets past this test, but no key is empty, so the length check below
  // skips each row before memcmp could read it.
  if (name == nullptr && length != 0) return nullptr;
  for (const RegistryRow& r : processorRegistry) {
    // Equal length is required first, so "zent-tune" cannot match the start of "zent-tune-1", and
    // memcmp reads no more than length bytes of name, which needs no terminator.
    if (r.length != length) continue;
    if (std::memcmp(r.key, name, length) == 0) return &r;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Processor> createProcessor(const char* name, size_t length) {
  std::unique_ptr<Processor> made;
  // The factory fills made through its reference; for an unknown key it stays null, which the
  // caller has to check.
  if (const RegistryRow* r = findRow(name, length)) r->factory(made);
  return made;
}

bool hasProcessor(const char* name, size_t length) { return findRow(name, length) != nullptr; }

std::vector<std::string_view> processorNames() {
  std::vector<std::string_view> names;
  // The views point at the literals in the table, not at copies, so they stay valid after the
  // vector is gone.
  for (const RegistryRow& r : processorRegistry) names.emplace_back(r.key, r.length);
  return names;
}

}  // namespace zent::dsp
