/*
 * Maps each table name to its argument words and the function that prints it, so a caller can find
 * and run a printer by name.
 */
#include "scripts/reference/tables.h"

#include <iterator>

namespace zent::reference {

namespace {

// The argument words set how many args a caller must pass, and printProcessor reads args[0] on
// that promise.
constexpr Table kTables[] = {
    {"processors", "", printProcessorIndex},
    {"processor", "KEY", printProcessor},
    {"instruments", "", printInstrumentIndex},
    {"instrument", "KEY", printInstrument},
    {"job-kinds", "", printJobKinds},
    {"job-example", "KIND", printJobExample},
    {"live-options", "", printLiveOptions},
    {"live-commands", "", printLiveCommands},
    {"preview-messages", "", printPreviewMessages},
    {"roundtrip-options", "", printRoundtripOptions},
    {"delivery-options", "", printDeliveryOptions},
    {"tag-places", "", printTagPlaces},
};

}  // namespace

// The span views a static array, so it stays valid throughout the run.
std::span<const Table> tables() { return kTables; }

}  // namespace zent::reference
