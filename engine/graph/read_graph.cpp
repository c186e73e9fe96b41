// The document level of a graph description.
#include "engine/graph/read_graph.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/audio/file_paths.h"
#include "engine/graph/graph_memory.h"
#include "engine/graph/read_members.h"

namespace zent::engine {
namespace {

using namespace graph_read;

// Only a leading '/' makes a path absolute; every other path names a file
// relative to the description's folder.
bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Accepts a bare string or { path, fold } and gives a fold code: 0 for none, 1 for mono, 2 for
// stereo. A bare string keeps foldText at "none" and so gets 0; any other word becomes -1 and is
// refused.
bool readSource(const JsonValue& e, const std::string& folder, std::string& path, int32_t& fold) {
  std::string foldText = "none";
  if (e.kind == JsonValue::String) {
    path = e.text;
  } else if (e.kind == JsonValue::Object) {
    const JsonValue* p = given(e, "path");
    if (!p || p->kind != JsonValue::String || !stringMember(e, "fold", foldText, "none")) return false;
    path = p->text;
  } else {
    return false;
  }
  if (!isUsablePath(path)) return false;
  fold = foldText == "none" ? 0 : foldText == "mono" ? 1 : foldText == "stereo" ? 2 : -1;
  if (fold < 0) return false;
  // With folder "/songs/a", "kick.wav" becomes "/songs/a/kick.wav" and "/lib/kick.wav" stays as it
  // is. An empty folder must not be joined, or "kick.wav" would turn into the absolute
  // "/kick.wav".
  if (!isAbsolutePath(path) && !folder.empty()) path = folder + "/" + path;
  return true;
}

bool readOutputNames(const JsonValue& o, std::string_view name, std::vector<std::string>& out) {
  out.clear();
  const JsonValue* list = given(o, name);
  if (!list) return true;
  if (list->kind != JsonValue::Array || list->items.size() > 32) return false;
  for (const JsonValue& e : list->items) {
    if (e.kind != JsonValue::String || e.text.empty() || e.text.size() > 256) return false;
    out.push_back(e.text);
  }
  return true;
}

// A { track, <gain or channels> } member naming one of the tracks.
bool trackMember(const JsonValue& o, size_t tracks, int32_t& track) {
  // The cast to a signed type comes before the subtraction: with no tracks the upper bound is -1,
  // which leaves no valid number, where size_t would wrap to a huge one.
  return wholeIn(o, "track", track, -1, 0, static_cast<int64_t>(tracks) - 1);
}

// Reads one { layout, bus } for both "bed" and "beds". A bus holds two channels, so a bed of six
// channels covers three buses: with 8 buses its first can be 5 at most, taking 5, 6 and 7. A
// layout without a positive channel count is refused before the bus is looked at.
bool readBed(const JsonValue& o, int32_t buses, Bed& bed) {
  std::string layout;
  if (o.kind != JsonValue::Object || !stringMember(o, "layout", layout, "")) return false;
  bed.channels = layoutChannels(layout);
  return bed.channels > 0 && wholeIn(o, "bus", bed.bus, -1, 0, buses - bed.channels / 2);
}

bool isWholeIn(double v, double lo, double hi) { return isWhole(v) && v >= lo && v <= hi; }

// Fills one Graph from one document, a section per method. A section that fails leaves its message
// in error_ and returns false, and read() stops there. Later sections lean on earlier ones: head()
// sets the rate and bus count, and sources() and tracks() fill the lists that later numbers are
// checked against. c_ carries to readTrack what it needs of this.
class DocumentReader {
 public:
  DocumentReader(const JsonValue& d, const std::string& folder, Graph& g, std::string& error)
      : d_(d), folder_(folder), g_(g), error_(error) {}

  // The order of the calls matters: roles() and beds() need the finished track list, beds() also
  // looks at the print that roles() read, reference() needs the sources, and output() needs the
  // bedChannels set by beds().
  bool read() {
    g_ = Graph{};
    if (d_.kind != JsonValue::Object) return fail(error_, "the description is not an object");
    if (!head() || !sources() || !tracks() || !roles() || !beds()) return false;
    if (!readTempoPoints(d_, g_.tempo, error_)) return false;
    if (!numberMember(d_, "songStart", g_.songStart, 0.0) || g_.songStart < 0.0)
      return fail(error_, "songStart is the render's first moment on the song: a number of seconds, 0 or more");
    if (!sync()) return false;
    // A version 2 document ends here, so its click, reference, lead, output and leak members are
    // not read, not even to refuse them. Version 3 skips only click and reference.
    if (c_.version == 2) return true;
    if (c_.version >= 4 && (!click() || !reference())) return false;
    if (!wholeIn(d_, "lead", g_.lead, 0, 0, 60LL * g_.rate))
      return fail(error_, "lead must be a number of frames up to a minute");
    return output() && leak();
  }

