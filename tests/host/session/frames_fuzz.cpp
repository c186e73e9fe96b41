// libFuzzer target: the frames zent-plugin-host reads from the engine. The
// input is the byte stream on the host's standard input. A session on a
// file of those bytes reads them with its own reader (on this thread) and
// carries out every frame handed to the main thread at once, in order, with
// a plug-in of this file behind the "CLAP" format: LOAD, PROCESS, RESET,
// SET_PARAM, PARAM_TEXT, GET_STATE, SET_STATE, editors, lanes, ARA and
// unknown types, the way a main thread that keeps up would. The stream is
// cut before a head whose length the host refuses (that ends the process)
// and before a payload that would run far past the input. Every ARA_MODEL
// payload also goes through the model's parser.
// Checks: every frame the host writes back has a valid head and, but for
// STATE, PROCESSED and ARA_ARCHIVE, a JSON object as its payload; ERROR has
// a code and a message.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <typeindex>
#include <vector>

#include "host/formats/ara/ara_model.h"
#include "host/platform/event_loop.h"
#include "host/session/channel.h"
#include "host/session/session.h"
#include "shared/frames/frames.h"
#include "shared/json/json.h"
#include "tests/host/session/test_instance.h"

namespace {

using namespace zent::host;

void check(bool condition, const char* what, const std::string& detail = std::string()) {
  if (!condition) {
    std::fprintf(stderr, "frames_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

// The tests' plug-in with three parameters, a state of its own, an editor
// and a side chain.
class FuzzInstance final : public zent::test::TestInstance {
 public:
  FuzzInstance() { record = false; }
  const PluginDescription& description() const override { return described; }
  bool activate(uint32_t frames, bool, std::string& error, double rate) override {
    if (rate > 384000.0 || frames > 8192) {
      error = "This plug-in runs at most 384 kHz in calls of at most 8192 frames.";
      return false;
    }
    return true;
  }
  std::vector<ParamInfo> parameters() override {
    std::vector<ParamInfo> list(3);
    const char* names[] = {"gain", "mix \"wet\"", "\xc3\xa9t\xc3\xa9"};
    for (uint32_t k = 0; k < 3; ++k) {
      list[k].id = k == 2 ? 4294967295u : k;
      list[k].name = names[k];
      list[k].max = k == 0 ? 2.0 : 1.0;
      list[k].defaultValue = 0.5;
      list[k].steps = k == 1 ? 4 : 0;
      list[k].flags = kParamAutomatable;
    }
    return list;
  }
  bool valueToText(uint32_t id, double value, std::string& text) override {
    if (id != 0) return false;
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.3g dB\x01\xff", value);
    text = printed;
    return true;
  }
  uint32_t latency() override { return 64; }
  uint32_t tail() override { return 0xFFFFFFFFu; }
  bool saveState(std::vector<uint8_t>& out, std::string&) override {
    out = state;
    return true;
  }
  bool loadState(const uint8_t* data, size_t size, std::string& error) override {
    if (size > 256) {
      error = "This plug-in's state is at most 256 bytes.";
      return false;
    }
    state.assign(data, data + size);
    return true;
  }
  bool hasEditor() override { return true; }
  std::vector<int> editorApis() override { return {2}; }
  bool openEditor(NativeWindow, EditorSize& size, std::string&) override {
    size = {640, 480, true};
    return true;
  }
  bool resizeEditor(uint32_t& width, uint32_t& height) override {
    width = std::min(width, 2000u);
    height = std::min(height, 2000u);
    return true;
  }
  size_t takeOutputEvents(MidiOutEvent* out, size_t capacity) override {
    if (capacity == 0) return 0;
    out[0] = {0, 0x90 | 60u << 8 | 100u << 16};
    return 1;
  }
  void setPrecision(int bits) override { wide = bits == 64; }

 private:
  PluginDescription described{"CLAP", "zent.fuzz", "Fuzz", "zent", "1", "effect", "", 2, 2, true, 2, false};
  std::vector<uint8_t> state{'s', 't', 'a', 't', 'e'};
};

class FuzzFormat final : public Format {
 public:
  const char* name() override { return "CLAP"; }
  bool scan(const std::string&, std::vector<PluginDescription>&, std::string&) override { return false; }
  std::unique_ptr<PluginInstance> load(const std::string&, const std::string& uid, HostCallbacks&,
                                       std::string& error) override {
    if (uid != "zent.fuzz") {
      error = "There is no plug-in " + uid + " here.";
      return nullptr;
    }
    return std::make_unique<FuzzInstance>();
  }
};

class FuzzWindow final : public platform::EditorWindow {
 public:
  NativeWindow nativeView() override { return {2, this}; }
  void setContentSize(uint32_t, uint32_t) override {}
  void setResizable(bool) override {}
  void setTitle(const std::string&) override {}
  void show() override {}
  bool isAbove() override { return true; }
};

// The shutdown tasks the reader posts when it ends (at the end of its input
// and on QUIT), learnt once from sessions over those two inputs: they end
// the process, so the loop drops them.
std::vector<std::type_index> shutdownTasks;

// Runs every posted task at once, in order, on this thread, which made the
// session (its main thread).
class FuzzLoop final : public platform::EventLoop {
 public:
  void run() override {}
  void post(std::function<void()> task) override {
    const std::type_index kind(task.target_type());
    for (const std::type_index& shutdown : shutdownTasks) {
      if (kind == shutdown) {
        ++shutdowns;
        return;
      }
    }
    if (learning) {
      learnt.push_back(kind);
      return;
    }
    tasks.push_back(std::move(task));
    if (running) return;
    running = true;
    while (!tasks.empty()) {
      std::function<void()> next = std::move(tasks.front());
      tasks.pop_front();
      next();
    }
    running = false;
  }
  uint32_t addTimer(uint32_t, std::function<void()>) override { return 0; }
  void removeTimer(uint32_t) override {}
  bool addFd(int, uint32_t, std::function<void(uint32_t)>) override { return false; }
  bool modifyFd(int, uint32_t) override { return false; }
  void removeFd(int) override {}
  int32_t editorApi() override { return 2; }
  std::unique_ptr<platform::EditorWindow> createEditorWindow(const std::string&, uint32_t, uint32_t,
                                                             platform::EditorWindowCallbacks,
                                                             std::string&) override {
    return std::make_unique<FuzzWindow>();
  }

  bool learning = false;
  std::vector<std::type_index> learnt;
  int shutdowns = 0;

 private:
  std::deque<std::function<void()>> tasks;
  bool running = false;
};

int input = -1;   // the host's standard input
int output = -1;  // what the host writes back

void refill(const uint8_t* data, size_t size) {
  check(ftruncate(input, 0) == 0 && pwrite(input, data, size, 0) == static_cast<ssize_t>(size) &&
            lseek(input, 0, SEEK_SET) == 0,
        "cannot hold the input");
  check(ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0, "cannot empty the output");
}

// A session over the input as it stands; returns the shutdowns its reader
// posted.
int serve(bool learning = false) {
  FuzzLoop loop;
  loop.learning = learning;
  Channel channel(input, output);
  std::vector<std::unique_ptr<Format>> formats;
  formats.push_back(std::make_unique<FuzzFormat>());
  // A session is large: it is made in the same place each time, where its
  // memory is already in use.
  alignas(Session) static unsigned char place[sizeof(Session)];
  Session* session = new (place) Session(&channel, &loop, std::move(formats));
  session->readFrames();
  session->~Session();
  if (learning) shutdownTasks.insert(shutdownTasks.end(), loop.learnt.begin(), loop.learnt.end());
  return loop.shutdowns;
}

// The input up to the first head the host refuses or whose payload runs
// more than 4 KiB past the end.
size_t servedPart(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= kFrameHeadSize) {
    const FrameHead head = readFrameHead(data + at);
    if (!frameLengthValid(head.totalLength)) return at;
    if (head.totalLength > size - at + 4096) return at;
    if (head.totalLength > size - at) return size;
    at += head.totalLength;
  }
  return size;
}

bool rawPayload(uint16_t type) {
  return type == static_cast<uint16_t>(FrameType::STATE) || type == static_cast<uint16_t>(FrameType::PROCESSED) ||
         type == static_cast<uint16_t>(FrameType::ARA_ARCHIVE);
}

void checkWritten() {
  const off_t size = lseek(output, 0, SEEK_CUR);
  std::vector<uint8_t> written(static_cast<size_t>(size));
  check(pread(output, written.data(), written.size(), 0) == size, "cannot read the output back");
  size_t at = 0;
  while (at < written.size()) {
    check(written.size() - at >= kFrameHeadSize, "the host wrote part of a head");
    const FrameHead head = readFrameHead(written.data() + at);
    check(frameLengthValid(head.totalLength) && head.totalLength <= written.size() - at,
          "the host wrote a frame of a wrong length");
    const char* payload = reinterpret_cast<const char*>(written.data() + at + kFrameHeadSize);
    const size_t payloadSize = head.totalLength - kFrameHeadSize;
    if (!rawPayload(head.type)) {
      zent::JsonValue value;
      std::string error;
      const std::string text(payload, payloadSize);
      check(zent::parseJson(payload, payloadSize, value, error) && value.kind == zent::JsonValue::Object,
            "the host wrote a payload that is no JSON object:", text + " (" + error + ")");
      if (head.type == static_cast<uint16_t>(FrameType::ERROR)) {
        const zent::JsonValue* code = zent::jsonMember(value, "code");
        const zent::JsonValue* message = zent::jsonMember(value, "message");
        check(code && code->kind == zent::JsonValue::String && message && message->kind == zent::JsonValue::String,
              "an ERROR without its code and message:", text);
      }
    }
    at += head.totalLength;
  }
}

// An ARA_MODEL payload through the model's parser: a model it takes has
// unique ids, regions on its sources, and a tempo map that rises.
void checkModel(const uint8_t* data, size_t size) {
  ara::Model model;
  std::string error;
  if (!ara::Model::parse(data, size, model, error)) {
    check(!error.empty(), "a model was refused without a sentence");
    return;
  }
  for (size_t k = 0; k < model.regions.size(); ++k) {
    bool found = false;
    for (const ara::ModelSource& source : model.sources) found = found || source.id == model.regions[k].source;
    check(found, "a region names no source of its model");
    check(model.regions[k].start >= 0 && model.regions[k].duration > 0, "a region starts before 0 or is empty");
  }
  check(model.tempo.size() >= 2, "a model has fewer than two tempo points");
  for (size_t k = 1; k < model.tempo.size(); ++k) {
    check(model.tempo[k].time > model.tempo[k - 1].time && model.tempo[k].beat > model.tempo[k - 1].beat,
          "a model's tempo map does not rise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("DISPLAY");  // no load watch, no windows
  input = memfd_create("host input", 0);
  output = memfd_create("host output", 0);
  check(input >= 0 && output >= 0, "cannot make the host's files");
  refill(nullptr, 0);
  check(serve(true) == 0, "a session over no input posted no task");
  uint8_t quit[kFrameHeadSize];
  writeFrameHead(quit, kFrameHeadSize, static_cast<uint16_t>(FrameType::QUIT), 0);
  refill(quit, sizeof quit);
  serve(true);
  check(shutdownTasks.size() == 2, "the reader's two ends were not learnt");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t served = servedPart(data, size);
  refill(data, served);
  check(serve() == 1, "the reader did not end with one shutdown");
  checkWritten();
  for (size_t at = 0; served - at >= kFrameHeadSize;) {
    const FrameHead head = readFrameHead(data + at);
    const size_t end = std::min<size_t>(at + head.totalLength, served);
    if (head.type == static_cast<uint16_t>(FrameType::ARA_MODEL)) {
      checkModel(data + at + kFrameHeadSize, end - at - kFrameHeadSize);
    }
    at = end;
  }
  return 0;
}
