// Every rule of the graph description reader: one row per (fragment, message).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/graph/reader_cases.h"

namespace zent::engine::testing {
namespace {

// Checks the reader's rules from tables: each row holds a fragment of JSON and the exact message
// the reader must give, or an empty one when the document must read. Small builders wrap a
// fragment in a track, an insert or an instrument, and the string constants hold messages and
// fragments that rows share. The table functions return the rows for one area, and runCases turns
// each row into a full document, reads it and compares the result. Limits are mostly tested in
// pairs, the last value that passes and the first that does not, so a changed limit needs both
// rows changed.
struct Case {
  std::string members;  // a whole document when it starts with '!'
  std::string message;  // "" when the document reads
};

// Joins n copies with the separator between them and none at the end, so repeat("0", 3) is 0,0,0,
// and n of 0 gives an empty string. An item may hold commas itself: repeat("0,1", 9) is nine
// pairs, or eighteen numbers. Rows use it to reach a list's limit exactly and then to pass it by
// one.
std::string repeat(const std::string& item, int n, const char* separator = ",") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? separator : "") + item;
  return out;
}

// Builds names of an exact length for the limits on ids, ports and parameters. The count must not
// be negative, as the cast would turn it into a huge size.
std::string chars(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// One track with the given members, inside "tracks".
std::string track(const std::string& members) { return R"("tracks":[{)" + members + "}]"; }
// Takes whole track objects with their braces, where track() takes bare members of a single one.
// It serves the rules that depend on the order of tracks: bus order, keys and leaks.
std::string tracks(const std::string& list) { return R"("tracks":[)" + list + "]"; }
// The members are those of a single insert on track 0, so the messages of these rows start with
// that track's prefix.
std::string insert(const std::string& members) {
  return track(R"("inserts":[{)" + members + "}]");
}
// One insert on a track with one follower.
std::string followedInsert(const std::string& members) {
  return track(R"("followers":[{}],"inserts":[{)" + members + "}]");
}
// Wraps members of the instrument object on track 0. That track is stereo by default, so rows with
// placed voices do not trip over the rule that those need a stereo head.
std::string instrument(const std::string& members) {
  return track(R"("instrument":{)" + members + "}");
}

// A missing version, null, 6, 4.5 and the string "5" all get this message. The row without a
// version does have a valid rate, so nothing else can be the cause of its refusal.
const std::string kVersion = "this engine reads graph descriptions of version 2, 3, 4 and 5";
// Both ends, 8000 and 768000, are allowed. A missing rate gets the same message as a wrong one,
// because there is no default to fall back on.
const std::string kRate = "rate must be a whole number from 8000 to 768000";
// The limit depends on the rate: 24 hours at the base document's 48,000 Hz is 86,400 x 48,000 =
// 4,147,200,000 frames, which reads, and one more does not. The rows also hold numbers too large
// for any sensible count, 9000000000000001 and 1e999. A null counts as not given and reads.
const std::string kFrames = "frames must be a whole number from 0 to 24 hours";
// One message covers an empty path, a missing or null path, a value that is neither string nor
// object, an unknown fold and a NUL in the name. A fold of none or null is accepted although the
// message does not list them.
const std::string kSource = "a source is a path, or { path, fold: mono or stereo }";
// The limits are tested on both sides: 32 outputs and a name of 256 characters read, 33 and 257 do
// not. An empty name and a single string in place of a list are refused too.
const std::string kSync =
    "sync is { clock: [output names], mtc: [output names], rate: 24, 25, 29.97 or 30 }, at most "
    "32 outputs each, a name of 1 to 256 characters";
// The lower limit is exclusive, so a beat of exactly 0.01 s is refused. There is an upper limit
// that the message does not mention: 60 s reads and 60.5 s does not. The on member has a message
// of its own, and null is not accepted for it, though a null click as a whole counts as none.
const std::string kClick =
    "click is { beat: seconds over 10 ms, numerator: 1 to 64, on: whether it sounds from the "
    "start }";
// The first segment must give its time, and it must be 0. Later times must rise strictly, so a
// second segment at 0 is refused as well. Phase counts beats from 0: with a numerator of 4 the
// highest is 3. Beat and numerator have no defaults here, unlike in the click itself.
const std::string kSegment =
    "a click segment is { time: seconds rising from 0, beat: over 10 ms, numerator: 1 to 64, "
    "phase: 0 to numerator - 1 }";
// The base document has two sources, so 1 is the last valid index and 2 names nothing. The source
// must be given and whole, and on does not take null.
const std::string kReference =
    "reference is { source: one of the sources, on: true or false, gain: 0 to 16 }";
// A bed's lanes lie two to a bus, so 5.1 needs three buses. With the base document's eight, bus 5
// fits (5, 6 and 7) and bus 6 does not. The bus has to be given; there is no default of 0.
const std::string kBed = "bed is { layout: 5.1, 7.1 or 7.1.4, bus: the first of its lanes }";
// A 7.1.4 bed takes six buses, so of eight it can start at 2 at the latest. The row that reads
// puts 7.1.4 on buses 2 to 7 and 5.1 on 0 to 2, so two beds may share a bus.
const std::string kBeds =
    "beds is a list of { layout: 5.1, 7.1 or 7.1.4, bus: the first of its lanes }";
// An empty list is refused, while null reads as no tempo at all. The length is checked at 4,097
// points, which are also out of order, so the list's message must come before that of a point.
const std::string kTempoList =
    "tempo is a list of 1 to 4,096 points, [{ at: 0, bpm, num, den }, { at, beat, bpm, num, den "
    "}...]";
// The first point must be at frame 0 and at no beat above 0; later ones must rise in both at and
// beat, so a repeated frame, a beat of 0 or a missing beat is refused. The valid second point
// stands at 96,000 frames and 4 beats, as 120 bpm gives at 48,000 Hz. Frames must be whole, so
// 48000.5 fails.
const std::string kTempoPoint =
    "a tempo point is { at: frames, beat: quarter notes, bpm: 1 to 1000, num: 1 to 64, den: 1 to "
    "64, to: a ramp's 1 to 1000 }, the first at 0, then rising";
// Starts with a space because rows put the name of the track in front. Tracks run in list order,
// so a bus must have had its writers before a track takes it as input. A track that reads and
// writes the same bus is refused too. Wide outputs count with each bus they cover: 5.1 at bus 2
// also writes 3 and 4, and so clashes with an earlier input from 4.
const std::string kOrder = " adds to a bus a track before it has already taken (the order, or a loop)";

// The helpers for one track put it at index 0, which is why the index is fixed here. Constants at
// namespace scope in one file are initialised from top to bottom, so this one must stay above
// those built from it, or they would be joined from a string not yet made.
const std::string T = "track 0: ";
// Has no colon, unlike the prefix above, because rows add the field in brackets, and for
// automation out of order also the reason, as in (fader: events out of time order). The bare form
// is for a track that is not an object.
const std::string kWrongKind = "track 0 has a value of the wrong kind";
// A pair takes the given output and the one after it, so 62 is the last that fits (62 and 63), and
// 63 is refused. With hwMono one output is enough and 63 reads; 64 then fails with a different
// sentence, written out in its row.
const std::string kHw = "track 0: hw is the first of a pair of device outputs past the first two (2 to 62)";
// Also given when at or length is over 1,099,511,627,776 frames. That number itself is allowed in
// at, from and length together, so their sum must not be held to the same limit.
const std::string kClipSource = T + "a clip names no source, or starts before 0";
// A speed of the wrong kind gets this sentence, not the general one about a clip's wrong kind. The
// index has an upper limit the message leaves out: 1099511627776 reads, and half a frame more does
// not, so the check must be made before any rounding.
const std::string kClipSpeed = T + "a clip's speed is from 0 to 1024 and its index from 0";
// An id has 1 to 200 characters and the source must be given. The count of slots is checked
// separately, with 256 as the most, and has its own message.
const std::string kSlot = T + "a slot is { id, source: one of the sources, side: both, sum, left or right }";
// Covers a pickoff on a send that is not pre, a null, and anything below -1. Version 2 has no
// stages, so there even a pre send with pickoff 0 is refused. A pickoff beyond the track's inserts
// has another message, and the row with 4294967296 guards its check: cut to 32 bits that number
// would be 0 and pass.
const std::string kPickoff =
    T + "a send's pickoff is -1 (the head) or the inserts before it (0 or more), on a pre send "
        "with stages";
// A list of routes may not be empty, names buses that exist, and gives four gains for each. The
// rows refuse three gains, a gain of 17, and a list of seventeen routes.
const std::string kSendRoutes =
    T + "a send's surround is true or false, and its to a list of { bus, gains: four numbers }";
// A send has one way out. With routes its bus must be absent or -1, so bus 3 beside a route is
// refused, as is surround beside routes. Without routes the bus must be given. Pan is checked here
// for its range; a pan of the wrong kind is reported earlier with the field's name.
const std::string kSendBus =
    T + "a send names no bus (or -1 with its routes), or its pan is outside -1 to 1";
// Shared by surround and by the track's own to list, which may not be empty. A bus of -1 is
// allowed and -2 is not. With eight buses, 5.1 at 6 does not fit, as it needs three. Automation
// out of order adds the field and reason in brackets to this same sentence.
const std::string kSurround =
    T + "surround is { bed: 5.1, 7.1 or 7.1.4, bus: its first lane or -1, x, y, z, width, "
        "centre, lfe }, and to a list of { bus, gains: four numbers }";
// Applies when surround names a bus or the track has a to list. With a surround bus of -1 the
// panner writes no lanes, so an ordinary out is still allowed.
const std::string kBedLanes =
    T + "an output into a bed's lanes goes there alone (out -1, no hw, surround or to)";
// Delay and keyAlign share their limit: 7680000 samples reads and 7680001 does not. A negative
// number and a number written as a string are refused alike.
const std::string kWidthDelay = T + "width is 1 or 2, and delay and keyAlign numbers of samples";
// Another processor, a key or a follower gets this message, but an unknown parameter is reported
// by the stage's own check first. Automation by timed rows is allowed on a desk, which sets it
// apart from a followed parameter.
const std::string kDesk = T + "desk: it must be zent-desk, without a key or a follower";
// The law must match the channels that reach the panner. A mono strip through zent-align leaves
// two, so a mono law is refused until a later insert has fold. A stereo strip with a fold leaves
// one, so there the stereo law fails. A desk with role 1 on a mono strip fails in the same way,
// and role 0 reads.
const std::string kLaw = T + "its law is not what its stages leave at the panner";
// The default is two channels, so 62 is the last output that fits and 63 needs channels set to 1;
// input 63 fails for the same reason. Both out and in must be given. The latency stands beside the
// hardware object, not in it, but a value above 1048576 is reported with this sentence too.
const std::string kHardware =
    T + "a hardware insert is { out: 2 to 63, in: 0 to 63, channels: 1 or 2, send and return "
        "gains 0 to 16, invert, mix 0 to 1 }, its latency samples";
// A key must come from an earlier track, so key 0 on track 0 would be the track itself and is
// refused. The value -2 reads, as it is the mark for no key, and -3 does not. Plug-in inserts are
// held to the same rule.
const std::string kKey = T + "an insert's key is -1 or a track before it (the order, or a loop)";
// A delay makes sense just for a key that comes from a track: with key -1 even a valid number is
// refused. The row that reads needs a second track keyed from track 0.
const std::string kKeyDelay = T + "an insert's keyDelay is a number of samples, on a key from a track";
// Exactly one stage takes the key, either the insert's own or one in its chain. A key with no
// taker, two takers, and keyIn without a key are all refused. A plug-in insert is different: it
// reads with key -1 and no keyIn.
const std::string kKeyIn =
    T + "an insert's key goes to one stage that takes it (keyIn), and keyIn needs a key";
// The value -1 is accepted, as the row with latency 1048576 shows, but -0.5 is not, so a check for
// below zero alone would be too strict. The upper limit of 1,000,000 is included.
const std::string kEstimate = T + "an insert's estimate is a number of µs from 0 to 1,000,000";
// The instance starts at 1 and must fit a signed 32-bit number, so 0 and 2147483648 are refused.
// Several members named here have messages of their own: instrument, midi, the trims, and the
// length of notes and rows. The latency limits differ too: the one inside the object ends at
// 1048576, the insert's own at 2097152.
const std::string kPlugin =
    T + "a third-party plug-in is { instance, bridge, latency, bypass, rows, instrument, midi, "
        "notes }";
// Rows are triples of frame, id and value. In [5,0,1, 5,1,1, 4,0,1] the third goes back from frame
// 5 to 4 and is refused. Ids fill 32 bits without a sign, so 4294967295 reads and 4294967296 does
// not.
const std::string kPluginRow =
    T + "a third-party plug-in's row is out of frame order, or not a frame, a parameter id and a "
        "value";
// Each note is four numbers, and a list whose length is no multiple of four gets another message.
// Notes need not be in order, unlike rows: one at frame 100 followed by one at frame 0 reads.
const std::string kPluginNote =
    T + "a third-party plug-in's note is a frame, a length of at least 1 frame, a key 0 to 127 "
        "and a velocity 1 to 127";
// About the shape alone: timed must be an object with both lists, and e must hold whole triples,
// so four numbers are refused. A name in k that the processor lacks has its own message, even when
// e is empty.
const std::string kTimed = T + "an insert: zent-align: timed is { k: [names], e: [frame, slot, value, ...] }";
// The rows fit a frame that is compared as written with the one before it after rounding. 2.4 is
// stored as 2, so a following 2.2 is still in order; 2.6 is stored as 3, so 2.7 comes too early.
// Keep this in mind before changing where the rounding is done. A slot past the names and a value
// that is not a number end here as well.
const std::string kTimedOrder = T + "an insert: zent-align: a timed value is out of frame order, or names no key";
// The table t has 2 to 1,025 values, by is pairs of a follower from 0 to 3 and a depth, and a base
// is required. Nine pairs, a depth of 1.5, a base of 1.5 and lo above hi are refused. A parameter
// may be followed once, and not if timed names it, even with an empty event list.
const std::string kFollowed =
    T + "an insert: zent-align: a followed parameter is { k, t: 2 to 1,025 values, lo, hi, b, "
        "by: [follower, depth, ...] }, once, and not automated";
// Used for two faults: a follower out of range, and a followed parameter whose index the track
// does not have. Index 1 on a track with one follower ends here, while index 4 is refused earlier
// as a bad followed parameter, since a track has four at most.
const std::string kFollowers =
    T + "followers are up to four { attack: 0.1 to 1,000 ms, release: 1 to 10,000 ms, gain: -48 "
        "to 48 dB, range: 6 to 120 dB }, and each followed parameter names one of them";
// All members have defaults, so an empty object reads. The value of per comes from a list, not a
// range: 5 is refused and 6 reads.
const std::string kArp =
    T + "arp is { mode: 0 to 5, per: 1, 2, 3, 4, 6 or 8, octaves: 1 to 4, gate: 0.05 to 1, swing: "
        "0 to 1 }";
// The pattern's letters are checked by case and kind, so xo fails on the o. A latch of the wrong
// kind shares this sentence, not the one for the arp's ranges.
const std::string kPattern = T + "arp's latch is true or false, its pattern 1 to 32 of x, X, - and .";
// A message packs three bytes with the status lowest. 127 has a status below 0x80, 37104 has
// status 0xF0, which is above 0xEF, and 12583056 has a valid status 0x90 but 0xC0 as its second
// data byte, over 127. Equal frames are in order, so [0,144,0,128] reads. The port is required and
// the events are not.
const std::string kMidiOut =
    T + "midiOut is { port: a name of 1 to 256 characters, channel: 0 to 15, events: [frame, "
        "message, ...] }, its frames whole, 0 or more and in order, its messages channel messages "
        "(status | data1 << 8 | data2 << 16, status 0x80 to 0xEF)";
// Input 63 with two channels reads, so the input is held to its own range without adding the
// channels. Null is accepted for playback; a playback or auto of the wrong kind has its own
// message.
const std::string kLive =
    T + "live takes an input from 0 to 63, 1 or 2 channels, a gain, monitor and playback";
// For a mode that is text but not one of the five, and for a lane list that is null or longer than
// 64. A mode that is no text at all gets the short sentence in its row.
const std::string kWriteMode = T + "write's mode is off, read, touch, latch or write, with up to 64 lanes";
// A lane's norm may be null or absent, but not text. Lane 63 is the last. The lane's own mode is
// checked apart and has another message.
const std::string kWrittenLane = T + "a written lane has a lane from 0 to 63, a value, a norm, held and latched";
// Without a colon, because one message goes straight on with "is an object"; the others add the
// colon themselves. It must stay above the constants that use it.
const std::string I = "track 0: instrument";
// An unknown name, a missing name and params that are no object all end here. Faults within the
// parameters have the next message.
const std::string kEngine = I + ": engine is { name: a note engine's (zent-one), params: { name: number } }";
// Parameters are counted as they stand in the JSON, repeats included: the rows give the same name
// 4,096 times, which reads, and 4,097 times, which does not. So the count must be taken before any
// merging of names.
const std::string kEngineParams =
    I + ": an engine's parameters are at most 4,096 finite numbers, each named in 64 characters "
        "or fewer";
// Rows add the field in brackets; the bare form is for a voice that is not an object. A voice with
// no kind at all gets the sentence that lists the kinds.
const std::string kVoiceKind = I + ": a voice has a value of the wrong kind";
// A missing time ends here, as there is no default start. The limits depend on the kind: a kick
// may have freq 0 and duration -1, while a synth voice with freq 0 is refused. Times and lengths
// end at 86,400 s, and a steal may not come before the voice starts, so time 5 with steal 4 fails.
const std::string kVoiceRange =
    I + ": a voice starts before 0, after the render, or its pitch, length, level or steal is "
        "out of range";
// The times count from the note's start, not from the start of the song. The rows refuse times
// that go back, a press of 1.5 and a timbre point at 86,411 s.
const std::string kNoteCurves =
    I + ": a note's bend, press and timbre are pairs of a time from its start (in order) and a "
        "value in range";
// Bend reaches 24 either way, so 25 is refused. An odd count of numbers, times that go back and a
// time past 86,400 s fail as well, while a point at exactly 86,400 reads.
const std::string kBendMod = I + ": bend and mod are pairs of a time (in order) and a value in range";
// The id is needed and has 1 to 128 characters. A pan other than 0 is refused with a different
// sentence, since a key is placed in the centre.
const std::string kKeys =
    I + ": keys has an id (1 to 128 characters), and drums, wide and silent are true or false";

// Bare members without braces, so a row can go on with more of them. What is added must begin with
// a comma, and where a stage object is needed, as in a chain, the row puts the braces round it.
const std::string kAlign = R"("processor":"zent-align")";
// A whole track, braces included, for use with tracks(). A leak may run just into a strip with a
// desk stage, so the leak rows need one as their target.
const std::string kDeskTrack = R"({"desk":{"processor":"zent-desk"}})";
// Left open on purpose: the external object has no closing brace, so a row can add members inside
// it and then close it. In kPlugIn + "},..." the brace ends the object, and what follows belongs
// to the insert.
const std::string kPlugIn = R"("external":{"instance":1)";
const std::string kNote = R"({"kind":"note","time":0,"note":60,"velocity":1})";
// Notes are allowed with a note engine and nowhere else, and such an engine takes no other kind of
// voice. Rows about a note's own rules must therefore start with this, or they would get the
// message about that mismatch.
const std::string kOneEngine = R"("engine":{"name":"zent-one"})";

// Rules of the document itself and those between tracks. Lead is up to a minute, so 60 x 48,000 =
// 2,880,000 frames reads and one more does not. Leaks need the most care: in the first order row
// track 2 reads bus 0, which track 1 writes, so a leak from 2 into track 0 would need the bus
// before it is written. With two input buses the message names the one that fails, and a target
// after both writers reads.
std::vector<Case> documentCases() {
  return {
      {"!5", "the description is not an object"},
      {"![]", "the description is not an object"},
      {R"(!{"rate":48000})", kVersion},
      {R"("version":null)", kVersion},
      {R"("version":6)", kVersion},
      {R"("version":"5")", kVersion},
      {R"("version":4.5)", kVersion},
      {R"(!{"version":5})", kRate},
      {R"("rate":null)", kRate},
      {R"("rate":44100.5)", kRate},
      {R"("rate":7999)", kRate},
      {R"("rate":768001)", kRate},
      {R"("rate":"48000")", kRate},
      {R"("rate":8000)", ""},
      {R"("rate":768000)", ""},
      {R"("frames":0)", ""},
      {R"("frames":4147200000)", ""},
      {R"("frames":4147200001)", kFrames},
      {R"("frames":-1)", kFrames},
      {R"("frames":1.5)", kFrames},
      {R"("frames":9000000000000001)", kFrames},
      {R"("frames":1e999)", kFrames},
      {R"("frames":null)", ""},
      {R"("precision":48)", "precision must be 32 or 64"},
      {R"("precision":"64")", "precision must be 32 or 64"},
      {R"("precision":32)", ""},
      {R"("buses":4097)", "buses must be a count from 0 to 4096"},
      {R"("buses":1.5)", "buses must be a count from 0 to 4096"},
      {R"("buses":-1)", "buses must be a count from 0 to 4096"},
      {R"("buses":4096)", ""},
      {R"("panDepth":-6.01)", "panDepth is the mono law's level at the centre, -6 to -1.5 dB"},
      {R"("panDepth":-1.4)", "panDepth is the mono law's level at the centre, -6 to -1.5 dB"},
      {R"("panDepth":-1.5)", ""},
      {R"("listen":"AFL")", "listen is afl or pfl"},
      {R"("listen":1)", "listen is afl or pfl"},
      {R"("listen":"")", ""},
      {R"("listen":"pfl")", ""},
      {R"("sources":null)", "sources must be an array of paths"},
      {R"("sources":"a.wav")", "sources must be an array of paths"},
      {R"("sources":[""])", kSource},
      {R"("sources":[5])", kSource},
      {R"("sources":[{"fold":"mono"}])", kSource},
      {R"("sources":[{"path":null}])", kSource},
      {R"("sources":[{"path":"a","fold":"quad"}])", kSource},
      {R"("sources":[{"path":"a","fold":5}])", kSource},
      {R"("sources":["a\u0000.wav"])", kSource},
      {R"("sources":[{"path":"a","fold":"none"},{"path":"b","fold":null}])", ""},
      {R"("tracks":null)", "tracks must be an array"},
      {R"("tracks":{})", "tracks must be an array"},
      {tracks(R"({"audition":true},{"audition":true})"), "only one track is open for an audition"},
      {tracks(R"({"audition":true},{"audition":false})"), ""},
      // Bus order.
      {tracks(R"({"out":0},{"inputs":[0]})"), ""},
      {tracks(R"({"inputs":[0]},{"out":0})"), "track 1" + kOrder},
      {tracks(R"({"inputs":[0],"out":0})"), "track 0" + kOrder},
      {tracks(R"({"inputs":[1]},{"sends":[{"bus":1}]})"), "track 1" + kOrder},
      {tracks(R"({"inputs":[3]},{"to":[{"bus":3,"gains":[1,1,1,1]}]})"), "track 1" + kOrder},
      {tracks(R"({"inputs":[4]},{"surround":{"bed":"5.1","bus":2}})"), "track 1" + kOrder},
      {tracks(R"({"inputs":[5]},{"surround":{"bed":"5.1"},"sends":[{"bus":3,"surround":true}]})"),
       "track 1" + kOrder},
      // print, room
      {tracks("{}") + R"(,"print":{"track":1})",
       "print is { track: a track of the description, channels: 1 or 2 }"},
      {tracks("{}") + R"(,"print":{"track":0,"channels":3})",
       "print is { track: a track of the description, channels: 1 or 2 }"},
      {tracks("{}") + R"(,"print":5)", "print is { track: a track of the description, channels: 1 or 2 }"},
      {tracks("{}") + R"(,"print":{"track":0,"channels":1})", ""},
      {tracks("{}") + R"(,"print":null)", ""},
      {tracks("{}") + R"(,"room":{"track":0,"click":4.5})",
       "room is { track: a track of the description, click: a gain from 0 to 4 }"},
      {tracks("{}") + R"(,"room":{})", "room is { track: a track of the description, click: a gain from 0 to 4 }"},
      {tracks("{}") + R"(,"room":{"track":0,"click":4})", ""},
      // bed, beds
      {R"("bed":{"layout":"5.1","bus":6})", kBed},
      {R"("bed":{"layout":"stereo","bus":0})", kBed},
      {R"("bed":{"layout":"5.1"})", kBed},
      {R"("bed":{"layout":"5.1","bus":5})", ""},
      {R"("bed":{"layout":"7.1.4","bus":2},)" + tracks("{}"),
       "the mix is a bed: track 0's output goes into its lanes (surround or to)"},
      {R"("bed":{"layout":"5.1","bus":0},)" + tracks(R"({"surround":{"bed":"5.1","bus":0}})"), ""},
      {R"("bed":{"layout":"5.1","bus":0},"print":{"track":0},)" + tracks(R"({"out":0})"),
       "a bed mix has no print"},
      {R"("beds":{})", kBeds},
      {R"("beds":[{"layout":"7.1.4","bus":3}])", kBeds},
      {R"("beds":[5])", kBeds},
      {R"("beds":[{"layout":"7.1.4","bus":2},{"layout":"5.1","bus":0}])", ""},
      // songStart, sync
      {R"("songStart":-0.1)",
       "songStart is the render's first moment on the song: a number of seconds, 0 or more"},
      {R"("songStart":"0")",
       "songStart is the render's first moment on the song: a number of seconds, 0 or more"},
      {R"("sync":{"rate":23})", kSync},
      {R"("sync":{"rate":29.97,"clock":["a"],"mtc":["b"]})", ""},
      {R"("sync":{"clock":[""]})", kSync},
      {R"("sync":{"clock":"a"})", kSync},
      {R"("sync":{"mtc":[5]})", kSync},
      {R"("sync":{"mtc":[)" + repeat("\"a\"", 33) + "]}", kSync},
      {R"("sync":{"mtc":[)" + repeat("\"a\"", 32) + "]}", ""},
      {R"("sync":{"clock":[")" + chars('n', 257) + "\"]}", kSync},
      {R"("sync":{"clock":[")" + chars('n', 256) + "\"]}", ""},
      {R"("sync":5)", kSync},
      // Version gates.
      {R"("version":2,"click":5,"reference":5,"lead":-1,"output":5,"leak":5)", ""},
      {R"("version":3,"click":5,"reference":5)", ""},
      {R"("version":3,"lead":-1)", "lead must be a number of frames up to a minute"},
      {R"("version":4,"click":5)", kClick},
      {R"("version":4,"reference":5)", kReference},
      // click
      {R"("click":{"beat":0.01})", kClick},
      {R"("click":{"beat":60.5})", kClick},
      {R"("click":{"beat":60})", ""},
      {R"("click":{"numerator":65})", kClick},
      {R"("click":{"numerator":2.5})", kClick},
      {R"("click":{"on":null})", "click's on is true or false"},
      {R"("click":{"on":1})", "click's on is true or false"},
      {R"("click":null)", ""},
      {R"("click":{"segments":{}})", "click's segments are a list of up to 4,096 { time, beat, numerator, phase }"},
      {R"("click":{"segments":[)" + repeat(R"({"time":0,"beat":0.5,"numerator":4})", 4097) + "]}",
       "click's segments are a list of up to 4,096 { time, beat, numerator, phase }"},
      {R"("click":{"segments":[{"time":0.5,"beat":0.5,"numerator":4}]})", kSegment},
      {R"("click":{"segments":[{"beat":0.5,"numerator":4}]})", kSegment},
      {R"("click":{"segments":[{"time":0,"beat":0.5,"numerator":4,"phase":4}]})", kSegment},
      {R"("click":{"segments":[{"time":0,"beat":0.5,"numerator":4,"phase":3},{"time":0,"beat":0.5,"numerator":4}]})",
       kSegment},
      {R"("click":{"segments":[{"time":0,"beat":0.5}]})", kSegment},
      {R"("click":{"segments":[{"time":0,"beat":0.5,"numerator":4,"phase":3},{"time":1,"beat":1,"numerator":3}]})", ""},
      // reference
      {R"("reference":{"source":2})", kReference},
      {R"("reference":{})", kReference},
      {R"("reference":{"source":0.5})", kReference},
      {R"("reference":{"source":0,"on":null})", kReference},
      {R"("reference":{"source":0,"gain":16.5})", kReference},
      {R"("reference":{"source":1,"gain":16,"on":true})", ""},
      // lead
      {R"("lead":2880001)", "lead must be a number of frames up to a minute"},
      {R"("lead":-1)", "lead must be a number of frames up to a minute"},
      {R"("lead":2880000)", ""},
      // output
      {R"("output":5)", "output is an array of up to 16 stages"},
      {R"("output":[)" + repeat("{" + kAlign + "}", 17) + "]", "output is an array of up to 16 stages"},
      {R"("output":[)" + repeat("{" + kAlign + "}", 16) + "]", ""},
      {R"("output":[5])", "output: a stage is { processor, params }"},
      {R"("output":[{"processor":"zent-nothing"}])", "output: the processor zent-nothing is not in this engine"},
      {R"("output":[{"processor":"zent-align","keyIn":true}])", "output: an output stage takes no key"},
      {R"("output":[{"processor":"zent-align","keySilent":true}])", "output: an output stage takes no key"},
      {R"("output":[{"processor":"zent-align","timed":{"k":["samples"],"e":[0,0,1]}}])",
       "output: zent-align: an output stage takes no automation"},
      {R"("bed":{"layout":"5.1","bus":0},"output":[{"processor":"zent-align"}])",
       "output: a bed mix has no output stage in this engine"},
      // leak
      {R"("leak":5)", "leak is { level, routes }"},
      {R"("leak":{"level":0.5})", "leak is { level, routes }"},
      {R"("leak":{"level":1.5,"routes":[]})", "leak is { level, routes }"},
      {R"("leak":{"level":0,"routes":[]})", ""},
      {tracks("{},{}") + R"(,"leak":{"routes":[[0]]})", "a leak route is [from, to]"},
      {tracks("{},{}") + R"(,"leak":{"routes":[["0",1]]})", "a leak route is [from, to]"},
      {tracks("{},{}") + R"(,"leak":{"routes":[[0,0]]})", "a leak route names no track"},
      {tracks("{},{}") + R"(,"leak":{"routes":[[0,2]]})", "a leak route names no track"},
      {tracks("{},{}") + R"(,"leak":{"routes":[[1,0]]})", "a leak runs into a strip with a desk stage"},
      {tracks(kDeskTrack + ",{}") + R"(,"leak":{"routes":[[1,0]]})", ""},
      {tracks(kDeskTrack + R"(,{"out":0},{"inputs":[0]})") + R"(,"leak":{"routes":[[2,0]]})",
       "a leak from a strip that reads bus 0 runs into track 0, which comes before track 1 that "
       "writes the bus (the order, or a loop)"},
      {tracks(kDeskTrack + R"(,{"out":1},{"desk":{"processor":"zent-desk"},"out":0},{"inputs":[1,0]})") +
           R"(,"leak":{"routes":[[3,0]]})",
       "a leak from a strip that reads bus 1 runs into track 0, which comes before track 1 that "
       "writes the bus (the order, or a loop)"},
      {tracks(kDeskTrack + R"(,{"out":1},{"desk":{"processor":"zent-desk"},"out":0},{"inputs":[1,0]})") +
           R"(,"leak":{"routes":[[3,2]]})",
       "a leak from a strip that reads bus 0 runs into track 2, which comes before track 2 that "
       "writes the bus (the order, or a loop)"},
      {tracks(kDeskTrack + R"(,{"out":1},{"desk":{"processor":"zent-desk"},"out":0},{"inputs":[1,0]},{"desk":{"processor":"zent-desk"}})") +
           R"(,"leak":{"routes":[[3,4],[0,4]]})", ""},
      // tempo
      {R"("tempo":null)", ""},
      {R"("tempo":[])", kTempoList},
      {R"("tempo":{})", kTempoList},
      {R"("tempo":[)" + repeat(R"({"bpm":120,"num":4,"den":4})", 4097) + "]", kTempoList},
      {R"("tempo":[{"bpm":120,"num":4,"den":4}])", ""},
      {R"("tempo":[{"at":10,"bpm":120,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"beat":1,"bpm":120,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":4},{"at":0,"beat":4,"bpm":120,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":4},{"at":96000,"beat":0,"bpm":120,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":4},{"at":96000,"bpm":120,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":4},{"at":96000,"beat":4,"bpm":90,"num":3,"den":8}])", ""},
      {R"("tempo":[{"bpm":0.5,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":1001,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":1,"num":4,"den":4}])", ""},
      {R"("tempo":[{"bpm":1000,"num":64,"den":64}])", ""},
      {R"("tempo":[{"bpm":120,"num":0,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":65}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":3.5,"den":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":4,"to":0.5}])", kTempoPoint},
      {R"("tempo":[{"bpm":120,"num":4,"den":4,"to":1000}])", ""},
      {R"("tempo":[{"bpm":120,"num":4,"den":4},{"at":48000.5,"beat":1,"bpm":120,"num":4,"den":4}])", kTempoPoint},
      {R"("tempo":[5])", kTempoPoint},
  };
}

