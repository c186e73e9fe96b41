// libFuzzer target: command lines of a live session. The input is what the
// application writes on the engine's standard input, one command a line.
//  1. The command reader reads it whole from a file, over a session that
//     has not started: the reader's lines, its parse, its dispatch and each
//     command's members up to the session's refusal. That session serves
//     4096 inputs in turn.
//  2. Each line again over a session that plays a graph on the null device,
//     which never runs a period itself (so nothing is timed): the queued
//     commands' records reach its engine's ring, and the commands the
//     session answers itself look up its tracks, slots, keys and stages.
//     Then this target runs two of the device's periods: the engine carries
//     the records out and plays; every sample it plays must be finite. Commands that read files, wait for the device or record
//     (graph, capture, measure, record, record-stop, preview) run only in
//     the first pass; "record" and "capture" lines go through the take
//     recorder's parser here instead.
// Every line the engine prints must be one JSON object.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/graph/read_graph.h"
#include "engine/live/devices/record_command.h"
#include "engine/live/session/command_handlers.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/queued_commands.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "shared/json/json.h"

namespace {

namespace live = zent::engine::live;
using zent::JsonValue;

// Lines longer than this are refused by the reader, and skipped here.
constexpr size_t kLineLimit = 4096;

void check(bool condition, const char* what, const std::string& detail = std::string()) {
  if (!condition) {
    std::fprintf(stderr, "command_line_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

// Tracks with ids, slots, inserts with stages and a chain, keys, an
// instrument engine with an arpeggiator, a live input with automation
// writing, and an audition.
const char* const kPlayingGraph = R"({"version":5,"rate":48000,"frames":48000,"sources":["source.wav"],
  "tracks":[
    {"id":"drums","audition":true,
     "clips":[{"source":0,"at":0,"length":1024}],
     "slots":[{"id":"a","source":0},{"id":"b","source":0,"side":"both"}],
     "inserts":[{"id":"comp","processor":"zent-comp","params":{"thresh":-24,"ratio":3},
                 "chain":[{"processor":"zent-eq"}]},
                {"processor":"zent-filter","oversample":2,"latency":79}]},
    {"id":"keys","instrument":{"keys":{"id":"keys"}}},
    {"id":"one","instrument":{"engine":{"name":"zent-one"},"keys":{"id":"one"}},
     "arp":{"mode":1,"per":4},"inserts":[{"processor":"zent-desk"}]},
    {"id":"vox","live":{"input":0,"channels":1,"stage":{"gain":0}},
     "write":{"mode":"touch","lanes":[{"lane":0,"value":0.5,"norm":0.5,"held":false,"latched":false}]}}]})";

// A command reader's context over a session, with the flags it raises.
struct Reader {
  explicit Reader(live::Session& session) {
    context.quit = &quit;
    context.hung = &hung;
    context.session = &session;
    context.trackCount = &tracks;
    context.rate = 48000;
    context.block = 64;
    context.lineLimit = kLineLimit;
  }
  std::atomic<uint8_t> quit{0};
  std::atomic<uint8_t> hung{0};
  std::atomic<int32_t> tracks{0};
  live::CommandReaderContext context;
};

struct Playing {
  live::Session session;
  Reader reader{session};
  std::vector<float> outputs = std::vector<float>(2 * 64);
};

Playing* playing = nullptr;
int output = -1;  // standard output: a file read back after each input

bool isOneOf(const std::string& cmd, const std::vector<const char*>& names) {
  for (const char* name : names) {
    if (cmd == name) return true;
  }
  return false;
}

// The commands the session answers itself that only look things up.
void (*lookupCommand(const std::string& cmd))(const live::CommandReaderContext&, const JsonValue&) {
  struct Row {
    const char* name;
    void (*run)(const live::CommandReaderContext&, const JsonValue&);
  };
  static const Row kRows[] = {
      {"output", live::outputCommand},     {"talkback", live::talkbackCommand}, {"speakers", live::speakersCommand},
      {"reference", live::referenceCommand}, {"slot", live::slotCommand},       {"trace", live::traceCommand},
      {"loudness", live::loudnessCommand}, {"midi", live::midiCommand},         {"repeat", live::repeatCommand},
  };
  for (const Row& row : kRows) {
    if (cmd == row.name) return row.run;
  }
  return nullptr;
}

// A parsed record command keeps what its line said: its files, and each
// file's "print" as compact JSON that reads back to the same text.
void checkRecord(const std::string& line) {
  live::RecordCommand record;
  std::string error;
  if (!live::parseRecordCommand(line, record, error)) {
    check(!error.empty(), "a record line failed without a sentence", line);
    return;
  }
  check(!record.files.empty(), "a record command parsed without files", line);
  for (const live::RecordFile& file : record.files) {
    if (file.print.empty()) continue;
    JsonValue value;
    std::string reason;
    check(zent::parseJson(file.print.data(), file.print.size(), value, reason), "a take's print is not JSON",
          file.print);
    check(live::jsonValueText(value) == file.print, "a take's print does not read back to itself", file.print);
  }
}

// Each line of one input on the playing session.
void playLine(const std::string& line) {
  JsonValue command;
  std::string error;
  if (!zent::parseJson(line.data(), line.size(), command, error) || command.kind != JsonValue::Object) return;
  const JsonValue* cmdValue = zent::jsonMember(command, "cmd", 3);
  if (cmdValue == nullptr || cmdValue->kind != JsonValue::String) return;
  const std::string& cmd = cmdValue->text;
  if (cmd == "record" || cmd == "capture") checkRecord(line);
  if (auto run = lookupCommand(cmd)) {
    run(playing->reader.context, command);
    return;
  }
  if (isOneOf(cmd, live::readerCommandNames())) return;
  live::LiveCommand record;
  const live::QueuedBuild built = live::buildLiveCommand(command, cmd, record, error);
  check(built != live::QueuedBuild::failed || !error.empty(), "a queued command failed without a sentence", line);
  check(built != live::QueuedBuild::quit || cmd == "quit", "a line other than quit ends the reader", line);
  live::carryOutQueuedCommand(playing->session, command, cmd);
}

// Two periods of the playing session's device, run here: its engine takes
// the records waiting in its ring and plays them, as do the output stage
// and the reference switch. What it plays stays finite.
void playPeriods() {
  live::Session::Host& host = *playing->session.host;
  float* outputs[2] = {playing->outputs.data(), playing->outputs.data() + 64};
  for (int period = 0; period < 2; ++period) {
    host.process(nullptr, 0, outputs, 2, 64);
    for (float sample : playing->outputs) check(std::isfinite(sample), "the session played a sample that is not finite");
  }
  // A ring filled past what a period takes is emptied.
  {
    std::lock_guard<std::mutex> lock(playing->session.mutex);
    live::LiveEngine* engine = playing->session.currentEngine();
    check(engine != nullptr, "the playing session has no engine");
    live::LiveCommand record;
    while (engine->commands.pop(record)) {
    }
  }
  live::ReferenceRing& reference = playing->session.reference;
  reference.readCount.store(reference.writeCount.load());
}

// Every line printed since the last input is one JSON object.
void checkPrinted() {
  std::fflush(stdout);
  const off_t size = lseek(output, 0, SEEK_CUR);
  std::string printed(static_cast<size_t>(size), '\0');
  check(pread(output, printed.data(), printed.size(), 0) == size, "cannot read standard output back");
  check(ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0, "cannot empty standard output");
  size_t start = 0;
  while (start < printed.size()) {
    const size_t end = printed.find('\n', start);
    check(end != std::string::npos, "a printed line does not end", printed.substr(start));
    JsonValue value;
    std::string error;
    const std::string line = printed.substr(start, end - start);
    check(zent::parseJson(line.data(), line.size(), value, error) && value.kind == JsonValue::Object,
          "a printed line is not a JSON object:", line + " (" + error + ")");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file a command names as its input is never the terminal.
  const int none = open("/dev/null", O_RDONLY);
  check(none >= 0 && dup2(none, 0) == 0, "cannot read from /dev/null");
  close(none);
  static char folder[] = "/tmp/zent-command-fuzz-XXXXXX";
  check(mkdtemp(folder) != nullptr, "cannot make a folder");
  std::fflush(stdout);
  output = memfd_create("standard output", 0);
  check(output >= 0 && dup2(output, 1) == 1, "cannot catch standard output");
  close(output);
  output = 1;

  // The source of the playing graph's clips and slots.
  static const std::string source = std::string(folder) + "/source.wav";
  zent::engine::Audio audio;
  audio.rate = 48000;
  audio.channels.assign(1, std::vector<double>(1024));
  for (size_t k = 0; k < 1024; ++k) audio.channels[0][k] = static_cast<double>(k % 64) / 128.0;
  std::string error;
  check(zent::engine::writeWav(source, audio, zent::engine::kWavInt16, 0, 0, error), "the source:", error);
  std::atexit([] {
    std::remove(source.c_str());
    std::remove(folder);
  });
  zent::engine::Graph graph;
  check(zent::engine::readGraphText(kPlayingGraph, folder, graph, error), "the playing graph:", error);
  playing = new Playing;
  live::SessionOptions options;
  options.paced = false;
  options.realtime = false;
  options.midiOut = "none";
  options.inputs = 2;
  options.faults.stallMs = 0;  // no period ever runs
  const int32_t tracks = static_cast<int32_t>(graph.tracks.size());
  check(playing->session.start(std::move(graph), options, error, nullptr), "the playing session:", error);
  playing->reader.tracks.store(tracks);
  checkPrinted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    const int input = memfd_create("commands", 0);
    check(input >= 0 && write(input, data, size) == static_cast<ssize_t>(size) && lseek(input, 0, SEEK_SET) == 0,
          "cannot hold the input");
    // The idle session is made afresh now and then, not for each input (it
    // is large): what it keeps between inputs (the previews it was asked to
    // load, the commands its preview mixer holds) stays small.
    static std::unique_ptr<live::Session> idle;
    static int inputsOnIdle = 0;
    if (!idle || ++inputsOnIdle == 4096) {
      idle.reset();
      idle = std::make_unique<live::Session>();
      inputsOnIdle = 0;
    }
    Reader reader(*idle);
    reader.context.input = input;
    live::readCommands(reader.context);
    check(reader.quit.load() == 1, "the reader ended without raising quit");
    close(input);
  }
  checkPrinted();

  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start <= kLineLimit) playLine(text.substr(start, end - start));
    start = end + 1;
  }
  playPeriods();
  checkPrinted();
  return 0;
}
