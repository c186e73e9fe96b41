// The tables of options and commands that the programs keep as tables: the
// live and roundtrip options, the delivery options of render, the live
// commands and the preview command's refusals. Each row's value and meaning
// come from scripts/reference/commands.txt; a name without its note there,
// or a note without its name here, fails the table.
#include <string>
#include <vector>

#include "engine/delivery/tag_blocks.h"
#include "engine/live/devices/devices.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/live_options.h"
#include "engine/live/session/queued_commands.h"
#include "engine/live/session/reply_commands.h"
#include "engine/render/delivery.h"
#include "engine/render/tags_file.h"
#include "scripts/reference/markdown.h"
#include "scripts/reference/parameter_rows.h"
#include "scripts/reference/tables.h"

namespace zent::reference {

namespace {

// The value column: each word of "a|b" in backticks; empty for "-".
std::string valueText(const std::string& unit) {
  std::string text;
  // The bound is <= so that a value without '|' still gets its one pass. For "a|b" the passes
  // cover 0 to 1 and 2 to 3, then start is 4 and the loop ends. An empty unit makes one pass that
  // adds nothing, which gives the empty cell for "-", since Notes::loadFile stores "-" as an empty
  // string. Empty words, as in "a||b", are skipped.
  for (size_t start = 0; start <= unit.size();) {
    size_t bar = unit.find('|', start);
    if (bar == std::string::npos) bar = unit.size();
    if (bar > start) text += (text.empty() ? "" : ", ") + code(unit.substr(start, bar - start));
    start = bar + 1;
  }
  return text;
}

// An option without a refusal gets an empty cell instead of a pair of empty quotes.
std::string quoted(const std::string& sentence) { return sentence.empty() ? "" : "\"" + sentence + "\""; }

// Opens the notes, then collects what a section lacks or has too many of.
class NotedSection {
 public:
  // A constructor cannot return failure, so the result is kept in loaded_ and the reason goes to
  // the caller's error. Callers test loaded() before writing anything to out. The section pointer
  // is kept as it is, so its text must outlive this object; the callers here pass string literals.
  NotedSection(const char* section, std::string& error) : section_(section) {
    loaded_ = notes_.loadFile(std::string(ZENT_SOURCE_DIR) + "/scripts/reference/commands.txt", error);
  }
  bool loaded() const { return loaded_; }

  // The lookup also marks the note as used, and finish() counts on that to tell stale notes apart.
  // A missing name is collected and null returned, so the table goes on and a single run reports
  // every gap at once.
  const Note* find(const std::string& name) {
    const Note* note = notes_.find(section_, name);
    if (!note) missing_ += (missing_.empty() ? "" : ", ") + name;
    return note;
  }

  // A flag (or a command without a value) has "-" in the notes, a value
  // option a value.
  void checkValue(const std::string& name, const Note* note, bool takesValue) {
    // The two sides are equal exactly when they disagree in meaning: an empty unit with takesValue
    // true, or a filled unit with takesValue false. A flag noted "-" compares true with false and
    // passes. A null note is skipped here because find() has already put the name in missing_.
    if (note && note->unit.empty() == takesValue) wrong_ += (wrong_.empty() ? "" : ", ") + name;
  }

  // Call this after the last find(): a note whose name has not been looked up yet would be
  // reported as stale.
  bool finish(std::string& error) const {
    std::string stale;
    for (const std::string& left : notes_.unused(section_)) stale += (stale.empty() ? "" : ", ") + left;
    if (missing_.empty() && stale.empty() && wrong_.empty()) return true;
    error = "scripts/reference/commands.txt, [" + std::string(section_) + "]:";
    if (!missing_.empty()) error += " no note for " + missing_ + ";";
    if (!stale.empty()) error += " a note for nothing in the code: " + stale + ";";
    if (!wrong_.empty()) error += " a value where the code takes none, or none where it takes one: " + wrong_ + ";";
    // At least one of the three lists was added above, so the last character is the ';' that ends
    // it.
    error.pop_back();
    return false;
  }