// Rules of a track's own members, its clips, slots, sends and surround. A curve takes up time: one
// from 1 s lasting 2 s ends at 3 s, so an event at 2.5 is out of order and one at 3 is not. Rows
// with version 2 show that later members such as pans or a send's delay are skipped there. A side
// for an input is meant for mono strips, and the list must be as long as the inputs.
std::vector<Case> trackCases() {
  return {
      {R"("tracks":[5])", kWrongKind},
      {track(R"("format":5)"), kWrongKind + " (format)"},
      {track(R"("out":0.5)"), kWrongKind + " (out)"},
      {track(R"("audible":"yes")"), kWrongKind + " (audible)"},
      {track(R"("fader":"loud")"), kWrongKind + " (fader)"},
      {track(R"("vca":false,"fader":"loud")"), kWrongKind + " (vca)"},
      {track(R"("muteGain":[1])"), kWrongKind + " (muteGain)"},
      {track(R"("fader":1e999)"), kWrongKind + " (fader)"},
      {track(R"("fader":{"events":null})"), kWrongKind + " (fader)"},
      {track(R"("fader":{"value":"x"})"), kWrongKind + " (fader)"},
      {track(R"("fader":{"events":[{"type":"jump"}]})"), kWrongKind + " (fader)"},
      {track(R"("fader":{"events":[{"type":"set","time":-1}]})"), kWrongKind + " (fader)"},
      {track(R"("fader":{"events":[{"type":"curve","time":0,"duration":1,"values":[1]}]})"), kWrongKind + " (fader)"},
      {track(R"("fader":{"events":[{"type":"curve","time":0,"duration":0,"values":[1,2]}]})"), kWrongKind + " (fader)"},
      {track(R"("fader":{"events":[{"type":"set","time":2},{"type":"set","time":1}]})"),
       kWrongKind + " (fader: events out of time order)"},
      {track(R"("pan":{"events":[{"type":"curve","time":1,"duration":2,"values":[0,1]},{"type":"set","time":2.5}]})"),
       kWrongKind + " (pan: events out of time order)"},
      {track(R"("pan":{"events":[{"type":"curve","time":1,"duration":2,"values":[0,1]},{"type":"set","time":3}]})"), ""},
      {track(R"("fader":{"events":[]})"), ""},
      {track(R"("fader":{"events":[{"type":"set","time":1},{"type":"linear","time":1,"value":2},{"type":"exponential","time":4,"value":1}]})"), ""},
      {track(R"("format":"quad")"), T + "format and law are mono or stereo"},
      {track(R"("law":"Mono")"), T + "format and law are mono or stereo"},
      {track(R"("listening":0.5)"), T + "listening is 0 or 1, listenDelay a number of samples"},
      {track(R"("listenDelay":7680001)"), T + "listening is 0 or 1, listenDelay a number of samples"},
      {track(R"("listening":1,"listenDelay":7680000)"), ""},
      {track(R"("meterPre":2)"), T + "meterPre is 0 or 1"},
      {track(R"("pans":5)"), T + "pans is { left, right }, each a param"},
      {track(R"("pans":{"left":"x"})"), T + "pans is { left, right }, each a param"},
      {track(R"("pans":{"right":{"events":[{"type":"set","time":1},{"type":"set","time":0}]}})"),
       T + "pans is { left, right }, each a param (right: events out of time order)"},
      {track(R"("format":"mono")"), T + "a mono track's panner takes one channel (law mono)"},
      {R"("version":2,)" + track(R"("format":"mono","pans":{})"), ""},
      {track(R"("format":"mono","pans":{},"width":1,"inserts":[{"processor":"zent-align"}])"), ""},
      {track(R"("out":8)"), T + "out names no bus"},
      {track(R"("out":-2)"), T + "out names no bus"},
      {track(R"("out":7)"), ""},
      {track(R"("narrow":4147200001)"), T + "narrow is a frame of the render"},
      {track(R"("narrow":-2)"), T + "narrow is a frame of the render"},
      {track(R"("narrow":4147200000)"), ""},
      {track(R"("hwMono":1)"), T + "hwMono and talkback are true or false, hwClick a gain from 0 to 4"},
      {track(R"("hwClick":4.1)"), T + "hwMono and talkback are true or false, hwClick a gain from 0 to 4"},
      {track(R"("talkback":"no")"), T + "hwMono and talkback are true or false, hwClick a gain from 0 to 4"},
      {track(R"("hw":1)"), kHw},
      {track(R"("hw":63)"), kHw},
      {track(R"("hw":"2")"), kHw},
      {track(R"("hw":62)"), ""},
      {track(R"("hw":63,"hwMono":true)"), ""},
      {track(R"("hw":64,"hwMono":true)"), T + "hw is a device output past the first two (2 to 63)"},
      {track(R"("inputs":null)"), T + "inputs must be an array of buses"},
      {track(R"("inputs":[8])"), T + "an input names no bus"},
      {track(R"("inputs":[0.5])"), T + "an input names no bus"},
      {track(R"("inputs":["0"])"), T + "an input names no bus"},
      {track(R"("inputs":[0,0])"), ""},
      {track(R"("law":"mono","inputs":[0])"), T + "a stereo track with bus inputs pans stereo"},
      {track(R"("inputs":[0,1],"inputSides":["both"])"), T + "inputSides names a side for each input"},
      {track(R"("inputs":[0],"inputSides":"both")"), T + "inputSides names a side for each input"},
      {track(R"("inputs":[0],"inputSides":["left"])"),
       T + "an input's side is both, left or right (one side for a mono strip only)"},
      {track(R"("format":"mono","law":"mono","inputs":[0],"inputSides":["sum"])"),
       T + "an input's side is both, left or right (one side for a mono strip only)"},
      {track(R"("format":"mono","law":"mono","inputs":[0,1],"inputSides":["right",null])"),
       T + "an input's side is both, left or right (one side for a mono strip only)"},
      {track(R"("format":"mono","law":"mono","inputs":[0,1],"inputSides":["right","both"])"), ""},
      // clips
      {track(R"("clips":null)"), T + "clips must be an array"},
      {track(R"("clips":[5])"), T + "a clip has a value of the wrong kind"},
      {track(R"("clips":[{"source":"a"}])"), T + "a clip has a value of the wrong kind (source)"},
      {track(R"("clips":[{"length":0.5}])"), T + "a clip has a value of the wrong kind (length)"},
      {track(R"("clips":[{"side":1}])"), T + "a clip has a value of the wrong kind (side)"},
      {track(R"("clips":[{"gain":"x"}])"), T + "a clip has a value of the wrong kind (gain)"},
      {track(R"("clips":[{"gain":{"events":[{"type":"set","time":1},{"type":"set","time":0}]}}])"),
       T + "a clip has a value of the wrong kind (gain: events out of time order)"},
      {track(R"("clips":[{"source":2}])"), kClipSource},
      {track(R"("clips":[{"source":-1}])"), kClipSource},
      {track(R"("clips":[{"at":-1}])"), kClipSource},
      {track(R"("clips":[{"at":1099511627776,"from":1099511627776,"length":1099511627776}])"), ""},
      {track(R"("clips":[{"at":1099511627777}])"), kClipSource},
      {track(R"("clips":[{"length":1099511627777}])"), kClipSource},
      {track(R"("clips":[{"side":"mid"}])"), T + "a clip's side is both, sum, left or right"},
      {track(R"("clips":[{"speed":1024.5}])"), kClipSpeed},
      {track(R"("clips":[{"speed":-0.5}])"), kClipSpeed},
      {track(R"("clips":[{"index":-1}])"), kClipSpeed},
      {track(R"("clips":[{"index":1099511627776.5}])"), kClipSpeed},
      {track(R"("clips":[{"speed":"x"}])"), kClipSpeed},
      {track(R"("clips":[{"speed":1024,"index":1099511627776,"side":"right"}])"), ""},
      // slots
      {track(R"("slots":null)"), ""},
      {track(R"("slots":{})"), T + "slots must be an array of up to 256"},
      {track(R"("slots":[)" + repeat(R"({"id":"a","source":0})", 257) + "]"),
       T + "slots must be an array of up to 256"},
      {track(R"("slots":[)" + repeat(R"({"id":"a","source":0})", 256) + "]"), ""},
      {track(R"("slots":[{"id":"","source":0}])"), kSlot},
      {track(R"("slots":[{"id":")" + chars('i', 201) + R"(","source":0}])"), kSlot},
      {track(R"("slots":[{"id":")" + chars('i', 200) + R"(","source":1,"side":"sum"}])"), ""},
      {track(R"("slots":[{"id":"a"}])"), kSlot},
      {track(R"("slots":[{"id":"a","source":0,"side":"mid"}])"), kSlot},
      // sends
      {track(R"("sends":null)"), T + "sends must be an array"},
      {track(R"("sends":[5])"), T + "a send has a value of the wrong kind"},
      {track(R"("sends":[{"bus":"1"}])"), T + "a send has a value of the wrong kind (bus)"},
      {track(R"("sends":[{"bus":0,"level":{"events":[{"type":"set","time":1},{"type":"set","time":0}]}}])"),
       T + "a send has a value of the wrong kind (level: events out of time order)"},
      {track(R"("sends":[{"bus":0,"pan":"left"}])"), T + "a send has a value of the wrong kind (pan)"},
      {track(R"("sends":[{"bus":0,"pre":1}])"), T + "a send has a value of the wrong kind (pre)"},
      {track(R"("sends":[{"bus":0,"delay":7680001}])"), T + "a send has a value of the wrong kind (delay)"},
      {R"("version":2,)" + track(R"("sends":[{"bus":0,"delay":"x"}])"), ""},
      {R"("version":3,)" + track(R"("sends":[{"bus":0,"delay":7680000}])"), ""},
      {track(R"("sends":[{"bus":0,"tap":null}])"), T + "a send's tap is \"fader\" or absent"},
      {track(R"("sends":[{"bus":0,"tap":"pre"}])"), T + "a send's tap is \"fader\" or absent"},
      {track(R"("sends":[{"bus":0,"tap":"fader"}])"), ""},
      {track(R"("sends":[{"bus":0,"follow":1}])"), T + "a send's follow is true or false"},
      {track(R"("sends":[{"bus":0,"halo":1.5}])"), T + "a send's halo is a number from 0 to 1"},
      {R"("version":2,)" + track(R"("sends":[{"bus":0,"pre":true,"pickoff":0}])"), kPickoff},
      {track(R"("sends":[{"bus":0,"pickoff":0}])"), kPickoff},
      {track(R"("sends":[{"bus":0,"pre":true,"pickoff":null}])"), kPickoff},
      {track(R"("sends":[{"bus":0,"pre":true,"pickoff":-2}])"), kPickoff},
      {track(R"("sends":[{"bus":0,"pre":true,"pickoff":-1}])"), ""},
      {track(R"("sends":[{"bus":0,"pre":true,"pickoff":2}],"inserts":[{)" + kAlign + "}]"),
       T + "a send's pickoff is after more inserts than the track has"},
      {track(R"("sends":[{"bus":0,"pre":true,"pickoff":1}],"inserts":[{)" + kAlign + "}]"), ""},
      {track(R"("sends":[{"bus":0,"pre":true,"pickoff":4294967296}],"inserts":[{)" + kAlign + "}]"),
       T + "a send's pickoff is after more inserts than the track has"},
      {track(R"("sends":[{"bus":0,"surround":"x"}])"), kSendRoutes},
      {track(R"("sends":[{"to":[]}])"), kSendRoutes},
      {track(R"("sends":[{"to":[{"bus":8,"gains":[1,1,1,1]}]}])"), kSendRoutes},
      {track(R"("sends":[{"to":[{"bus":0,"gains":[1,1,1]}]}])"), kSendRoutes},
      {track(R"("sends":[{"to":[{"bus":0,"gains":[1,1,1,17]}]}])"), kSendRoutes},
      {track(R"("sends":[{"to":[)" + repeat(R"({"bus":0,"gains":[1,1,1,1]})", 17) + "]}]"), kSendRoutes},
      {track(R"("sends":[{"bus":3,"to":[{"bus":0,"gains":[1,1,1,1]}]}])"), kSendBus},
      {track(R"("sends":[{"bus":-1,"to":[{"bus":0,"gains":[1,1,1,1]}]}])"), ""},
      {track(R"("sends":[{}])"), kSendBus},
      {track(R"("sends":[{"bus":8}])"), kSendBus},
      {track(R"("sends":[{"bus":0,"pan":1.5}])"), kSendBus},
      {track(R"("sends":[{"bus":0,"pan":-1}])"), ""},
      {track(R"("sends":[{"to":[{"bus":0,"gains":[1,1,1,1]}],"surround":true}])"), kSendBus},
      // surround and routes
      {track(R"("surround":{"bed":"stereo"})"), kSurround},
      {track(R"("surround":5)"), kSurround},
      {track(R"("surround":{"bed":"5.1","bus":6})"), kSurround},
      {track(R"("surround":{"bed":"5.1","bus":-2})"), kSurround},
      {track(R"("surround":{"bed":"5.1","x":"left"})"), kSurround},
      {track(R"("surround":{"bed":"5.1","lfe":{"events":[{"type":"set","time":1},{"type":"set","time":0}]}})"),
       kSurround + " (lfe: events out of time order)"},
      {track(R"("to":[])"), kSurround},
      {track(R"("surround":{"bed":"5.1","bus":0},"out":0)"), kBedLanes},
      {track(R"("surround":{"bed":"5.1","bus":0},"hw":2)"), kBedLanes},
      {track(R"("surround":{"bed":"5.1","bus":0},"to":[{"bus":5,"gains":[1,1,1,1]}])"), kBedLanes},
      {track(R"("to":[{"bus":5,"gains":[1,1,1,1]}],"out":1)"), kBedLanes},
      {track(R"("surround":{"bed":"5.1","bus":-1},"out":0)"), ""},
      {track(R"("surround":{"bed":"5.1"},"pans":{})"),
       T + "the surround panner takes a mono or a stereo strip as it is (no widened pair)"},
      {track(R"("surround":{"bed":"5.1"},"format":"mono","law":"stereo","pans":{})"),
       T + "the surround panner takes a mono or a stereo strip as it is (no widened pair)"},
      {track(R"("surround":{"bed":"5.1"},"format":"mono","law":"mono")"), ""},
      {track(R"("sends":[{"bus":0,"surround":true}])"),
       T + "a send by the surround panner needs the track's panner, and the bed's lanes"},
      {track(R"("surround":{"bed":"7.1.4"},"sends":[{"bus":3,"surround":true}])"),
       T + "a send by the surround panner needs the track's panner, and the bed's lanes"},
      {track(R"("surround":{"bed":"7.1.4"},"sends":[{"bus":2,"surround":true}])"), ""},
  };
}

