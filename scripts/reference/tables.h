// The reference's generated tables: each prints Markdown for one block of
// the docs from the engine's own tables (nothing is parsed from source
// text). `reference-tables NAME [ARG...]` prints one; scripts/reference.sh
// splices them into the docs between their markers.
#pragma once

#include <span>
#include <string>

namespace zent::reference {

// Appends the block to out; false with one sentence in error when the table
// cannot be made (an unknown key, a parameter without its note, ...). The
// caller has checked that args holds one word per word of the table's
// `arguments`.
using TablePrinter = bool (*)(std::span<const std::string> args, std::string& out, std::string& error);

struct Table {
  const char* name;
  const char* arguments;  // their names, one word each, shown by --list; empty for none
  TablePrinter print;
};

std::span<const Table> tables();

// processor_tables.cpp
bool printProcessorIndex(std::span<const std::string> args, std::string& out, std::string& error);
bool printProcessor(std::span<const std::string> args, std::string& out, std::string& error);

// instrument_tables.cpp
bool printInstrumentIndex(std::span<const std::string> args, std::string& out, std::string& error);
bool printInstrument(std::span<const std::string> args, std::string& out, std::string& error);

// job_tables.cpp
bool printJobKinds(std::span<const std::string> args, std::string& out, std::string& error);
bool printJobExample(std::span<const std::string> args, std::string& out, std::string& error);

// command_tables.cpp
bool printLiveOptions(std::span<const std::string> args, std::string& out, std::string& error);
bool printRoundtripOptions(std::span<const std::string> args, std::string& out, std::string& error);
bool printDeliveryOptions(std::span<const std::string> args, std::string& out, std::string& error);
bool printLiveCommands(std::span<const std::string> args, std::string& out, std::string& error);
bool printPreviewMessages(std::span<const std::string> args, std::string& out, std::string& error);
bool printTagPlaces(std::span<const std::string> args, std::string& out, std::string& error);

}  // namespace zent::reference