 private:
  const char* section_;
  Notes notes_;
  bool loaded_ = false;
  std::string missing_;
  std::string wrong_;
};

// Both option tables come through here, differing only in section and list. A row without a note
// is still written, with "?" in the noted columns, and the failure comes from finish() at the end,
// so out then holds the whole table even when false is returned.
bool printOptions(const char* section, const std::vector<engine::live::OptionInfo>& options, std::string& out,
                  std::string& error) {
  NotedSection notes(section, error);
  if (!notes.loaded()) return false;
  header(out, {"Option", "Value", "Refused with", "Sets"});
  for (const engine::live::OptionInfo& option : options) {
    const Note* note = notes.find(option.name);
    notes.checkValue(option.name, note, option.takesValue);
    row(out, {code(option.name), note ? valueText(note->unit) : "?", quoted(option.refusal),
              note ? note->meaning : "?"});
  }
  return notes.finish(error);
}

}  // namespace

bool printLiveOptions(std::span<const std::string>, std::string& out, std::string& error) {
  return printOptions("live-options", engine::live::liveOptionList(), out, error);
}

bool printRoundtripOptions(std::span<const std::string>, std::string& out, std::string& error) {
  return printOptions("roundtrip-options", engine::roundtripOptionList(), out, error);
}

bool printDeliveryOptions(std::span<const std::string>, std::string& out, std::string& error) {
  NotedSection notes("delivery-options", error);
  if (!notes.loaded()) return false;
  header(out, {"Command line", "In a list", "Value", "Refused with", "Sets"});
  for (const engine::DeliveryOptionInfo& option : engine::deliveryOptionList()) {
    // The notes use the bare key; the leading "--" is added only for the command line column.
    const Note* note = notes.find(option.key);
    // Delivery options are all held to take a value, so a "-" in the notes for any of them fails
    // the table.
    notes.checkValue(option.key, note, true);
    std::string meaning = note ? note->meaning : "?";
    if (option.reports) meaning += " Adds `delivery` to the result line.";
    row(out, {code(std::string("--") + option.key), code(std::string("\"") + option.key + "\""),
              note ? valueText(note->unit) : "?", quoted(option.refusal), meaning});
  }
  return notes.finish(error);
}

bool printLiveCommands(std::span<const std::string>, std::string& out, std::string& error) {
  NotedSection notes("live-commands", error);
  if (!notes.loaded()) return false;
  header(out, {"Command", "Carried out", "Reply on success", "What it does"});
  // Writes one list of commands as rows, with the same text for when they are carried out. Both
  // lists share the one notes section, so finish() may only run after both calls; otherwise the
  // queued commands' notes would count as stale.
  auto rows = [&](const std::vector<const char*>& names, const char* when) {
    for (const char* name : names) {
      const Note* note = notes.find(name);
      // In this section the unit column holds the name of the reply's event: a unit of "x" becomes
      // `"event":"x"`, and "-" becomes "none". There is no checkValue() here, because the command
      // lists carry no flag to compare the unit with.
      const std::string reply = note && !note->unit.empty() ? code("\"event\":\"" + note->unit + "\"") : "none";
      // "quit" is tried with the queued commands but ends the reader itself.
      const bool quit = std::string(name) == "quit";
      // The name links to the anchor of the same name on the page, so "quit" becomes
      // [`quit`](#quit).
      row(out, {"[" + code(name) + "](#" + std::string(name) + ")", quit ? "at once" : when, note ? reply : "?",
                note ? note->meaning : "?"});
    }
  };
  rows(engine::live::readerCommandNames(), "at once");
  rows(engine::live::queuedCommandNames(), "at the next block");
  return notes.finish(error);
}

bool printTagPlaces(std::span<const std::string>, std::string& out, std::string& error) {
  header(out, {"In the tags file", "ID3v2 frame (WAV, BWF, AIFF, MP3)", "Vorbis comment (FLAC)", "RIFF INFO (WAV, BWF)"});
  // Kept in a local vector because place points into it while the row is written.
  const std::vector<engine::TagPlace> places = engine::tagPlaces();
  for (const engine::ReleaseField& field : engine::releaseFields()) {
    const engine::TagPlace* place = nullptr;
    // Fields and places are paired by member, not by a printed name. The loop runs to the end
    // without a break, so if several places share the member, the last one counts.
    for (const engine::TagPlace& p : places) place = p.member == field.member ? &p : place;
    if (!place) {
      // This table has no notes file; its check is that each release field has a place. The
      // heading and the rows of earlier fields are already in out when it fails.
      error = std::string("the release's ") + field.name + " is written to no tag";
      return false;
    }
    // A null id means that the format has no place for the field. It must be tested before code(),
    // which would build a string_view from the pointer.
    auto cell = [](const char* id) { return id ? code(id) : std::string("not written"); };
    row(out, {code(std::string("release.") + field.name), cell(place->id3), cell(place->vorbis), cell(place->info)});
  }
  return true;
}

// The messages are written as list items, not table cells, so they bypass row() and its escaping
// of '|'.
bool printPreviewMessages(std::span<const std::string>, std::string& out, std::string&) {
  for (const char* message : engine::live::previewMessages()) out += "- \"" + std::string(message) + "\"\n";
  return true;
}

}  // namespace zent::reference