// Rules of a strip's stages. The first row gives inserts, desk, followers and width values that
// version 5 refuses, and reads since version 2 has none of them. The keyMix rows need three or
// four tracks, because a mixed key must come from an earlier track, differ from the main key and
// not appear twice; a row with too few tracks would fail for the wrong reason. Where a rule needs
// a follower, followedInsert supplies it, so the parameter itself is what is tested.
std::vector<Case> stripCases() {
  return {
      {R"("version":2,)" + track(R"("inserts":5,"desk":5,"followers":5,"width":9)"), ""},
      {track(R"("width":3)"), kWidthDelay},
      {track(R"("delay":7680001)"), kWidthDelay},
      {track(R"("keyAlign":-1)"), kWidthDelay},
      {track(R"("keyAlign":"1")"), kWidthDelay},
      {track(R"("delay":7680000,"keyAlign":7680000)"), ""},
      {track(R"("printMidi":1)"), T + "printMidi is true or false"},
      {track(R"("format":"mono","law":"mono","width":2)"),
       T + "a mono track's head is one channel, a stereo one reading a bus two"},
      {track(R"("inputs":[0],"width":1)"),
       T + "a mono track's head is one channel, a stereo one reading a bus two"},
      {track(R"("width":1)"), kLaw},
      {track(R"("desk":5)"), T + "desk: a stage is { processor, params }"},
      {track(R"("desk":{"processor":"zent-align"})"), kDesk},
      {track(R"("desk":{"processor":"zent-desk","params":{"bogus":1}})"), T + "desk: zent-desk has no parameter bogus"},
      {track(R"("desk":{"processor":"zent-desk","keySilent":true})"), kDesk},
      {track(R"("desk":{"processor":"zent-desk","follow":[{"k":"drive","t":[0,1],"by":[0,1],"b":0}]},"followers":[{}])"), kDesk},
      {track(R"("desk":{"processor":"zent-desk","timed":{"k":["drive"],"e":[0,0,1]}})"), ""},
      {track(R"("format":"mono","law":"mono","desk":{"processor":"zent-desk","params":{"role":1}})"), kLaw},
      // The last "role" decides, as the mix engine plays the desk.
      {track(R"("format":"mono","law":"mono","desk":{"processor":"zent-desk","params":{"role":1,"role":0}})"), ""},
      {track(R"("format":"mono","law":"mono","desk":{"processor":"zent-desk","params":{"role":0,"role":1}})"), kLaw},
      {track(R"("inserts":null)"), T + "inserts must be an array"},
      {track(R"("inserts":{})"), T + "inserts must be an array"},
      {track(R"("inserts":[5])"), T + "an insert: a stage is { processor, params }"},
      {insert(R"("params":{})"), T + "an insert: the processor  is not in this engine"},
      {insert(R"("processor":"zent-ALIGN")"), T + "an insert: the processor zent-ALIGN is not in this engine"},
      {insert(kAlign + R"(,"params":{"foo":1})"), T + "an insert: zent-align has no parameter foo"},
      {insert(kAlign + R"(,"params":null)"), T + "an insert: zent-align: its parameters must be an object"},
      {insert(kAlign + R"(,"params":{"samples":"x"})"), T + "an insert: zent-align: samples is not a number"},
      {insert(kAlign + R"(,"params":{"samples":1e999})"), T + "an insert: zent-align: samples is not a number"},
      {insert(kAlign + R"(,"keyIn":true,"keySilent":true)"),
       T + "an insert: zent-align: keyIn and keySilent are true or false, not both"},
      {insert(kAlign + R"(,"keyIn":"yes")"), T + "an insert: zent-align: keyIn and keySilent are true or false, not both"},
      {insert(kAlign + R"(,"id":")" + chars('i', 201) + "\""), T + "an insert's id is a string of up to 200 characters"},
      {insert(kAlign + R"(,"id":5)"), T + "an insert's id is a string of up to 200 characters"},
      {insert(kAlign + R"(,"latency":1048577)"), T + "an insert: a value of the wrong kind (latency)"},
      {insert(kAlign + R"(,"fold":"x")"), T + "an insert: a value of the wrong kind (fold)"},
      {insert(kAlign + R"(,"latency":1048576,"estimate":-1)"), ""},
      {insert(kAlign + R"(,"estimate":-0.5)"), kEstimate},
      {insert(kAlign + R"(,"estimate":1000001)"), kEstimate},
      {insert(kAlign + R"(,"estimate":"1")"), kEstimate},
      {insert(kAlign + R"(,"estimate":1000000)"), ""},
      {insert(kAlign + R"(,"chain":5)"), T + "an insert's chain is an array of up to 16 stages"},
      {insert(kAlign + R"(,"chain":[)" + repeat("{" + kAlign + "}", 17) + "]"),
       T + "an insert's chain is an array of up to 16 stages"},
      {insert(kAlign + R"(,"chain":[)" + repeat("{" + kAlign + "}", 16) + "]"), ""},
      {insert(kAlign + R"(,"chain":[5])"), T + "an insert's chain: a stage is { processor, params }"},
      {insert(kAlign + R"(,"key":0)"), kKey},
      {insert(kAlign + R"(,"key":-3)"), kKey},
      {insert(kAlign + R"(,"key":-0.5)"), kKey},
      {insert(kAlign + R"(,"key":-1,"keyIn":true)"), ""},
      {insert(kAlign + R"(,"key":-2)"), ""},
      {insert(kAlign + R"(,"key":-1)"), kKeyIn},
      {insert(kAlign + R"(,"keyIn":true)"), kKeyIn},
      {insert(kAlign + R"(,"key":-1,"keyIn":true,"chain":[{"processor":"zent-align","keyIn":true}])"), kKeyIn},
      {insert(kAlign + R"(,"key":-1,"chain":[{"processor":"zent-align","keyIn":true}])"), ""},
      {insert(kAlign + R"(,"key":-1,"keyIn":true,"keyDelay":10)"), kKeyDelay},
      {insert(kAlign + R"(,"keyDelay":-1)"), kKeyDelay},
      {insert(kAlign + R"(,"key":-1,"keyIn":true,"keyGain":0.5)"),
       T + "an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 other tracks before it, each with a gain of 0 to 1 and a delay, on a key from a track"},
      {tracks(R"({},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyDelay":10,"keyGain":0.5}]})"), ""},
      {tracks(R"({},{"inserts":[{"processor":"zent-align","key":1,"keyIn":true}]})"),
       "track 1: an insert's key is -1 or a track before it (the order, or a loop)"},
      {tracks(R"({},{},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyMix":[{"key":0}]}]})"),
       "track 2: an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 other tracks before it, each with a gain of 0 to 1 and a delay, on a key from a track"},
      {tracks(R"({},{},{},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyMix":[{"key":1},{"key":1}]}]})"),
       "track 3: an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 other tracks before it, each with a gain of 0 to 1 and a delay, on a key from a track"},
      {tracks(R"({},{},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyMix":[{"key":2}]}]})"),
       "track 2: an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 other tracks before it, each with a gain of 0 to 1 and a delay, on a key from a track"},
      {tracks(R"({},{},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyMix":[5]}]})"),
       "track 2: an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 other tracks before it, each with a gain of 0 to 1 and a delay, on a key from a track"},
      {tracks(R"({},{},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyMix":[{"key":1,"gain":1.5}]}]})"),
       "track 2: an insert's keyGain is 0 to 1, and its keyMix a list of up to 64 other tracks before it, each with a gain of 0 to 1 and a delay, on a key from a track"},
      {tracks(R"({},{},{"inserts":[{"processor":"zent-align","key":0,"keyIn":true,"keyMix":[{"key":1,"gain":0.5,"delay":7680000}]}]})"), ""},
      {insert(kAlign + R"(,"key":-1,"keyIn":true,"keyMix":[])"), ""},
      {insert(kAlign + R"(,"oversample":3)"), T + "an insert's oversample is 1, 2 or 4"},
      {insert(kAlign + R"(,"oversample":4)"), ""},
      {insert(kAlign + R"(,"shell":{"foo":1})"), T + "a Shell: zent-shell has no parameter foo"},
      {insert(kAlign + R"(,"shell":5)"), T + "a Shell: zent-shell: its parameters must be an object"},
      {insert(kAlign + R"(,"shell":{"amount":0.5,"bypass":true})"), ""},
      // Law after the stages.
      {track(R"("format":"mono","law":"mono","inserts":[{"processor":"zent-align"}])"), kLaw},
      {track(R"("format":"mono","law":"mono","inserts":[{"processor":"zent-align"},{"processor":"zent-align","fold":true}])"), ""},
      {track(R"("inserts":[{"processor":"zent-align","fold":true}])"), kLaw},
      // Hardware inserts.
      {insert(R"("hardware":{"out":62,"in":0})"), ""},
      {insert(R"("hardware":{"out":63,"in":0,"channels":1},"latency":1048576)"), ""},
      {insert(R"("hardware":{"out":63,"in":0})"), kHardware},
      {insert(R"("hardware":{"out":1,"in":0})"), kHardware},
      {insert(R"("hardware":{"out":2})"), kHardware},
      {insert(R"("hardware":{"out":2,"in":63})"), kHardware},
      {insert(R"("hardware":{"out":2,"in":0,"channels":3})"), kHardware},
      {insert(R"("hardware":{"out":2,"in":0,"send":17})"), kHardware},
      {insert(R"("hardware":{"out":2,"in":0,"invert":1})"), kHardware},
      {insert(R"("hardware":{"out":2,"in":0,"mix":1.5})"), kHardware},
      {insert(R"("hardware":{"out":2,"in":0},"latency":1048577)"), kHardware},
      {insert(R"("hardware":5)"), kHardware},
      // Plug-in inserts.
      {R"("version":4,)" + insert(kPlugIn + "}"), T + "a third-party plug-in is in descriptions of version 5"},
      {insert(R"("external":{"instance":0})"), kPlugin},
      {insert(R"("external":5)"), kPlugin},
      {insert(R"("external":{"instance":2147483648})"), kPlugin},
      {insert(kPlugIn + R"(,"bridge":65537})"), kPlugin},
      {insert(kPlugIn + R"(,"latency":1048577})"), kPlugin},
      {insert(kPlugIn + R"(,"bypass":1})"), kPlugin},
      {insert(kPlugIn + R"(,"instrument":1})"), T + "a third-party plug-in's instrument is true or false"},
      {insert(kPlugIn + R"(,"midi":true,"instrument":true})"),
       T + "a third-party plug-in's midi (a MIDI effect) is true or false, and never with instrument"},
      {insert(kPlugIn + R"(,"inTrim":24.5})"), T + "a third-party plug-in's inTrim and outTrim are dB from -24 to +24"},
      {insert(kPlugIn + R"(,"notes":[0,1,60]})"),
       T + "a third-party plug-in's notes are [frame, length, key, velocity, ...], at most 200,000"},
      {insert(kPlugIn + R"(,"notes":[0,1,128,1]})"), kPluginNote},
      {insert(kPlugIn + R"(,"notes":[0,0,60,1]})"), kPluginNote},
      {insert(kPlugIn + R"(,"notes":[0,1,60,0]})"), kPluginNote},
      {insert(kPlugIn + R"(,"notes":[100,1,60,1,0,5,61,127]})"), ""},
      {insert(kPlugIn + R"(,"rows":[0,1]})"),
       T + "a third-party plug-in's rows are [frame, id, value, ...], at most 200,000"},
      {insert(kPlugIn + R"(,"rows":[5,0,1,5,1,1,4,0,1]})"), kPluginRow},
      {insert(kPlugIn + R"(,"rows":[0,4294967296,1]})"), kPluginRow},
      {insert(kPlugIn + R"(,"rows":[0,4294967295,0.5]})"), ""},
      {insert(kPlugIn + R"(},"latency":2097153)"),
       T + "an insert's latency is a number of samples, its fold true or false"},
      {insert(kPlugIn + R"(},"latency":2097152)"), ""},
      {insert(kPlugIn + R"(},"key":0)"), kKey},
      {insert(kPlugIn + R"(},"key":-1)"), ""},
      {track(R"("inserts":[{"external":{"instance":1,"instrument":true}},{"external":{"instance":2,"instrument":true}}])"),
       T + "a track has at most one third-party instrument"},
      {track(R"("inserts":[{"external":{"instance":1,"instrument":true}},{"external":{"instance":2,"midi":true}}])"), ""},
      {insert(kPlugIn + R"(},"shell":{"foo":1})"), T + "a third-party plug-in's Shell: zent-shell has no parameter foo"},
      // Timed rows.
      {insert(kAlign + R"(,"timed":5)"), kTimed},
      {insert(kAlign + R"(,"timed":{"k":["samples"]})"), kTimed},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[0,0,1,2]})"), kTimed},
      {insert(kAlign + R"(,"timed":{"k":["foo"],"e":[]})"), T + "an insert: zent-align has no parameter foo to automate"},
      {insert(kAlign + R"(,"timed":{"k":[5],"e":[]})"), T + "an insert: zent-align has no parameter (not a name) to automate"},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[0.5,0,1,0,0,1]})"), kTimedOrder},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[0,1,1]})"), kTimedOrder},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[-1,0,1]})"), kTimedOrder},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[0,0,"x"]})"), kTimedOrder},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[9000000000000001,0,1]})"), kTimedOrder},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[2.4,0,1,2.2,0,1]})"), ""},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[2.6,0,1,2.7,0,1]})"), kTimedOrder},
      // Followed parameters and followers.
      {insert(kAlign + R"(,"follow":5)"), T + "an insert: zent-align: follow is an array of up to 64 parameters"},
      {insert(kAlign + R"(,"follow":[5])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"foo","t":[0,1],"by":[0,1],"b":0}])"), kFollowed},
      {followedInsert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":0}])"), ""},
      {followedInsert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[1,0.5],"b":0}])"), kFollowers},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,0.5],"b":0}])"), kFollowers},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0],"by":[0,1],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[)" + repeat("0", 1026) + R"(],"by":[0,1],"b":0}])"), kFollowed},
      {followedInsert(kAlign + R"(,"follow":[{"k":"samples","t":[)" + repeat("0", 1025) + R"(],"by":[0,1],"b":0}])"), ""},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1,0],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[)" + repeat("0,1", 9) + R"(],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[4,1],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1.5],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1]}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":1.5}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":0,"lo":0.6,"hi":0.5}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,"x"],"by":[0,1],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":0},{"k":"samples","t":[0,1],"by":[0,1],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"timed":{"k":["samples"],"e":[]},"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":0}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":{"f":[10,0],"v":[0.2,0.8]}}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":{"f":[0,10],"v":[0.2,1.8]}}])"), kFollowed},
      {insert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":{"f":[],"v":[]}}])"), kFollowed},
      {followedInsert(kAlign + R"(,"follow":[{"k":"samples","t":[0,1],"by":[0,1],"b":{"f":[0,10],"v":[0.2,0.8]}}])"), ""},
      {track(R"("followers":[{},{},{},{},{}])"), kFollowers},
      {track(R"("followers":[{"attack":0.05}])"), kFollowers},
      {track(R"("followers":[{"range":5}])"), kFollowers},
      {track(R"("followers":[{"release":10001}])"), kFollowers},
      {track(R"("followers":[{"gain":-49}])"), kFollowers},
      {track(R"("followers":[5])"), kFollowers},
      {track(R"("followers":{})"), kFollowers},
      {track(R"("followers":[{},{"attack":0.1,"release":10000,"gain":48,"range":120}])"), ""},
  };
}

