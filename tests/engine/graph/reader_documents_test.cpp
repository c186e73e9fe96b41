// Valid documents of each version read into the expected Graph.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "tests/engine/graph/reader_cases.h"

namespace zent::engine::testing {
namespace {

// Feeds whole JSON descriptions of versions 2 to 5 to readGraphText and compares the Graph that
// comes back, field by field, with literal values. Most tests read through mustRead, which records
// a failure with the reader's message and still hands back whatever the graph holds, so later
// checks can fail as a result of the first. Tests that expect a refusal, or that start from a
// graph already filled, call readGraphText themselves. Sizes are asserted before plain indexing,
// because ASSERT_EQ leaves the test at once where EXPECT_EQ would go on and read past the end;
// elsewhere at() throws instead.
Graph mustRead(const std::string& text, const std::string& folder = "") {
  Graph graph;
  std::string error;
  EXPECT_TRUE(readGraphText(text, folder, graph, error)) << error;
  return graph;
}

// Version and rate are the two members given here, so each other value checked is a default. The
// print track defaults to -1 because 0 is already the index of the first track.
TEST(GraphReaderDocuments, SmallestDocumentTakesEveryDefault) {
  const Graph g = mustRead(R"({"version":2,"rate":48000})");
  EXPECT_EQ(g.rate, 48000);
  EXPECT_EQ(g.frames, 0);
  EXPECT_EQ(g.precision, 64);
  EXPECT_EQ(g.buses, 0);
  EXPECT_TRUE(g.sources.empty());
  EXPECT_TRUE(g.tracks.empty());
  EXPECT_TRUE(g.tempo.empty());
  EXPECT_FALSE(g.click.enabled);
  EXPECT_EQ(g.bedChannels, 0);
  EXPECT_EQ(g.print.track, -1);
}

// Later members are skipped in version 2, not checked: the send's delay is a string, which version
// 5 refuses as the wrong kind, and here it leaves 0. Lead 100 and the output stage are valid in
// version 3 and still leave nothing behind. Track 0 writes bus 0 before track 1 reads it, as the
// bus order rule demands.
TEST(GraphReaderDocuments, Version2IgnoresLaterMembers) {
  const Graph g = mustRead(R"({"version":2,"rate":44100,"frames":441000,"buses":2,"panDepth":-4.5,
    "listen":"afl","sources":["drums.wav",{"path":"/abs/bass.wav","fold":"mono"}],
    "tracks":[{"clips":[{"source":1,"at":10,"from":20,"length":30,"side":"sum","gain":0.5}],
               "out":0,"fader":{"value":0.8,"events":[{"type":"linear","time":1,"value":0.2}]},
               "sends":[{"bus":1,"level":0.25,"pre":true,"delay":"ignored"}],
               "inserts":[{"processor":"zent-align"}],"desk":{"processor":"zent-desk"},
               "instrument":{"voices":5}},
              {"inputs":[0],"inputSides":["both"]}],
    "click":{"beat":0.5},"lead":100,"output":[{"processor":"zent-align"}]})");
  EXPECT_EQ(g.rate, 44100);
  EXPECT_EQ(g.frames, 441000);
  EXPECT_EQ(g.listen, 1);
  ASSERT_EQ(g.sources.size(), 2u);
  EXPECT_EQ(g.sources[0], "drums.wav");
  EXPECT_EQ(g.sources[1], "/abs/bass.wav");
  // Folds run in step with sources, one entry for each: the plain path gives 0 and the object with
  // fold mono gives 1.
  EXPECT_EQ(g.folds, (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(g.tracks.size(), 2u);
  const Track& t = g.tracks[0];
  // The depth loses its sign and is divided by the constant: 4.5 / 3.0102999566398116 is about
  // 1.495. The comparison allows a few units in the last place, since the value comes from a
  // division.
  EXPECT_DOUBLE_EQ(t.panLawExponent, 4.5 / 3.0102999566398116);
  EXPECT_EQ(t.listen, 1);
  ASSERT_EQ(t.clips.size(), 1u);
  EXPECT_EQ(t.clips[0].source, 1);
  EXPECT_EQ(t.clips[0].at, 10);
  EXPECT_EQ(t.clips[0].from, 20);
  EXPECT_EQ(t.clips[0].length, 30);
  EXPECT_EQ(t.clips[0].side, 1);
  EXPECT_EQ(t.clips[0].gain.value, 0.5);
  EXPECT_EQ(t.fader.value, 0.8);
  ASSERT_EQ(t.fader.events.size(), 1u);
  EXPECT_EQ(t.fader.events[0].kind, 1);
  EXPECT_EQ(t.fader.events[0].time, 1.0);
  EXPECT_EQ(t.fader.events[0].value, 0.2);
  EXPECT_EQ(t.vca.value, 1.0);
  EXPECT_EQ(t.pan.value, 0.0);
  EXPECT_EQ(t.muteGain.value, 1.0);
  ASSERT_EQ(t.sends.size(), 1u);
  EXPECT_EQ(t.sends[0].bus, 1);
  EXPECT_EQ(t.sends[0].level.value, 0.25);
  EXPECT_TRUE(t.sends[0].pre);
  EXPECT_EQ(t.sends[0].delay, 0);
  // A pickoff of -1 is a real choice, the head of the strip, so a send that gives none is marked
  // with -2.
  EXPECT_EQ(t.sends[0].pickoff, -2);
  EXPECT_TRUE(t.inserts.empty());
  EXPECT_FALSE(t.hasDesk);
  EXPECT_FALSE(t.instrument.present);
  EXPECT_EQ(t.write.mode, 1);
  EXPECT_EQ(g.tracks[1].inputs, (std::vector<int32_t>{0}));
  EXPECT_FALSE(g.click.enabled);
  EXPECT_EQ(g.lead, 0);
  EXPECT_TRUE(g.outputStages.empty());
}

// The strip is mono with a mono law, and that holds only because of its details: the desk's role
// is false, and both inserts fold. A desk role of 1, or an unfolded zent-align at the end, would
// get the document refused for its law. The click and the instrument are valid in version 4 but
// are dropped here, while lead, output and leak are already read.
TEST(GraphReaderDocuments, Version3ReadsStripsButNotClickOrInstruments) {
  const Graph g = mustRead(R"({"version":3,"rate":48000,"buses":4,"sources":["a.wav"],
    "tracks":[{"format":"mono","law":"mono","width":1,"delay":64,"keyAlign":32,"printMidi":true,
      "desk":{"processor":"zent-desk","params":{"drive":3,"role":false}},
      "inserts":[{"id":"fx1","processor":"zent-align","params":{"samples":12},"latency":12,
                  "estimate":40,"oversample":2,"fold":true,"key":-1,"keyIn":true,
                  "timed":{"k":["samples"],"e":[0,0,10,2.4,0,11]},
                  "follow":[],"shell":{"amount":0.5},
                  "chain":[{"processor":"zent-tuner","params":{"mute":true}}]},
                 {"hardware":{"out":4,"in":6,"channels":1,"send":2,"return":0.5,"invert":true,"mix":0.25},
                  "latency":100,"fold":true}],
      "followers":[{"attack":5}],
      "sends":[{"bus":2,"pre":true,"pickoff":1,"delay":48,"tap":"fader","follow":true,"halo":0.5}],
      "instrument":{"voices":5}}],
    "click":{"beat":0.5},"lead":480,"output":[{"processor":"zent-align","params":{"samples":1}}],
    "leak":{"level":0.5,"routes":[]}})");
  ASSERT_EQ(g.tracks.size(), 1u);
  const Track& t = g.tracks[0];
  EXPECT_TRUE(t.monoFormat);
  EXPECT_TRUE(t.monoLaw);
  EXPECT_EQ(t.width, 1);
  EXPECT_EQ(t.delay, 64);
  EXPECT_EQ(t.keyAlign, 32);
  EXPECT_TRUE(t.printMidi);
  ASSERT_TRUE(t.hasDesk);
  EXPECT_EQ(t.desk.processor, "zent-desk");
  ASSERT_EQ(t.desk.params.size(), 2u);
  EXPECT_EQ(t.desk.params[1].name, "role");
  EXPECT_EQ(t.desk.params[1].value, 0.0);
  ASSERT_EQ(t.inserts.size(), 2u);
  const Insert& a = t.inserts[0];
  EXPECT_EQ(a.id, "fx1");
  EXPECT_FALSE(a.outboard);
  EXPECT_EQ(a.stage.processor, "zent-align");
  ASSERT_EQ(a.stage.params.size(), 1u);
  EXPECT_EQ(a.stage.params[0].value, 12.0);
  EXPECT_TRUE(a.stage.keyIn);
  EXPECT_EQ(a.key, -1);
  EXPECT_EQ(a.latency, 12);
  EXPECT_EQ(a.estimate, 40.0);
  EXPECT_EQ(a.oversample, 2);
  EXPECT_TRUE(a.fold);
  // The flat list is triples of frame, slot and value, split into three parallel arrays. [0,0,10,
  // 2.4,0,11] gives frames 0 and 2 (2.4 is rounded), slots 0 and 0, which index the names, and
  // values 10 and 11.
  EXPECT_EQ(a.stage.timed.names, (std::vector<std::string>{"samples"}));
  EXPECT_EQ(a.stage.timed.frames, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(a.stage.timed.slots, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(a.stage.timed.values, (std::vector<double>{10, 11}));
  ASSERT_TRUE(a.hasShell);
  // The shell member holds just parameters, so the processor's name is filled in by the reader.
  EXPECT_EQ(a.shell.processor, "zent-shell");
  ASSERT_EQ(a.shell.params.size(), 1u);
  EXPECT_EQ(a.shell.params[0].name, "amount");
  ASSERT_EQ(a.chain.size(), 1u);
  EXPECT_EQ(a.chain[0].processor, "zent-tuner");
  EXPECT_EQ(a.chain[0].params[0].value, 1.0);
  const Insert& h = t.inserts[1];
  // Outboard is true for hardware inserts and for third-party plug-ins; the hardware flag tells
  // the two apart, as the version 5 test shows with the opposite value.
  EXPECT_TRUE(h.outboard);
  EXPECT_TRUE(h.hardware);
  EXPECT_EQ(h.hardwareOut, 4);
  EXPECT_EQ(h.hardwareIn, 6);
  EXPECT_EQ(h.hardwareChannels, 1);
  EXPECT_EQ(h.sendGain, 2.0);
  EXPECT_EQ(h.returnGain, 0.5);
  EXPECT_TRUE(h.invert);
  EXPECT_EQ(h.mix, 0.25);
  EXPECT_EQ(h.latency, 100);
  // No key is -2, because -1 is itself a key that a description may give.
  EXPECT_EQ(h.key, -2);
  ASSERT_EQ(t.followers.size(), 1u);
  EXPECT_EQ(t.followers[0].attack, 5.0);
  EXPECT_EQ(t.followers[0].release, 150.0);
  EXPECT_EQ(t.followers[0].range, 40.0);
  ASSERT_EQ(t.sends.size(), 1u);
  const Send& s = t.sends[0];
  EXPECT_EQ(s.pickoff, 1);
  EXPECT_EQ(s.delay, 48);
  EXPECT_FALSE(s.faderTap);  // a pre send never taps the fader
  EXPECT_FALSE(s.follow);    // nor follows it
  EXPECT_EQ(s.halo, 0.5);
  EXPECT_FALSE(t.instrument.present);
  EXPECT_FALSE(g.click.enabled);
  EXPECT_EQ(g.lead, 480);
  ASSERT_EQ(g.outputStages.size(), 1u);
  EXPECT_EQ(g.outputStages[0].params[0].name, "samples");
  EXPECT_EQ(g.leakLevel, 0.5);
}

// Members that depend on one another are set up to agree: both voices carry a pan, since voices
// are all placed or none, and the first voice's steal at 3 s is not before its start at 1 s. The
// instrument's level sits beside the synth object in the JSON but lands in synth.level, and
// settings left out, such as decay, keep their defaults.
TEST(GraphReaderDocuments, Version4ReadsClickReferenceAndInstruments) {
  const Graph g = mustRead(R"({"version":4,"rate":48000,"frames":480000,"precision":32,"sources":["a.wav","b.wav"],
    "tracks":[{"instrument":{"synth":{"attack":0.5,"sustain":-1},"level":0.7,
        "keys":{"id":"kit","drums":true,"pan":0},
        "voices":[{"kind":"synth","time":1,"freq":440,"duration":2,"velocity":1,"pan":-0.5,"wide":true,"steal":3,"rank":7},
                  {"kind":"clap","time":2,"pan":0.5}],
        "bend":[0,2,1,-2],"mod":[0,0.5]},
      "arp":{"mode":2,"per":8,"octaves":3,"gate":0.5,"swing":0.25,"latch":true,"pattern":"xX-."},
      "midiOut":{"port":"Synth","channel":9,"events":[0,144,10,128]},
      "id":"lead","audition":true,
      "live":{"input":4,"channels":2,"gain":0.5,"monitor":true,"playback":false,"auto":true,"stage":{"gain":3}},
      "write":{"mode":"touch","lanes":[{"lane":3,"value":0.5,"norm":0.25,"held":true,"mode":"latch"},{"lane":4}]}}],
    "click":{"beat":0.25,"numerator":3,"on":false,"segments":[{"time":0,"beat":0.5,"numerator":4,"phase":1},{"time":2,"beat":0.4,"numerator":7}]},
    "reference":{"source":1,"gain":2,"on":true},
    "tempo":[{"bpm":120,"num":4,"den":4},{"at":96000,"beat":4,"bpm":90,"num":6,"den":8,"to":100}],
    "songStart":1.5,"sync":{"rate":29.97,"clock":["Out A"]},
    "room":{"track":0,"click":0.5},"print":{"track":0,"channels":1}})");
  EXPECT_EQ(g.precision, 32);
  const Track& t = g.tracks.at(0);
  const InstrumentSettings& in = t.instrument;
  EXPECT_TRUE(in.present);
  EXPECT_EQ(in.synth.attack, 0.5);
  EXPECT_EQ(in.synth.sustain, -1.0);
  EXPECT_EQ(in.synth.decay, 0.15);
  EXPECT_EQ(in.synth.level, 0.7);
  EXPECT_TRUE(in.hasKeys);
  EXPECT_EQ(in.keysId, "kit");
  EXPECT_TRUE(in.keysDrums);
  EXPECT_TRUE(in.keysPlaced);
  ASSERT_EQ(in.voices.size(), 2u);
  const InstrumentVoice& v = in.voices[0];
  EXPECT_EQ(v.kind, 0);
  EXPECT_EQ(v.time, 1.0);
  EXPECT_EQ(v.freq, 440.0);
  EXPECT_EQ(v.duration, 2.0);
  EXPECT_EQ(v.placed, 1);
  EXPECT_EQ(v.pan, -0.5);
  EXPECT_EQ(v.wide, 1);
  EXPECT_EQ(v.steal, 3.0);
  EXPECT_EQ(v.rank, 7);
  // Kinds are numbered in the order the reader's message lists them: synth, kick, snare, tom, hat,
  // perc, clap, note. So synth is 0 and clap is 6.
  EXPECT_EQ(in.voices[1].kind, 6);
  EXPECT_EQ(in.voices[1].rank, -1);
  EXPECT_EQ(in.bend, (std::vector<double>{0, 2, 1, -2}));
  EXPECT_EQ(in.mod, (std::vector<double>{0, 0.5}));
  EXPECT_TRUE(t.arp.on);
  EXPECT_EQ(t.arp.mode, 2);
  EXPECT_EQ(t.arp.per, 8.0);
  EXPECT_EQ(t.arp.octaves, 3);
  EXPECT_EQ(t.arp.gate, 0.5);
  EXPECT_EQ(t.arp.swing, 0.25);
  EXPECT_TRUE(t.arp.latch);
  EXPECT_EQ(t.arp.patternLength, 4);
  // The string is built from the data and an explicit length of 4, so the check does not depend on
  // what follows the pattern in its storage.
  EXPECT_EQ(std::string(t.arp.pattern.data(), 4), "xX-.");
  EXPECT_TRUE(t.midiOut.on);
  EXPECT_EQ(t.midiOut.port, "Synth");
  EXPECT_EQ(t.midiOut.channel, 9);
  EXPECT_EQ(t.midiOut.frames, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(t.midiOut.messages, (std::vector<int32_t>{144, 128}));
  EXPECT_EQ(t.id, "lead");
  EXPECT_TRUE(t.audition);
  EXPECT_EQ(t.live.input, 4);
  EXPECT_EQ(t.live.channels, 2);
  EXPECT_EQ(t.live.gain, 0.5);
  EXPECT_TRUE(t.live.monitor);
  EXPECT_FALSE(t.live.playback);
  EXPECT_TRUE(t.live.autoMonitor);
  ASSERT_TRUE(t.live.hasStage);
  EXPECT_EQ(t.live.stage.at(0).name, "gain");
  EXPECT_EQ(t.write.mode, 2);
  ASSERT_EQ(t.write.lanes.size(), 2u);
  EXPECT_EQ(t.write.lanes[0].lane, 3);
  EXPECT_EQ(t.write.lanes[0].norm, 0.25);
  EXPECT_TRUE(t.write.lanes[0].held);
  EXPECT_EQ(t.write.lanes[0].mode, 3);
  // A lane without a norm holds NaN, which is unequal to itself, so isnan is needed where
  // EXPECT_EQ would fail. A lane without a mode of its own holds -1.
  EXPECT_TRUE(std::isnan(t.write.lanes[1].norm));
  EXPECT_EQ(t.write.lanes[1].mode, -1);
  EXPECT_TRUE(g.click.enabled);
  // Enabled says that the description has a click, while on says whether it sounds from the start;
  // a click that is present but silent keeps its beat and segments.
  EXPECT_FALSE(g.click.on);
  EXPECT_EQ(g.click.beat, 0.25);
  EXPECT_EQ(g.click.numerator, 3);
  ASSERT_EQ(g.click.segments.size(), 2u);
  EXPECT_EQ(g.click.segments[0].phase, 1);
  EXPECT_EQ(g.click.segments[1].time, 2.0);
  EXPECT_EQ(g.click.segments[1].numerator, 7);
  EXPECT_TRUE(g.reference.enabled);
  EXPECT_TRUE(g.reference.on);
  EXPECT_EQ(g.reference.source, 1);
  EXPECT_EQ(g.reference.gain, 2.0);
  ASSERT_EQ(g.tempo.size(), 2u);
  // The point's numbers agree with the first one: four quarter notes at 120 bpm last 2 s, which is
  // 96,000 frames at 48,000 Hz.
  EXPECT_EQ(g.tempo[1].at, 96000);
  EXPECT_EQ(g.tempo[1].beat, 4.0);
  EXPECT_EQ(g.tempo[1].bpm, 90.0);
  EXPECT_EQ(g.tempo[1].num, 6);
  EXPECT_EQ(g.tempo[1].den, 8);
  EXPECT_EQ(g.tempo[1].to, 100.0);
  EXPECT_EQ(g.songStart, 1.5);
  EXPECT_TRUE(g.sync.on);
  EXPECT_EQ(g.sync.rate, 29.97);
  EXPECT_EQ(g.sync.clock, (std::vector<std::string>{"Out A"}));
  EXPECT_EQ(g.room.track, 0);
  EXPECT_EQ(g.room.click, 0.5);
  EXPECT_EQ(g.print.channels, 1);
}

TEST(GraphReaderDocuments, Version5ReadsPluginsSurroundAndBeds) {
  const Graph g = mustRead(R"({"version":5,"rate":96000,"buses":12,"sources":["a.wav"],
    "bed":{"layout":"5.1","bus":0},"beds":[{"layout":"7.1.4","bus":6}],
    "tracks":[{"surround":{"bed":"5.1","bus":0,"x":0.5,"lfe":{"value":0.1}},
      "sends":[{"bus":3,"surround":true,"level":0.5}],
      "inserts":[{"external":{"instance":7,"bridge":256,"latency":64,"bypass":true,"instrument":true,
                  "inTrim":-3,"outTrim":3,"notes":[10,20,60,100],"rows":[0,5,0.5,4,6,1]},
                  "latency":128,"key":-1,"keyDelay":0,"oversample":4,"shell":{"amount":1}}]},
      {"to":[{"bus":9,"gains":[1,0.5,0.25,-1]}],"hw":-1,
       "inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyDelay":5,"keyGain":0.5}]}],
    "leak":{"level":0,"routes":[]}})");
  EXPECT_EQ(g.bedChannels, 6);
  EXPECT_EQ(g.bedBus, 0);
  ASSERT_EQ(g.beds.size(), 1u);
  EXPECT_EQ(g.beds[0].channels, 12);
  EXPECT_EQ(g.beds[0].bus, 6);
  const Track& t = g.tracks.at(0);
  EXPECT_EQ(t.surround.bed, 6);
  EXPECT_EQ(t.surround.bus, 0);
  EXPECT_EQ(t.surround.x.value, 0.5);
  EXPECT_EQ(t.surround.y.value, 1.0);
  EXPECT_EQ(t.surround.lfe.value, 0.1);
  EXPECT_TRUE(t.sends.at(0).surround);
  const Insert& p = t.inserts.at(0);
  EXPECT_TRUE(p.outboard);
  EXPECT_FALSE(p.hardware);
  EXPECT_EQ(p.plugin.instance, 7);
  EXPECT_EQ(p.plugin.bridge, 256);
  EXPECT_EQ(p.plugin.latency, 64);
  EXPECT_TRUE(p.plugin.bypass);
  EXPECT_TRUE(p.plugin.instrument);
  EXPECT_EQ(p.plugin.inTrim, -3.0);
  ASSERT_EQ(p.plugin.notes.size(), 1u);
  EXPECT_EQ(p.plugin.notes[0].frame, 10);
  EXPECT_EQ(p.plugin.notes[0].length, 20);
  EXPECT_EQ(p.plugin.notes[0].key, 60);
  EXPECT_EQ(p.plugin.notes[0].velocity, 100);
  ASSERT_EQ(p.plugin.rows.size(), 2u);
  EXPECT_EQ(p.plugin.rows[1].frame, 4);
  EXPECT_EQ(p.plugin.rows[1].id, 6u);
  // The insert's own latency of 128 is kept apart from the 64 inside its external object.
  EXPECT_EQ(p.latency, 128);
  EXPECT_EQ(p.key, -1);
  EXPECT_EQ(p.oversample, 4);
  EXPECT_TRUE(p.hasShell);
  EXPECT_TRUE(p.stage.processor.empty());
  const Track& u = g.tracks.at(1);
  ASSERT_EQ(u.routes.size(), 1u);
  EXPECT_EQ(u.routes[0].bus, 9);
  EXPECT_EQ(u.routes[0].gains[3], -1.0);
  EXPECT_EQ(u.inserts.at(0).key, 0);
  EXPECT_EQ(u.inserts.at(0).keyDelay, 5);
  EXPECT_EQ(u.inserts.at(0).keyGain, 0.5);
}

// Dividing 3 by 3.0102999566398116 would give about 0.9966, so a depth of -3 has to be treated as
// a case of its own to come out as exactly 1. EXPECT_EQ holds it to that, on the track and on its
// send.
TEST(GraphReaderDocuments, PanDepthOfMinusThreeIsExactlyOne) {
  const Graph g = mustRead(document(R"("panDepth":-3,"tracks":[{"sends":[{"bus":0}]}])"));
  EXPECT_EQ(g.tracks.at(0).panLawExponent, 1.0);
  EXPECT_EQ(g.tracks.at(0).sends.at(0).panLawExponent, 1.0);
}

// The base may be a number or, as here, a lane of frames and values; base then takes the lane's
// first value, 0.2. The by list is pairs, so [0,-0.5] becomes follower 0 with depth -0.5. The
// empty follower in the track is needed, because an index that names none is refused.
TEST(GraphReaderDocuments, FollowedParameterBaseLane) {
  const Graph g = mustRead(document(R"("tracks":[{"followers":[{}],"inserts":[{"processor":"zent-align",
    "follow":[{"k":"samples","t":[0,0.5,1],"by":[0,-0.5],"b":{"f":[0,10],"v":[0.2,0.8]},"step":true,"lo":0.1,"hi":0.9}]}]}])"));
  const FollowedParameter& f = g.tracks.at(0).inserts.at(0).stage.follow.at(0);
  EXPECT_EQ(f.name, "samples");
  EXPECT_EQ(f.table, (std::vector<double>{0, 0.5, 1}));
  EXPECT_TRUE(f.step);
  EXPECT_EQ(f.lo, 0.1);
  EXPECT_EQ(f.hi, 0.9);
  EXPECT_EQ(f.base, 0.2);
  EXPECT_EQ(f.baseFrames, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(f.followerIndices, (std::vector<int32_t>{0}));
  EXPECT_EQ(f.depths, (std::vector<double>{-0.5}));
}