 private:
  bool head() {
    const JsonValue* version = jsonMember(d_, "version");
    // A missing version, or one that is not a number, becomes 0 and fails the same test as an
    // unsupported one. 2.5 fails too, so the cast to int below loses nothing.
    const double v = version && version->kind == JsonValue::Number ? version->number : 0.0;
    if (!(v == 2 || v == 3 || v == 4 || v == 5))
      return fail(error_, "this engine reads graph descriptions of version 2, 3, 4 and 5");
    c_.version = static_cast<int>(v);
    int64_t rate = 0;
    if (!wholeIn(d_, "rate", rate, 0, 8000, 768000))
      return fail(error_, "rate must be a whole number from 8000 to 768000");
    int64_t frames = 0;
    // The limit uses the rate just read, so rate has to come first. It also needs 64 bits: at
    // 48000 a day is 4,147,200,000 frames, more than an int32_t holds.
    if (!wholeIn(d_, "frames", frames, 0, 0, 86400 * rate))
      return fail(error_, "frames must be a whole number from 0 to 24 hours");
    double precision = 64;
    if (!numberMember(d_, "precision", precision, 64) || !(precision == 32 || precision == 64))
      return fail(error_, "precision must be 32 or 64");
    int64_t buses = 0;
    if (!wholeIn(d_, "buses", buses, 0, 0, 4096)) return fail(error_, "buses must be a count from 0 to 4096");
    double depth = -3;
    if (!numberIn(d_, "panDepth", depth, -3, -6, -1.5))
      return fail(error_, "panDepth is the mono law's level at the centre, -6 to -1.5 dB");
    // The exponent is the depth divided by the level of half power, about -3.0103 dB: -6 gives
    // about 1.993 and -1.5 about 0.498. A depth of exactly -3 is taken as 1.0, where the division
    // would give about 0.9966.
    c_.panLawExponent = depth == -3 ? 1.0 : depth / -3.0102999566398116;
    std::string listen;
    if (!stringMember(d_, "listen", listen, "") || !(listen.empty() || listen == "afl" || listen == "pfl"))
      return fail(error_, "listen is afl or pfl");
    g_.rate = c_.rate = static_cast<int32_t>(rate);
    g_.frames = c_.frames = frames;
    g_.precision = static_cast<int32_t>(precision);
    g_.buses = c_.buses = static_cast<int32_t>(buses);
    g_.listen = c_.listen = listen.empty() ? 0 : listen == "afl" ? 1 : 2;
    return true;
  }

  bool sources() {
    const JsonValue* list = jsonMember(d_, "sources");
    if (!list) return true;
    if (list->kind != JsonValue::Array) return fail(error_, "sources must be an array of paths");
    for (const JsonValue& e : list->items) {
      std::string path;
      int32_t fold = 0;
      if (!readSource(e, folder_, path, fold))
        return fail(error_, "a source is a path, or { path, fold: mono or stereo }");
      g_.sources.push_back(std::move(path));
      g_.folds.push_back(fold);
    }
    c_.sources = static_cast<int32_t>(g_.sources.size());
    return true;
  }

