// The ALSA sequencer MIDI system. The client, its output port and a queue
// are made on the first open; messages due later are scheduled on the queue
// at the queue time that a paired reading of the queue and the steady clock
// gives for their due time.

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/live/devices/midi_out_backends.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

constexpr const char* kSequencerNode = "/dev/snd/seq";
// A reading accepted at once puts the midpoint of the two clock readings at most 25 us from the
// moment the queue was read.
constexpr int64_t kPairToleranceNs = 50000;
constexpr int kPairReadings = 4;
constexpr int64_t kNsPerSecond = 1000000000;

struct Destination {
  int client = 0;
  int port = 0;
};

// connect sets the sequencer, port, queue and encoder together, so a non-null sequencer means that
// all four are ready. Opened outputs are named by their index in opened; nothing is removed from
// that list, so an index from open stays valid for the object's life.
class AlsaMidiOut final : public MidiOutSystem {
 public:
  ~AlsaMidiOut() override {
    // Both are null when no connect succeeded. Closing the client also releases its port and
    // queue, so neither is freed separately.
    if (encoder) snd_midi_event_free(encoder);
    if (sequencer) snd_seq_close(sequencer);
  }

  const char* name() override { return "alsa"; }

  bool listOutputs(std::vector<MidiPort>& out, std::string&) override {
    out.clear();
    std::string ignored;
    if (!connect(ignored)) return true;  // no sequencer: no outputs
    snd_seq_client_info_t* clientInfo;
    snd_seq_port_info_t* portInfo;
    snd_seq_client_info_alloca(&clientInfo);
    snd_seq_port_info_alloca(&portInfo);
    const int self = snd_seq_client_id(sequencer);
    // -1 places the search before the first client. A query moves the info on to the next one and
    // fails after the last, which ends the loop; the port search below restarts the same way for
    // another client.
    snd_seq_client_info_set_client(clientInfo, -1);
    while (snd_seq_query_next_client(sequencer, clientInfo) >= 0) {
      const int client = snd_seq_client_info_get_client(clientInfo);
      if (client == self) continue;
      const std::string clientName = snd_seq_client_info_get_name(clientInfo);
      snd_seq_port_info_set_client(portInfo, client);
      snd_seq_port_info_set_port(portInfo, -1);
      while (snd_seq_query_next_port(sequencer, portInfo) >= 0) {
        const unsigned caps = snd_seq_port_info_get_capability(portInfo);
        // Both bits are needed: WRITE lets events reach the port, and SUBS_WRITE lets another
        // client subscribe to it, as open does.
        const unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        if ((caps & writable) != writable || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
        const int port = snd_seq_port_info_get_port(portInfo);
        MidiPort entry;
        // This is the form that parse reads back, such as "128:0" for client 128, port 0.
        entry.id = std::to_string(client) + ":" + std::to_string(port);
        entry.name = snd_seq_port_info_get_name(portInfo);
        entry.display = clientName + ": " + entry.name;
        if (entry.display == entry.name) entry.display.clear();
        out.push_back(std::move(entry));
      }
    }
    return true;
  }

  int open(const MidiPort& port, std::string& error) override {
    if (!connect(error)) return -1;
    Destination found;
    // Client numbers can change when a device comes back, so the id is tried first and the name is
    // looked up in a fresh listing when the id is malformed or no longer leads to a writable port.
    // writablePort runs only after a successful parse, because it needs the numbers.
    if (!parse(port.id, found) || !writablePort(found)) {
      std::vector<MidiPort> ports;
      listOutputs(ports, error);
      const int at = findMidiPort(ports, port.name);
      if (at < 0 || !parse(ports[at].id, found)) {
        error = "the MIDI output \"" + port.name + "\" is not there any more";
        return -1;
      }
    }
    // The subscription comes before the entry in opened, so a refused port never gets an index.
    // send still addresses its events to the client and port itself.
    if (snd_seq_connect_to(sequencer, outPort, found.client, found.port) < 0) {
      error = "the MIDI output \"" + port.name + "\" is not there any more";
      return -1;
    }
    opened.push_back(found);
    return static_cast<int>(opened.size()) - 1;
  }

  bool takesTimestamps() override { return true; }

  void send(int index, const uint8_t* bytes, int length, int64_t dueNs) override {
    if (index < 0 || index >= static_cast<int>(opened.size()) || !sequencer || length < 1) return;
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    // The encoder is shared by all outputs and keeps state between calls; without the reset, bytes
    // of an unfinished message could run into this one.
    snd_midi_event_reset_encode(encoder);
    // The bytes must be one complete message. The encoder stops when an event is complete: 90 3C
    // 40 uses 3 of 3 bytes and passes, while two such messages in one call use 3 of 6 and are
    // dropped. An incomplete message leaves the type at NONE.
    if (snd_midi_event_encode(encoder, bytes, length, &event) < length || event.type == SND_SEQ_EVENT_NONE) return;
    snd_seq_ev_set_source(&event, outPort);
    snd_seq_ev_set_dest(&event, opened[index].client, opened[index].port);
    snd_seq_real_time_t at;
    // A due time already reached, or a queue that cannot be read, makes dueAt return false, and
    // the event then goes out directly without waiting on the queue. The 0 below marks the time as
    // absolute rather than relative.
    if (dueAt(dueNs, at)) {
      snd_seq_ev_schedule_real(&event, queue, 0, &at);
    } else {
      snd_seq_ev_set_direct(&event);
    }
    // Output only places the event in the library's buffer. The drain hands it to the sequencer,
    // where a scheduled event waits for its time.
    snd_seq_event_output(sequencer, &event);
    snd_seq_drain_output(sequencer);
  }

  void flush(int index) override {
    if (index < 0 || index >= static_cast<int>(opened.size()) || !sequencer) return;
    snd_seq_remove_events_t* remove;
    snd_seq_remove_events_alloca(&remove);
    // The narrowing loses nothing, since parse admits only numbers from 0 to 255.
    snd_seq_addr_t address{static_cast<unsigned char>(opened[index].client),
                           static_cast<unsigned char>(opened[index].port)};
    // All outputs share one queue, so the DEST condition keeps events waiting for other
    // destinations. Waiting note-offs for this one go with the rest, and events already delivered
    // are not taken back.
    snd_seq_remove_events_set_condition(remove, SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_DEST);
    snd_seq_remove_events_set_queue(remove, queue);
    snd_seq_remove_events_set_dest(remove, &address);
    snd_seq_remove_events(sequencer, remove);
  }

 private:
  // Opens the client, its port, a running queue and the byte encoder once;
  // a later call tries again after a failure.
  bool connect(std::string& error) {
    if (sequencer) return true;
    if (access(kSequencerNode, F_OK) != 0) {
      error = "this system has no ALSA sequencer (no /dev/snd/seq)";
      return false;
    }
    snd_seq_t* opening = nullptr;
    if (snd_seq_open(&opening, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
      error = "the ALSA sequencer would not make the engine's client";
      return false;
    }
    snd_seq_set_client_name(opening, "Rero Rodadu");
    // The port is readable because it is the source that destinations subscribe to.
    const int port = snd_seq_create_simple_port(opening, "Rero Rodadu MIDI out",
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    const int madeQueue = port >= 0 ? snd_seq_alloc_named_queue(opening, "Rero Rodadu") : -1;
    snd_midi_event_t* madeEncoder = nullptr;
    // The encoder is made last, so a failure here has no encoder to free, and closing the client
    // takes along whatever port or queue was made.
    if (port < 0 || madeQueue < 0 || snd_midi_event_new(16, &madeEncoder) < 0) {
      snd_seq_close(opening);
      error = "the ALSA sequencer would not make the engine's output port";
      return false;
    }
    snd_midi_event_no_status(madeEncoder, 1);
    // Starting the queue is itself a buffered event. Without the drain the queue's clock would
    // stand still, and dueAt would compute times from it that never arrive.
    snd_seq_start_queue(opening, madeQueue, nullptr);
    snd_seq_drain_output(opening);
    // The members are set only now, so a failure above leaves sequencer null.
    sequencer = opening;
    outPort = port;
    queue = madeQueue;
    encoder = madeEncoder;
    return true;
  }

  // "128:0" gives client 128 and port 0. ":0", "128:", "12x:0" and "128:256" are refused, and out
  // is left as it was.
  static bool parse(const std::string& id, Destination& out) {
    const size_t colon = id.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == id.size()) return false;
    char* end = nullptr;
    const long client = std::strtol(id.c_str(), &end, 10);
    if (end != id.c_str() + colon) return false;
    const long port = std::strtol(id.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || client < 0 || client > 255 || port < 0 || port > 255) return false;
    out = {static_cast<int>(client), static_cast<int>(port)};
    return true;
  }

  bool writablePort(const Destination& d) {
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    if (snd_seq_get_any_port_info(sequencer, d.client, d.port, info) < 0) return false;
    return (snd_seq_port_info_get_capability(info) & SND_SEQ_PORT_CAP_WRITE) != 0;
  }

  // The queue time of a due time still ahead: the queue read between two
  // steady-clock readings (again while they lie more than 50 us apart, at
  // most four times) pairs the two clocks.
  bool dueAt(int64_t dueNs, snd_seq_real_time_t& at) {
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    int64_t before = 0, after = 0;
    for (int i = 0; i < kPairReadings; ++i) {
      before = steadyNowNs();
      // The status is overwritten on every pass. If all four pairs are too wide, the last one is
      // used all the same.
      if (snd_seq_get_queue_status(sequencer, queue, status) < 0) return false;
      after = steadyNowNs();
      if (after - before <= kPairToleranceNs) break;
    }
    const int64_t reference = before + (after - before) / 2;
    if (dueNs <= reference) return false;
    const snd_seq_real_time_t* now = snd_seq_queue_status_get_real_time(status);
    // The time still to wait is added to the queue's own time. With the queue at 12.9 s and a
    // message due 0.3 s after the reference, the sum is 13200000000 ns, which splits into 13 s and
    // 200000000 ns.
    const int64_t queueNs = static_cast<int64_t>(now->tv_sec) * kNsPerSecond + now->tv_nsec + (dueNs - reference);
    at.tv_sec = static_cast<unsigned>(queueNs / kNsPerSecond);
    at.tv_nsec = static_cast<unsigned>(queueNs % kNsPerSecond);
    return true;
  }

  snd_seq_t* sequencer = nullptr;
  snd_midi_event_t* encoder = nullptr;
  int outPort = -1;
  int queue = -1;
  std::vector<Destination> opened;
};

}  // namespace

// Nothing can fail here, so the error string is unused; the client is made when outputs are first
// listed or opened.
std::unique_ptr<MidiOutSystem> makeAlsaMidiOut(std::string&) { return std::make_unique<AlsaMidiOut>(); }

}  // namespace zent::engine::live