// The curve runs from 0.5 for 1 s, so the set event at 1.5 falls exactly on its end and is still
// in order. Curve values are floats, and 1e300 is held to FLT_MAX instead of becoming infinite. A
// parameter given twice is kept twice, in document order, with true read as 1; choosing between
// them is left to whoever uses the list.
TEST(GraphReaderDocuments, CurveEventsAndDuplicateParameters) {
  const Graph g = mustRead(document(R"("tracks":[{"pan":{"events":[{"type":"curve","time":0.5,"duration":1,"values":[0,0.25,1,1e300]},{"type":"set","time":1.5}]},
    "inserts":[{"processor":"zent-align","params":{"samples":1,"samples":true}}]}])"));
  const AutomatedValue& pan = g.tracks.at(0).pan;
  EXPECT_EQ(pan.value, 0.0);
  ASSERT_EQ(pan.events.size(), 2u);
  EXPECT_EQ(pan.events[0].kind, 3);
  EXPECT_EQ(pan.events[0].values, (std::vector<float>{0.f, 0.25f, 1.f, FLT_MAX}));
  EXPECT_EQ(pan.events[1].value, 0.0);
  const auto& params = g.tracks.at(0).inserts.at(0).stage.params;
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].value, 1.0);
}

// Source paths name exactly one file: relative names join the description's
// folder, nothing is expanded, and a NUL byte cannot cut a name short.
TEST(GraphReaderDocuments, SourcePathsJoinTheFolderWithoutExpansion) {
  const Graph g = mustRead(R"({"version":5,"rate":48000,"sources":["a.wav","/abs/b.wav","~/c.wav",
    "$HOME/d.wav","*.wav","\\share\\e.wav","C:f.wav","../g.wav"]})",
                           "/proj");
  EXPECT_EQ(g.sources, (std::vector<std::string>{"/proj/a.wav", "/abs/b.wav", "/proj/~/c.wav",
                                                 "/proj/$HOME/d.wav", "/proj/*.wav",
                                                 "/proj/\\share\\e.wav", "/proj/C:f.wav",
                                                 "/proj/../g.wav"}));
  // With an empty folder the names stay as they are, with no slash put in front.
  const Graph plain = mustRead(R"({"version":5,"rate":48000,"sources":["a.wav","C:f.wav"]})");
  EXPECT_EQ(plain.sources, (std::vector<std::string>{"a.wav", "C:f.wav"}));
  Graph graph;
  std::string error;
  // The raw string passes the escape on to the JSON reader, which turns it into a NUL byte. The
  // source must be refused, since a C string call would open a.wav instead.
  EXPECT_FALSE(readGraphText(R"({"version":5,"rate":48000,"sources":["a.wav\u0000.txt"]})", "/proj",
                             graph, error));
  EXPECT_EQ(error, "a source is a path, or { path, fold: mono or stereo }");
}

// The graph and the error both start with old content. A successful read must clear the buses of
// 99, and each failure must replace the message before it. For broken JSON just the position part
// of the message is checked, so the parser's wording can change freely.
TEST(GraphReaderDocuments, ErrorReplacesEarlierContentAndGraphIsReset) {
  Graph graph;
  graph.buses = 99;
  std::string error = "stale";
  EXPECT_TRUE(readGraphText(R"({"version":5,"rate":48000})", "", graph, error));
  EXPECT_EQ(graph.buses, 0);
  EXPECT_FALSE(readGraphText(R"({"version":5,"rate":1})", "", graph, error));
  EXPECT_EQ(error, "rate must be a whole number from 8000 to 768000");
  EXPECT_FALSE(readGraphText("{", "", graph, error));
  EXPECT_NE(error.find(" at byte "), std::string::npos);
}

}  // namespace
}  // namespace zent::engine::testing