  // Reads the tracks in document order and keeps the bus order rule: once a track has taken a bus,
  // neither it nor a later track may write to that bus. If track 0 reads bus 3 and track 1 writes
  // it, track 1 is refused; the other way round both pass.
  bool tracks() {
    std::vector<uint8_t> read(static_cast<size_t>(g_.buses), 0);
    const JsonValue* list = jsonMember(d_, "tracks");
    if (!list) return true;
    if (list->kind != JsonValue::Array) return fail(error_, "tracks must be an array");
    // The records are made in one block, counted before they are made.
    const size_t count = list->items.size();
    // This has to come before the reserve. The size is worked out in double, where count times
    // sizeof(Track) cannot wrap. The reserve then keeps the push_backs below from growing the
    // vector, which would need the old and the new block at once.
    if (!tracksFitInMemory(count, heapBlockBytes(static_cast<double>(count) * sizeof(Track)), error_)) return false;
    g_.tracks.reserve(count);
    for (size_t i = 0; i < list->items.size(); ++i) {
      Track t;
      if (!readTrack(list->items[i], static_cast<int>(i), c_, t, error_)) return false;
      // The track's own inputs are marked before its writes are tested, so a track that feeds a
      // bus it reads is caught too. The index is not checked here, which depends on readTrack
      // passing only buses from 0 to g_.buses - 1.
      for (int32_t bus : t.inputs) read[static_cast<size_t>(bus)] = 1;
      bool taken = false;
      forEachWrittenBus(t, [&](int32_t bus) {
        taken = taken || (bus >= 0 && bus < g_.buses && read[static_cast<size_t>(bus)]);
      });
      if (taken)
        return fail(error_, "track " + std::to_string(i) +
                                " adds to a bus a track before it has already taken (the order, "
                                "or a loop)");
      g_.tracks.push_back(std::move(t));
    }
    int auditions = 0;
    for (const Track& t : g_.tracks) auditions += t.audition ? 1 : 0;
    if (auditions > 1) return fail(error_, "only one track is open for an audition");
    return true;
  }

  // print and room
  bool roles() {
    if (const JsonValue* print = given(d_, "print")) {
      if (print->kind != JsonValue::Object || !trackMember(*print, g_.tracks.size(), g_.print.track) ||
          !wholeIn(*print, "channels", g_.print.channels, 2, 1, 2))
        return fail(error_, "print is { track: a track of the description, channels: 1 or 2 }");
    }
    if (const JsonValue* room = given(d_, "room")) {
      if (room->kind != JsonValue::Object || !trackMember(*room, g_.tracks.size(), g_.room.track) ||
          !numberIn(*room, "click", g_.room.click, 1.0, 0.0, 4.0))
        return fail(error_, "room is { track: a track of the description, click: a gain from 0 to 4 }");
    }
    return true;
  }

  bool beds() {
    if (const JsonValue* bed = given(d_, "bed")) {
      Bed b;
      if (!readBed(*bed, g_.buses, b))
        return fail(error_, "bed is { layout: 5.1, 7.1 or 7.1.4, bus: the first of its lanes }");
      g_.bedChannels = b.channels;
      g_.bedBus = b.bus;
      for (size_t i = 0; i < g_.tracks.size(); ++i) {
        const Track& t = g_.tracks[i];
        const bool intoBed = t.surround.bed > 0 && t.surround.bus >= 0;
        // A track is refused only when every alternative is missing: out and hw are both -1, there
        // are no routes, and surround does not name a bed with a bus of 0 or more. Any one of them
        // is enough to pass.
        if (t.out == -1 && t.hw == -1 && t.routes.empty() && !intoBed)
          return fail(error_, "the mix is a bed: track " + std::to_string(i) +
                                  "'s output goes into its lanes (surround or to)");
      }
      if (g_.print.track >= 0) return fail(error_, "a bed mix has no print");
    }
    if (const JsonValue* beds = given(d_, "beds")) {
      const char* message = "beds is a list of { layout: 5.1, 7.1 or 7.1.4, bus: the first of its lanes }";
      if (beds->kind != JsonValue::Array) return fail(error_, message);
      for (const JsonValue& e : beds->items) {
        Bed b;
        if (!readBed(e, g_.buses, b)) return fail(error_, message);
        g_.beds.push_back(b);
      }
    }
    return true;
  }

  bool sync() {
    const JsonValue* sync = given(d_, "sync");
    if (!sync) return true;
    SyncSettings& s = g_.sync;
    const bool ok = sync->kind == JsonValue::Object && numberMember(*sync, "rate", s.rate, 25.0) &&
                    (s.rate == 24 || s.rate == 25 || s.rate == 29.97 || s.rate == 30) &&
                    readOutputNames(*sync, "clock", s.clock) && readOutputNames(*sync, "mtc", s.mtc);
    if (!ok)
      return fail(error_,
                  "sync is { clock: [output names], mtc: [output names], rate: 24, 25, 29.97 or 30 "
                  "}, at most 32 outputs each, a name of 1 to 256 characters");
    // Sync is on only if some output is named: { rate: 30 } alone is valid and leaves it off.
    s.on = !s.clock.empty() || !s.mtc.empty();
    return true;
  }