// Rules of the arpeggiator, MIDI output, live input and automation writing. Empty objects tell
// which members have defaults: arp, write and the live stage read when empty, midiOut does not
// because it needs a port. The names in a live stage are not checked against a list here: 65
// entries are refused for their number, and an empty name with the same sentence as a value that
// is no number.
std::vector<Case> midiLiveCases() {
  return {
      {track(R"("arp":{})"), ""},
      {track(R"("arp":5)"), kArp},
      {track(R"("arp":{"mode":6})"), kArp},
      {track(R"("arp":{"per":5})"), kArp},
      {track(R"("arp":{"per":6})"), ""},
      {track(R"("arp":{"octaves":5})"), kArp},
      {track(R"("arp":{"gate":0.04})"), kArp},
      {track(R"("arp":{"swing":1.1})"), kArp},
      {track(R"("arp":{"pattern":"xo"})"), kPattern},
      {track(R"("arp":{"pattern":")" + chars('x', 33) + "\"}"), kPattern},
      {track(R"("arp":{"pattern":")" + chars('x', 32) + "\"}"), ""},
      {track(R"("arp":{"latch":1})"), kPattern},
      {track(R"("midiOut":{"port":"a"})"), ""},
      {track(R"("midiOut":{"port":""})"), kMidiOut},
      {track(R"("midiOut":{})"), kMidiOut},
      {track(R"("midiOut":{"port":")" + chars('p', 257) + "\"}"), kMidiOut},
      {track(R"("midiOut":{"port":"a","channel":16})"), kMidiOut},
      {track(R"("midiOut":{"port":"a","events":[0,144,0,128]})"), ""},
      {track(R"("midiOut":{"port":"a","events":[10,144,5,128]})"), kMidiOut},
      {track(R"("midiOut":{"port":"a","events":[0,37104]})"), kMidiOut},   // 0x0090F0
      {track(R"("midiOut":{"port":"a","events":[0,12583056]})"), kMidiOut},  // 0xC00090
      {track(R"("midiOut":{"port":"a","events":[0,127]})"), kMidiOut},
      {track(R"("midiOut":{"port":"a","events":[0,144,0]})"), kMidiOut},
      {track(R"("midiOut":{"port":"a","events":[-1,144]})"), kMidiOut},
      {track(R"("id":")" + chars('i', 201) + "\""), T + "its id is a string of up to 200 characters"},
      {track(R"("id":")" + chars('i', 200) + "\""), ""},
      {track(R"("id":5)"), T + "its id is a string of up to 200 characters"},
      {track(R"("audition":1)"), T + "audition is true or false"},
      {track(R"("live":{"input":63,"channels":2,"playback":null})"), ""},
      {track(R"("live":{"input":64})"), kLive},
      {track(R"("live":{"channels":3})"), kLive},
      {track(R"("live":{"gain":"x"})"), kLive},
      {track(R"("live":{"monitor":1})"), kLive},
      {track(R"("live":5)"), kLive},
      {track(R"("live":{"playback":1})"), T + "live's playback is true or false"},
      {track(R"("live":{"auto":1})"), T + "live's auto is true or false"},
      {track(R"("live":{"stage":5})"), T + "live's stage is the input stage's parameters by name"},
      {track(R"("live":{"stage":{)" + repeat("\"g\":1", 65) + "}}"), T + "live's stage is the input stage's parameters by name"},
      {track(R"("live":{"stage":{"gain":"high"}})"), T + "the input stage's gain is not a number"},
      {track(R"("live":{"stage":{"":1}})"), T + "the input stage's  is not a number"},
      {track(R"("live":{"stage":{}})"), ""},
      {track(R"("write":{})"), ""},
      {track(R"("write":5)"), T + "write has a mode"},
      {track(R"("write":{"mode":5})"), T + "write has a mode"},
      {track(R"("write":{"mode":"trim"})"), kWriteMode},
      {track(R"("write":{"lanes":null})"), kWriteMode},
      {track(R"("write":{"lanes":[)" + repeat("{}", 65) + "]}"), kWriteMode},
      {track(R"("write":{"lanes":[{"lane":3,"norm":null}]})"), ""},
      {track(R"("write":{"lanes":[{"norm":"x"}]})"), kWrittenLane},
      {track(R"("write":{"lanes":[{"lane":64}]})"), kWrittenLane},
      {track(R"("write":{"lanes":[{"held":1}]})"), kWrittenLane},
      {track(R"("write":{"lanes":[5]})"), kWrittenLane},
      {track(R"("write":{"lanes":[{"mode":"trim"}]})"), T + "a written lane's own mode is off, read, touch, latch or write"},
      {track(R"("write":{"lanes":[{"mode":"latch"}]})"), ""},
  };
}

