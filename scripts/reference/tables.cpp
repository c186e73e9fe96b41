#include "scripts/reference/tables.h"

#include <iterator>

namespace zent::reference {

namespace {

constexpr Table kTables[] = {
    {"processors", "", printProcessorIndex},
    {"processor", "KEY", printProcessor},
    {"instruments", "", printInstrumentIndex},
    {"instrument", "KEY", printInstrument},
    {"job-kinds", "", printJobKinds},
    {"job-example", "KIND", printJobExample},
};

}  // namespace

std::span<const Table> tables() { return kTables; }

}  // namespace zent::reference