  bool click() {
    const JsonValue* click = given(d_, "click");
    if (!click) return true;
    ClickSettings& c = g_.click;
    double numerator = 4;
    if (click->kind != JsonValue::Object || !numberMember(*click, "beat", c.beat, 0.5) ||
        !(c.beat > 0.01 && c.beat <= 60) || !numberMember(*click, "numerator", numerator, 4) ||
        !isWholeIn(numerator, 1, 64))
      return fail(error_,
                  "click is { beat: seconds over 10 ms, numerator: 1 to 64, on: whether it sounds "
                  "from the start }");
    if (!strictBool(*click, "on", c.on, true)) return fail(error_, "click's on is true or false");
    c.enabled = true;
    c.numerator = static_cast<int32_t>(numerator);
    c.segments.clear();
    const JsonValue* segments = given(*click, "segments");
    if (!segments) return true;
    if (segments->kind != JsonValue::Array || segments->items.size() > 4096)
      return fail(error_, "click's segments are a list of up to 4,096 { time, beat, numerator, phase }");
    for (const JsonValue& e : segments->items) {
      ClickSegment s;
      double num = 0, phase = 0;
      // Segments start at exactly 0 and rise strictly: times 0, 8, 12 pass and 0, 8, 8 do not. The
      // fallbacks for time (-1), beat (0) and numerator (0) fail their own tests, so a segment
      // lacking one is refused, while phase falls back to a valid 0. The numerator is tested
      // before the phase because it sets the limit: 3 allows phases 0 to 2.
      const bool ok =
          e.kind == JsonValue::Object && numberMember(e, "time", s.time, -1) &&
          (c.segments.empty() ? s.time == 0 : s.time > c.segments.back().time) &&
          numberMember(e, "beat", s.beat, 0) && s.beat > 0.01 && s.beat <= 60 &&
          numberMember(e, "numerator", num, 0) && isWholeIn(num, 1, 64) &&
          numberMember(e, "phase", phase, 0) && isWholeIn(phase, 0, num - 1);
      if (!ok)
        return fail(error_,
                    "a click segment is { time: seconds rising from 0, beat: over 10 ms, "
                    "numerator: 1 to 64, phase: 0 to numerator - 1 }");
      s.numerator = static_cast<int32_t>(num);
      s.phase = static_cast<int32_t>(phase);
      c.segments.push_back(s);
    }
    return true;
  }

  bool reference() {
    const JsonValue* ref = given(d_, "reference");
    if (!ref) return true;
    ReferenceSettings& r = g_.reference;
    double source = -1;
    if (ref->kind != JsonValue::Object || !numberMember(*ref, "source", source, -1) ||
        !isWholeIn(source, 0, static_cast<double>(g_.sources.size()) - 1) ||
        !numberIn(*ref, "gain", r.gain, 1.0, 0.0, 16.0) || !strictBool(*ref, "on", r.on, false))
      return fail(error_, "reference is { source: one of the sources, on: true or false, gain: 0 to 16 }");
    r.enabled = true;
    r.source = static_cast<int32_t>(source);
    return true;
  }

  bool output() {
    const JsonValue* list = given(d_, "output");
    if (!list) return true;
    if (list->kind != JsonValue::Array || list->items.size() > 16)
      return fail(error_, "output is an array of up to 16 stages");
    for (const JsonValue& e : list->items) {
      Stage stage;
      if (!readStage(e, stage, error_))
        return fail(error_, "output: " + (error_.empty() ? "an output stage takes no key" : error_));
      if (stage.keyIn || stage.keySilent || !stage.follow.empty())
        return fail(error_, "output: an output stage takes no key");
      if (!stage.timed.frames.empty())
        return fail(error_, "output: " + stage.processor + ": an output stage takes no automation");
      g_.outputStages.push_back(std::move(stage));
    }
    if (g_.bedChannels > 0 && !g_.outputStages.empty())
      return fail(error_, "output: a bed mix has no output stage in this engine");
    return true;
  }

  bool leak() {
    const JsonValue* leak = given(d_, "leak");
    if (!leak) return true;
    const JsonValue* routes = leak->kind == JsonValue::Object ? given(*leak, "routes") : nullptr;
    if (!numberIn(*leak, "level", g_.leakLevel, 0.0, 0.0, 1.0) || !routes ||
        routes->kind != JsonValue::Array)
      return fail(error_, "leak is { level, routes }");
    const double last = static_cast<double>(g_.tracks.size()) - 1;
    indexWriters();
    for (const JsonValue& r : routes->items) {
      if (r.kind != JsonValue::Array || r.items.size() != 2 ||
          r.items[0].kind != JsonValue::Number || r.items[1].kind != JsonValue::Number)
        return fail(error_, "a leak route is [from, to]");
      const double from = r.items[0].number, to = r.items[1].number;
      if (!isWholeIn(from, 0, last) || !isWholeIn(to, 0, last) || from == to)
        return fail(error_, "a leak route names no track");
      LeakRoute route{static_cast<int32_t>(from), static_cast<int32_t>(to)};
      if (!g_.tracks[static_cast<size_t>(route.to)].hasDesk)
        return fail(error_, "a leak runs into a strip with a desk stage");
      if (!leakOrder(route)) return false;
      g_.leakRoutes.push_back(route);
    }
    return true;
  }

