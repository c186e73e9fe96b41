/*
 * Builds the JSON lines that report the live engine's events and errors, one object per line.
 * printError and printErrorWithCode hand theirs to printLine; the other functions return the text
 * and leave the printing to their caller. Numbers go through format, while free text goes through
 * jsonQuote and is joined on afterwards, so a percent sign in a device name is not read as a
 * pattern. Nothing is kept between calls.
 */
#include "engine/live/session/event_lines.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "engine/foundations/output/output.h"
#include "engine/live/devices/device_json.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

namespace {

// JSON needs the words; a bool passed to a printf pattern would come out as 1 or 0.
const char* word(bool value) { return value ? "true" : "false"; }

// snprintf into a string of the needed length.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char small[256];
  const int length = std::snprintf(small, sizeof small, pattern, args...);
  // snprintf returns the length the whole text needs, without its terminator. Length 255 still
  // fits the 256 bytes; from 256 on the text was cut and is written again below.
  if (length < static_cast<int>(sizeof small)) return std::string(small, static_cast<size_t>(length));
  // The extra character is room for the terminator, which snprintf writes and pop_back then
  // removes.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern, args...);
  text.pop_back();
  return text;
}

std::string countsText(const BlockCounts& c) {
  // Returns bare members without braces or outer commas, so callers supply both. The load and
  // stopped lines share it and so name their counters alike.
  return format("\"blocks\":%" PRIu64 ",\"dropouts\":%" PRIu64 ",\"late\":%" PRIu64 ",\"misses\":%" PRIu64
                ",\"skipped\":%" PRIu64,
                c.blocks, c.dropouts, c.late, c.misses, c.skipped);
}

}  // namespace

void printError(const std::string& message) { printLine("{\"ok\":false,\"error\":" + jsonQuote(message) + "}"); }

void printErrorWithCode(const std::string& message, const std::string& code) {
  printLine("{\"ok\":false,\"error\":" + jsonQuote(message) + ",\"code\":" + jsonQuote(code) + "}");
}

std::string startedLine(const DeviceDescription& d, const StartedFacts& f) {
  // Several pieces end on an open key such as "deviceThread": and the next piece must be its
  // value, so the pieces cannot be reordered singly. The numbers must match the pattern in order
  // and type, as snprintf does not convert them.
  return "{\"ok\":true,\"event\":\"started\",\"backend\":" + jsonQuote(d.backend) + ",\"device\":" +
         jsonQuote(d.name) +
         format(",\"rate\":%d,\"block\":%d,\"period\":%d,\"inputLatency\":%d,\"outputLatency\":%d,\"threads\":%d,"
                "\"ahead\":%d,\"precision\":%d,\"liveJobs\":%d,\"aheadJobs\":%d,\"deviceThread\":",
                d.rate, d.block, d.period, d.inputLatency, d.outputLatency, f.threads, f.ahead, f.precision,
                f.liveJobs, f.aheadJobs) +
         jsonQuote(d.thread) + ",\"workerThreads\":" + jsonQuote(f.workerThreads) +
         format(",\"generation\":%u,\"deviceInfo\":", f.generation) + openDeviceJson(d) +
         format(",\"previewVoices\":%d,\"pid\":%d}", f.previewVoices, f.pid);
}

// Has the same event name as loadLine but carries the counters alone, so a reader must allow for
// the other members being absent.
std::string shortLoadLine(const BlockCounts& counts) { return "{\"event\":\"load\"," + countsText(counts) + "}"; }

std::string loadLine(const LoadFigures& f) {
  std::string line = "{\"event\":\"load\"," + countsText(f.counts) +
                     format(",\"load\":%.4f,\"loadAvg\":%.4f,\"loadPeak\":%.4f,\"cpu\":%.4f,\"position\":%" PRId64
                            ",\"playing\":%s,\"threads\":[",
                            f.load, f.loadAvg, f.loadPeak, f.cpu, f.position, word(f.playing));
  // Bounds the reads of threadLoads: 70 threads print 64 figures, and a count of 0 or less prints
  // an empty array. "threads" in this line is that array, while in the started line it is a
  // number.
  const int32_t shown = std::clamp<int32_t>(f.threads, 0, 64);
  for (int32_t i = 0; i < shown; ++i) {
    if (i > 0) line += ',';
    line += format("%.4f", f.threadLoads[i]);
  }
  return line + "]}";
}