// Rules of instruments, their engines, samples and voices; version 3 skips the member whole. The
// fade rows work out one limit: a loop from 100 to 1100 is 1,000 frames, so half of it would allow
// 500, but just 100 frames of the source come before the loop, so 100 reads and 101 does not. A
// lane name that is too long is cut to 64 characters in the message, which the row with 70 checks.
std::vector<Case> instrumentCases() {
  return {
      {R"("version":3,)" + track(R"("instrument":5)"), ""},
      {track(R"("instrument":null)"), ""},
      {track(R"("instrument":5)"), I + " is an object"},
      {instrument(R"("synth":{"sustain":-1})"), ""},
      {instrument(R"("synth":{"attack":-0.1})"), I + ": synth settings are numbers (times and cutoff not negative)"},
      {instrument(R"("synth":{"cutoff":"x"})"), I + ": synth settings are numbers (times and cutoff not negative)"},
      {instrument(R"("synth":5)"), I + ": synth settings are numbers (times and cutoff not negative)"},
      {instrument(R"("level":"loud")"), I + ": level is a number"},
      {instrument(R"("engine":{"name":"zent-two"})"), kEngine},
      {instrument(R"("engine":{})"), kEngine},
      {instrument(R"("engine":{"name":"zent-one","params":5})"), kEngine},
      {instrument(R"("engine":{"name":"zent-one","params":{"a":"x"}})"), kEngineParams},
      {instrument(R"("engine":{"name":"zent-one","params":{")" + chars('p', 65) + R"(":1}})"), kEngineParams},
      {instrument(R"("engine":{"name":"zent-one","params":{)" + repeat("\"p\":1", 4096) + "}}"), ""},
      {instrument(R"("engine":{"name":"zent-one","params":{)" + repeat("\"p\":1", 4097) + "}}"), kEngineParams},
      {instrument(R"("engine":{"name":"zent-one","lanes":5})"),
       I + ": an engine's lanes are { name: [time, value, ...] }, at most 4,096 of them"},
      {instrument(R"("engine":{"name":"zent-one","lanes":{"cut":[0,1,0,2]}})"), ""},
      {instrument(R"("engine":{"name":"zent-one","lanes":{"cut":[1,0,0,1]}})"),
       I + ": an engine's lane is pairs of finite numbers, its times in order (cut)"},
      {instrument(R"("engine":{"name":"zent-one","lanes":{")" + chars('n', 70) + R"(":[]}})"),
       I + ": an engine's lane is pairs of finite numbers, its times in order (" + chars('n', 64) + ")"},
      {instrument(R"("engine":{"name":"zent-one","samples":5})"), I + ": an engine's samples are a list of at most 1,024"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":2,"end":1}]})"),
       I + ": sample 0: source is one of the graph's sources"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"end":10},{"source":0,"start":5,"end":5}]})"),
       I + ": sample 1: start and end are frames of its source, start before end"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"end":10,"root":128}]})"), I + ": sample 0: root is a key, 0 to 127"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"end":10,"gain":17}]})"), I + ": sample 0: gain is 0 to 16"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"end":10,"loop":{}}]})"), ""},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"end":10,"loop":5}]})"),
       I + ": sample 0: loop start and end are inside the sample, start before end"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"end":10,"loop":{"start":5,"end":5}}]})"),
       I + ": sample 0: loop start and end are inside the sample, start before end"},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"start":100,"end":1100,"loop":{"start":100,"end":1100,"fade":100}}]})"), ""},
      {instrument(R"("engine":{"name":"zent-one","samples":[{"source":0,"start":100,"end":1100,"loop":{"start":100,"end":1100,"fade":101}}]})"),
       I + ": sample 0: loop fade is 0 to half the loop, and no more frames than come before it"},
      {instrument(R"("keys":{"id":"k","pan":0})"), ""},
      {instrument(R"("keys":{"id":"k","pan":0.5})"), I + ": keys' pan is 0 (a key is placed in the centre)"},
      {instrument(R"("keys":{"id":""})"), kKeys},
      {instrument(R"("keys":{"id":")" + chars('k', 129) + "\"}"), kKeys},
      {instrument(R"("keys":{"id":"k","drums":1})"), kKeys},
      {instrument(R"("voices":null)"), I + ": voices must be an array"},
      {instrument(R"("voices":[5])"), kVoiceKind},
      {instrument(R"("voices":[{"time":0}])"), I + ": a voice's kind is synth, kick, snare, tom, hat, perc, clap or note"},
      {instrument(R"("voices":[{"kind":"kick","time":"0"}])"), kVoiceKind + " (time)"},
      {instrument(R"("voices":[{"kind":5}])"), kVoiceKind + " (kind)"},
      {instrument(R"("voices":[{"kind":"kick","steal":"x"}])"), kVoiceKind + " (steal)"},
      {instrument(R"("voices":[{"kind":"kick","wide":1}])"), kVoiceKind + " (wide)"},
      {instrument(R"("voices":[{"kind":"kick"}])"), kVoiceRange},
      {instrument(R"("voices":[{"kind":"kick","time":0,"freq":0,"duration":-1}])"), ""},
      {instrument(R"("voices":[{"kind":"synth","time":0,"freq":0}])"), kVoiceRange},
      {instrument(R"("voices":[{"kind":"synth","time":0,"freq":440,"duration":86400.5}])"), kVoiceRange},
      {instrument(R"("voices":[{"kind":"synth","time":0,"freq":440,"velocity":4.5}])"), kVoiceRange},
      {instrument(R"("voices":[{"kind":"kick","time":86400.5}])"), kVoiceRange},
      {instrument(R"("voices":[{"kind":"kick","time":86400}])"), ""},
      {instrument(R"("voices":[{"kind":"kick","time":5,"steal":4}])"), kVoiceRange},
      {instrument(R"("voices":[{"kind":"kick","time":5,"steal":6,"rank":0}])"), ""},
      {instrument(R"("voices":[{"kind":"kick","time":0,"rank":-1}])"), I + ": a voice's rank is a whole number, 0 or more"},
      {instrument(R"("voices":[{"kind":"kick","time":0,"rank":1000000000000001}])"), I + ": a voice's rank is a whole number, 0 or more"},
      {instrument(R"("voices":[{"kind":"note","time":0}])"), I + ": a note engine's voices are notes, and only a note engine's"},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"synth","time":0,"freq":1}])"), I + ": a note engine's voices are notes, and only a note engine's"},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0}])"), I + ": a note's key is a whole number from 0 to 127"},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":128}])"), I + ": a note's key is a whole number from 0 to 127"},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":60,"pitch":48.5}])"), I + ": a note's pitch is semitones from -48 to 48"},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":60,"slide":1}])"), I + ": a note's slide is true or false"},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":60,"bend":[1,0,0,0]}])"), kNoteCurves},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":60,"press":[0,1.5]}])"), kNoteCurves},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":60,"timbre":[86411,0]}])"), kNoteCurves},
      {instrument(kOneEngine + R"(,"voices":[)" + kNote + "]"), ""},
      {instrument(kOneEngine + R"(,"voices":[{"kind":"note","time":0,"note":60,"pan":"x"}])"), I + ": a voice's pan is a number"},
      {instrument(R"("voices":[{"kind":"kick","time":0,"pan":0},{"kind":"kick","time":0}])"), I + ": its voices are all placed or none"},
      {instrument(R"("voices":[{"kind":"kick","time":0,"pan":0},{"kind":"kick","time":1,"pan":0.5}])"), ""},
      {track(R"("format":"mono","law":"mono","instrument":{"voices":[{"kind":"kick","time":0,"pan":0}]})"),
       T + "placed voices need a stereo head"},
      {instrument(R"("bend":[0,25])"), kBendMod},
      {instrument(R"("mod":[0,0.5,1])"), kBendMod},
      {instrument(R"("mod":[1,0.5,0,0.5])"), kBendMod},
      {instrument(R"("mod":[86400.5,0.5])"), kBendMod},
      {instrument(R"("bend":[0,24,86400,-24],"mod":[0,1])"), ""},
  };
}