  // The leak order rule, answered in logarithmic time per route so that a
  // long route list over wide tracks cannot stall the read: for each bus the
  // tracks that write it, and for each track the running maximum, over its
  // inputs in order, of the last track that writes the input's bus.
  void indexWriters() {
    writers_.assign(static_cast<size_t>(g_.buses), {});
    for (size_t j = 0; j < g_.tracks.size(); ++j)
      forEachWrittenBus(g_.tracks[j], [&](int32_t bus) {
        if (bus < 0 || bus >= g_.buses) return;
        auto& list = writers_[static_cast<size_t>(bus)];
        // Tracks are visited in rising order, so each list is sorted and its last entry is the
        // bus's last writer. Comparing with that entry is enough to drop repeats when a track
        // writes the same bus twice.
        if (list.empty() || list.back() != static_cast<int32_t>(j)) list.push_back(static_cast<int32_t>(j));
      });
    lastWriterSoFar_.assign(g_.tracks.size(), {});
    for (size_t f = 0; f < g_.tracks.size(); ++f) {
      int32_t most = -1;
      for (int32_t bus : g_.tracks[f].inputs) {
        const auto& list = writers_[static_cast<size_t>(bus)];
        if (!list.empty()) most = std::max(most, list.back());
        // The running maximum never falls, which is what lets leakOrder() use a binary search.
        // Inputs whose last writers are tracks 1, 5 and 3 give 1, 5, 5; a bus without a writer
        // repeats the value before it, or -1 at the start.
        lastWriterSoFar_[f].push_back(most);
      }
    }
  }

  // Refuses a route when a bus that `from` reads is written by track `to` or a later one. It looks
  // for the first input whose running maximum reaches `to`: with maxima 1, 5, 5, a `to` of 2 stops
  // at the second input, and a `to` of 6 finds none, so the route passes.
  bool leakOrder(const LeakRoute& route) {
    const auto& most = lastWriterSoFar_[static_cast<size_t>(route.from)];
    const auto first = std::lower_bound(most.begin(), most.end(), route.to);
    if (first == most.end()) return true;
    const int32_t bus = g_.tracks[static_cast<size_t>(route.from)].inputs[static_cast<size_t>(first - most.begin())];
    const auto& list = writers_[static_cast<size_t>(bus)];
    // The maximum first reached `to` at this input, so this bus has a writer at `to` or later and
    // the search cannot run off the end. With writers 0, 3, 5 and a `to` of 2 it names track 3.
    const int32_t j = *std::lower_bound(list.begin(), list.end(), route.to);
    return fail(error_, "a leak from a strip that reads bus " + std::to_string(bus) +
                            " runs into track " + std::to_string(route.to) +
                            ", which comes before track " + std::to_string(j) +
                            " that writes the bus (the order, or a loop)");
  }

  // These are references to the caller's objects, which must outlive the reader; readGraph()
  // builds and uses it within one expression.
  const JsonValue& d_;
  const std::string& folder_;
  Graph& g_;
  std::string& error_;
  TrackContext c_;
  // Indexed by bus, each entry a rising list of track numbers; filled by indexWriters() once
  // leak() needs it.
  std::vector<std::vector<int32_t>> writers_;
  std::vector<std::vector<int32_t>> lastWriterSoFar_;
};

}  // namespace

bool readGraph(const JsonValue& document, const std::string& folder, Graph& graph,
               std::string& error) {
  return DocumentReader(document, folder, graph, error).read();
}

// A syntax error returns before the Graph is touched, so it then still holds what the caller
// passed in; the reset happens only in DocumentReader::read().
bool readGraphText(const std::string& text, const std::string& folder, Graph& graph,
                   std::string& error) {
  JsonValue document;
  if (!parseJson(text.data(), text.size(), document, error)) return false;
  return readGraph(document, folder, graph, error);
}

}  // namespace zent::engine