std::string stoppedLine(bool lost, const BlockCounts& counts, uint64_t midiSent, uint64_t midiDropped,
                        const std::string& error) {
  // A lost device gives "ok":false even when the error is empty, and the "error" member is then
  // left out.
  return std::string("{\"ok\":") + word(!lost && error.empty()) + ",\"event\":\"stopped\"," + countsText(counts) +
         format(",\"midiSent\":%" PRIu64 ",\"midiDropped\":%" PRIu64, midiSent, midiDropped) +
         (error.empty() ? "" : ",\"error\":" + jsonQuote(error)) + "}";
}

std::string deviceLine(const DeviceStatus& s, int32_t graphRate) {
  // The cause is placed between quotes without jsonQuote, so deviceEventName must return names
  // that need no escaping. "rate" is the rate the event reports and "was" the graph's.
  return std::string("{\"event\":\"device\",\"lost\":") + word(s.lost) + ",\"cause\":\"" +
         deviceEventName(s.eventKind) + "\"" + format(",\"rate\":%d,\"was\":%d,\"reason\":", s.eventRate, graphRate) +
         jsonQuote(s.message) + format(",\"xruns\":%" PRIu64 "}", s.dropouts);
}

std::string latencyLine(const DeviceDescription& d) {
  return format("{\"event\":\"latency\",\"inputLatency\":%d,\"outputLatency\":%d,\"period\":%d,\"deviceInfo\":",
                d.inputLatency, d.outputLatency, d.period) +
         openDeviceJson(d) + "}";
}

std::string inputSilentLine(const std::string& backend) {
  // The 1 second is fixed text, not a measured time.
  return "{\"event\":\"input-silent\",\"seconds\":1,\"backend\":" + jsonQuote(backend) + "}";
}

std::string invalidOutputLine(uint64_t samples) {
  return format("{\"event\":\"invalid-output\",\"samples\":%" PRIu64 "}", samples);
}

std::string stopAtLine(int64_t frame) {
  // The one frame fills both members, so 48000 gives "frame":48000 and "position":48000.
  return format("{\"event\":\"stop-at\",\"frame\":%" PRId64 ",\"position\":%" PRId64 "}", frame, frame);
}

std::string captureFailureLine(const std::string& error) {
  return "{\"ok\":false,\"event\":\"capture\",\"error\":" + jsonQuote(error) + "}";
}

std::string previewLine(bool ok, const std::string& key, uint32_t id, const std::string& error) {
  std::string line = std::string("{\"event\":\"preview\",\"op\":\"") + (ok ? "loaded" : "failed") +
                     "\",\"key\":" + jsonQuote(key);
  // Id 0 means there is none and is left out. An error text passed along with ok is ignored.
  if (id != 0) line += ",\"id\":" + std::to_string(id);
  if (!ok) line += ",\"error\":" + jsonQuote(error);
  return line + "}";
}

std::string engineEventLine(const MidiReport& r, const std::string& label) {
  // A negative track marks a report about the transport itself; the label is not used then.
  if (r.track < 0) {
    return format("{\"event\":\"transport\",\"frame\":%" PRId64 ",\"position\":%" PRId64 ",\"playing\":%s}",
                  r.frame, r.position, word(r.playing != 0));
  }
  return "{\"event\":\"midi\",\"track\":" + jsonQuote(label) +
         format(",\"midi\":%u,\"frame\":%" PRId64 ",\"position\":%" PRId64 ",\"playing\":%s%s}", r.message, r.frame,
                r.position, word(r.playing != 0), r.made ? ",\"made\":true" : "");
}

std::string lanesLine(const std::vector<std::pair<int64_t, std::string>>& lanes) {
  std::string line = "{\"event\":\"lanes\",\"lanes\":[";
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (i > 0) line += ',';
    line += format("{\"instance\":%" PRId64 ",\"lane\":", lanes[i].first) + jsonQuote(lanes[i].second) + "}";
  }
  return line + "]}";
}

std::string midiSentLine(const MidiTestSend& s) {
  // A flush carries no message, so "midi" and "atNs" are left out and "flush" takes their place.
  if (s.flush) return format("{\"event\":\"midi-sent\",\"port\":%d,\"flush\":true,\"sentNs\":%" PRId64 "}", s.port, s.sentNs);
  return format("{\"event\":\"midi-sent\",\"port\":%d,\"midi\":%u,\"atNs\":%" PRId64 ",\"sentNs\":%" PRId64 "}",
                s.port, s.midi, s.atNs, s.sentNs);
}

}  // namespace zent::engine::live
