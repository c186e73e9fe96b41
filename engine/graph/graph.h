// The in-memory graph description: everything a render or a live session
// plays. A plain value type of numbers, flags, strings and vectors of records;
// it owns everything it holds. Cross-references (a clip's source, a send's
// bus, a key's track) are indices the reader validated.
//
// Engines never change the Graph they are given: they copy it and keep their
// run-time state (ramps, lane segments and cursors, the panner's state) in the
// copy. One thread owns a Graph at a time.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/graph/records.h"

namespace zent::engine {

// A run-time glide of a static value; zero in a Graph the reader made.
struct Ramp {
  bool started = false;
  double current = 0.0;
  double target = 0.0;
  double step = 0.0;
  int32_t remaining = 0;
};

// A panner's last pan-law gains, reused while its position (as a float),
// law and exponent stay the same.
struct PanMemo {
  bool valid = false;
  uint32_t position = 0;  // bits of the float position
  int32_t channels = 0;   // 1: the mono law; 2: the balance law
  double exponent = 0.0;
  double gains[2] = {};
};

struct Clip {
  int32_t source = 0;
  int64_t at = 0;      // start on the render's time line
  int64_t from = 0;    // offset into the source
  int64_t length = 0;
  int32_t side = 0;    // 0 both, 1 sum, 2 left, 3 right
  AutomatedValue gain{1.0};
  double speed = 0.0;  // 0 plays frame by frame from `from`
  double index = 0.0;  // start position in the source when speed > 0
};

struct Slot {
  std::string id;
  int32_t source = 0;
  int32_t side = 0;
};

struct Route {
  int32_t bus = 0;
  std::array<double, 4> gains{};
};

struct Send {
  int32_t bus = 0;  // -1 when the send has routes
  AutomatedValue level{1.0};
  double pan = 0.0;
  bool pre = false;
  int32_t pickoff = -2;  // -2 not given, -1 the head, n after the first n inserts
  bool faderTap = false;
  bool follow = false;
  double halo = 0.0;
  double panLawExponent = 1.0;
  int32_t delay = 0;
  Ramp levelRamp;
  Ramp panRamp;
  PanMemo panMemo;
  bool surround = false;
  std::vector<Route> routes;
};

// The surround panner into a bed's lanes, with its run-time state.
struct Surround {
  int32_t bed = 0;  // 0 none; 6, 8 or 12 channels
  int32_t bus = -1;
  AutomatedValue x{0.0};
  AutomatedValue y{1.0};
  AutomatedValue z{0.0};
  AutomatedValue width{1.0};
  AutomatedValue centre{1.0};
  AutomatedValue lfe{0.0};
  int64_t controlBlock = std::numeric_limits<int64_t>::min();  // stale
  int32_t gainsChannels = 0;
  int32_t pendingChange = 0;
  int32_t fadeLeft = 0;
  std::array<double, 32> gains{};
  std::array<double, 32> nextGains{};
};

struct Track {
  bool monoFormat = false;
  bool monoLaw = false;
  std::vector<Clip> clips;
  std::vector<int32_t> inputs;  // buses summed into the head
  AutomatedValue fader;         // the reader stores 1 when absent
  AutomatedValue pan;
  bool widened = false;
  AutomatedValue panLeft;
  AutomatedValue panRight;
  double panLawExponent = 1.0;
  int32_t listen = 0;
  double listening = 0.0;
  int32_t listenDelay = 0;
  double meterPre = 0.0;
  double audible = 1.0;
  AutomatedValue muteGain{1.0};
  AutomatedValue vca{1.0};
  Ramp faderRamp, vcaRamp, panRamp, panLeftRamp, panRightRamp, audibleRamp, listeningRamp;
  PanMemo panMemo[2];  // the pan (or the left pan of a widened track) and the right pan
  std::vector<Send> sends;
  int32_t out = -1;  // -1 is the mix
  Surround surround;
  std::vector<Route> routes;
  std::vector<uint8_t> inputSides;  // per input: 0 both, 1 left, 2 right
  int32_t hw = -1;
  bool hwMono = false;
  double hwClick = 1.0;
  bool talkback = false;
  int32_t width = 0;  // 0: as the law gives
  int64_t narrow = -1;
  bool hasDesk = false;
  Stage desk;
  std::vector<Insert> inserts;
  int32_t delay = 0;
  int32_t keyAlign = 0;
  bool printMidi = false;
  InstrumentSettings instrument;
  std::vector<Follower> followers;  // at most four
  std::string id;
  bool audition = false;
  LiveInput live;
  WriteSettings write;
  ArpSettings arp;
  MidiOutRoute midiOut;
  std::vector<Slot> slots;  // at most 256
};

struct ClickSegment {
  double time = 0.0;
  double beat = 0.5;
  int32_t numerator = 4;
  int32_t phase = 0;
};

struct ClickSettings {
  bool enabled = false;
  bool on = false;
  double beat = 0.5;
  int32_t numerator = 4;
  std::vector<ClickSegment> segments;
};

struct ReferenceSettings {
  bool enabled = false;
  int32_t source = -1;
  bool on = false;
  double gain = 1.0;
};

struct RoomSettings {
  int32_t track = -1;
  double click = 1.0;
};

struct PrintSettings {
  int32_t track = -1;
  int32_t channels = 2;
};

struct SyncSettings {
  bool on = false;
  std::vector<std::string> clock;
  std::vector<std::string> mtc;
  double rate = 25.0;
};

struct LeakRoute {
  int32_t from = 0;
  int32_t to = 0;
};

struct Bed {
  int32_t bus = 0;
  int32_t channels = 6;
};

struct Graph {
  int32_t rate = 48000;
  int64_t frames = 0;
  int32_t precision = 64;  // 32 or 64
  std::vector<std::string> sources;  // relative paths already joined to the description's folder
  std::vector<int32_t> folds;        // per source: 0 none, 1 mono, 2 stereo
  int32_t buses = 0;
  std::vector<Track> tracks;
  int64_t lead = 0;
  double leakLevel = 0.0;
  std::vector<LeakRoute> leakRoutes;
  ClickSettings click;
  ReferenceSettings reference;
  int32_t listen = 0;  // 0 none, 1 after-fader, 2 pre-fader
  RoomSettings room;
  std::vector<Stage> outputStages;  // at most 16
  int32_t bedChannels = 0;
  int32_t bedBus = -1;
  std::vector<Bed> beds;
  PrintSettings print;
  std::vector<TempoPoint> tempo;
  double songStart = 0.0;
  SyncSettings sync;
};

}  // namespace zent::engine