// Runs the rows on their own, each with a new graph, so their order does not matter. EXPECT_EQ
// lets the rest go on after a failure, and one run then shows all the rows that a changed rule
// touches.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // No JSON text begins with an exclamation mark, so the mark cannot be mistaken for a fragment.
    // It is needed where the base would hide the fault, as with a missing rate or a top level that
    // is no object. An empty fragment is fine too: index 0 of an empty string is the NUL
    // character, and the base is read alone.
    const std::string text = c.members[0] == '!' ? c.members.substr(1) : document(c.members);
    // The whole message is compared, so a change of wording in the reader must be made here as
    // well. A refusal without any message cannot pass as a document that reads, because
    // readMessage puts a text in its place. The document is cut to 400 characters, as some rows
    // repeat an item thousands of times.
    EXPECT_EQ(readMessage(text), c.message) << "document: " << text.substr(0, 400);
  }
}

// Rows carry no names, so a failure is found by the document text it prints. A new rule needs just
// a row in the table for its area.
TEST(GraphReaderRules, DocumentLevel) { runCases(documentCases()); }
TEST(GraphReaderRules, Tracks) { runCases(trackCases()); }
TEST(GraphReaderRules, StripsInsertsAndAutomation) { runCases(stripCases()); }
TEST(GraphReaderRules, MidiLiveAndWrite) { runCases(midiLiveCases()); }
// A row that is refused stops at a single message, so keep the rest of a new fragment valid, with
// an engine for notes and a start time for voices, or another rule may answer first.
TEST(GraphReaderRules, Instruments) { runCases(instrumentCases()); }

}  // namespace
}  // namespace zent::engine::testing
