/*
 * Builds the analysis as one JSON text by appending to a single string, without an intermediate
 * tree. The transients and the two estimates are written directly, while the reading goes through
 * ObjectText, which places the commas. ObjectText holds a reference to the same string, so
 * everything must be written in output order.
 */
#include "engine/analysis/tempo_json.h"

#include "shared/json/json_write.h"

namespace zent::engine::analysis {
namespace {

// Appends ,"key": (or "key": for the first member of a group) and a value.
class ObjectText {
 public:
  // The string is borrowed and must outlive the writer.
  explicit ObjectText(std::string& text) : text_(text) {}

  void open(const char* key) {
    // The key goes first because it may need a comma from the enclosing group; only then does the
    // new group start without one.
    member(key);
    text_ += '{';
    first_ = true;
  }
  void close() {
    text_ += '}';
    // The group just closed was itself a member, so whatever follows needs a comma. That is why
    // one flag is enough for any nesting depth.
    first_ = false;
  }
  void number(const char* key, double value) {
    member(key);
    text_ += jsonNumber(value);
  }
  void flag(const char* key, bool value) {
    member(key);
    text_ += value ? "true" : "false";
  }
  void quoted(const char* key, const std::string& value) {
    member(key);
    text_ += jsonQuote(value);
  }
  // null for an empty text.
  void quotedOrNull(const char* key, const std::string& value) {
    member(key);
    text_ += value.empty() ? "null" : jsonQuote(value);
  }
  void raw(const char* key, const std::string& value) {
    member(key);
    // Appended without quoting or escaping, so the value must already be valid JSON, such as a
    // list, a count or null.
    text_ += value;
  }

 private:
  void member(const char* key) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    // Keys are not escaped either and must be free of quotes and backslashes.
    text_ += key;
    text_ += "\":";
  }

  std::string& text_;
  bool first_ = true;
};

std::string choiceList(const std::vector<OctaveChoice>& choices) {
  std::string text = "[";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += ',';
    const OctaveChoice& c = choices[i];
    text += "{\"bpm\":" + jsonNumber(c.bpm) + ",\"offered\":" + jsonNumber(c.offered) +
            ",\"gridErrorMs\":" + jsonNumber(c.gridErrorMs) + ",\"relation\":" + jsonQuote(c.relation) +
            ",\"logScore\":" + jsonNumber(c.logScore) + "}";
  }
  return text + "]";
}

std::string numberList(const std::vector<double>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += jsonNumber(values[i]);
  }
  return text + "]";
}

// Writes members only; the caller supplies the braces around them.
void writeReading(const TempoReading& r, ObjectText& o) {
  o.raw("version", "1");
  o.quoted("verdict", r.verdict);
  o.quotedOrNull("style", r.style);
  o.number("bpm", r.bpm);
  o.number("uncertainty", r.uncertainty);
  o.number("offered", r.offered);
  o.number("gridErrorMs", r.gridErrorMs);
  o.number("firstBeat", r.firstBeat);

  o.open("period");
  o.number("confidence", r.period.confidence);
  o.number("clarity", r.period.clarity);
  o.number("familyMargin", r.period.familyMargin);
  o.flag("familyAmbiguous", r.period.familyAmbiguous);
  o.close();

  o.open("octave");
  o.number("confidence", r.octave.confidence);
  o.flag("ambiguous", r.octave.ambiguous);
  o.flag("halfTime", r.octave.halfTime);
  o.quotedOrNull("reason", r.octave.reason);
  o.raw("choices", choiceList(r.octave.choices));
  o.close();

  o.open("downbeat");
  // hasTime decides, so a downbeat at 0 seconds stays distinct from none.
  o.raw("time", r.downbeat.hasTime ? jsonNumber(r.downbeat.time) : "null");
  o.number("confidence", r.downbeat.confidence);
  o.flag("conflict", r.downbeat.conflict);
  o.number("pickupBeats", r.downbeat.pickupBeats);
  o.number("barPhase", r.downbeat.barPhase);
  o.raw("beatsPerBar", r.downbeat.beatsPerBar == 0 ? "null" : std::to_string(r.downbeat.beatsPerBar));
  o.close();

  const TempoReading::Steadiness& s = r.steadiness;
  o.open("steadiness");
  o.number("rmsMs", s.rmsMs);
  o.number("onGrid", s.onGrid);
  o.number("spread", s.spread);
  o.number("maxGridErrorMs", s.maxGridErrorMs);
  o.number("localMin", s.localMin);
  o.number("localMax", s.localMax);
  // Can be NaN when the tempo does not change; its written form is left to jsonNumber.
  o.number("changeAt", s.changeAt);
  o.number("before", s.before);
  o.number("after", s.after);
  o.quotedOrNull("ownOctave", s.ownOctave);
  o.close();

  o.number("firstSound", r.firstSound);
  o.number("silentHead", r.silentHead);
  o.flag("headSilentToDownbeat", r.headSilentToDownbeat);
  o.raw("beats", numberList(r.beats));
  o.number("seconds", r.seconds);
  o.number("rate", r.rate);
}

}  // namespace

std::string writeTempoJson(const TempoAnalysis& analysis) {
  std::string text;
  // An estimate to limit regrowth: 100 transients reserve 4864 characters. The reading is not
  // counted, and the string grows if it needs more.
  text.reserve(64 + 48 * analysis.transients.size());
  text += "{\"transients\":[";
  // The list is flat, two numbers per transient: (100, 1) and (900, 0.5) become 100, 1, 900, 0.5,
  // so a reader must step by two.
  for (size_t i = 0; i < analysis.transients.size(); ++i) {
    if (i > 0) text += ',';
    text += jsonNumber(analysis.transients[i].position);
    text += ',';
    text += jsonNumber(analysis.transients[i].strength);
  }
  text += "],\"bpm\":" + jsonNumber(analysis.bpm) + ",\"bpmConfidence\":" + jsonNumber(analysis.bpmConfidence);
  // Without a reading the key is left out altogether rather than written as null.
  if (analysis.hasReading) {
    text += ",\"tempo\":{";
    // A fresh writer puts no comma before its first member, which fits the brace just written.
    ObjectText tempo(text);
    writeReading(analysis.reading, tempo);
    text += '}';
  }
  text += '}';
  return text;
}

}  // namespace zent::engine::analysis
