// The test MIDI system.

#include <mutex>

#include "engine/live/devices/midi_out_backends.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Sends and flushes go through record(), which numbers nothing itself: the port in an entry is the
// index the caller passed, so it matches what open returned.
class TestMidiOut final : public MidiOutSystem {
 public:
  TestMidiOut(std::function<void(const MidiTestSend&)> callback, bool timestamps)
      : report(std::move(callback)), timestamps(timestamps) {}

  const char* name() override { return "test"; }

  bool listOutputs(std::vector<MidiPort>& out, std::string&) override {
    out = {{"test:0", "Zent Test MIDI Out", "Zent Test: Out"}, {"test:1", "Zent Test MIDI Out 2", "Zent Test: Out 2"}};
    return true;
  }

  int open(const MidiPort& port, std::string& error) override {
    if (port.id != "test:0" && port.id != "test:1") {
      error = "no such test output";
      return -1;
    }
    // The list only grows, so a new output's index is its position: the first open returns 0 and
    // the second 1, even when both name the same port.
    opened.push_back(port.id);
    return static_cast<int>(opened.size()) - 1;
  }

  bool takesTimestamps() override { return timestamps; }

  void send(int index, const uint8_t* bytes, int length, int64_t dueNs) override {
    uint32_t packed = 0;
    // The first byte lands in the lowest bits: 0x90, 0x3C, 0x64 pack to 0x643C90. A fourth byte
    // would be left out of the packed value, while the record still keeps the full length.
    for (int i = 0; i < length && i < 3; ++i) packed |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    record({index, packed, length, dueNs, steadyNowNs(), false});
  }

  void flush(int index) override { record({index, 0, 0, 0, steadyNowNs(), true}); }

 private:
  // The inner scope releases the mutex before the report runs, so a callback that calls send or
  // flush on this system does not deadlock.
  void record(const MidiTestSend& entry) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      records.push_back(entry);
    }
    if (report) report(entry);
  }

  std::function<void(const MidiTestSend&)> report;
  const bool timestamps;
  std::vector<std::string> opened;
  std::mutex mutex;
  std::vector<MidiTestSend> records;
};

}  // namespace

std::unique_ptr<MidiOutSystem> makeTestMidiOut(std::function<void(const MidiTestSend&)> report,
                                               bool takesTimestamps) {
  return std::make_unique<TestMidiOut>(std::move(report), takesTimestamps);
}

}  // namespace zent::engine::live
