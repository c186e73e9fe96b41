/*
 * Builds the render command's output lines by joining strings. The result builders return members
 * without the outer braces, and the optional ones begin with their own comma, so a caller can
 * append them and close the object itself. Figures go through jsonNumber, and messages and paths
 * through jsonQuote, while format and stage names are set between quotes unescaped and so must
 * need no escaping.
 */
#include "engine/render/report_lines.h"

#include <sys/resource.h>

#include <cstdio>

#include "engine/foundations/output/output.h"
#include "shared/json/json_write.h"

namespace zent::engine {

void printRenderError(const std::string& message) { printLine(failureLine(message)); }

std::string loudnessReportJson(const LoudnessReport& r) {
  return "{\"integrated\":" + jsonNumber(r.integrated) + ",\"momentaryMax\":" + jsonNumber(r.momentaryMax) +
         ",\"shortTermMax\":" + jsonNumber(r.shortTermMax) + ",\"range\":" + jsonNumber(r.range) +
         ",\"samplePeak\":" + jsonNumber(r.samplePeak) + ",\"truePeak\":" + jsonNumber(r.truePeak) + "}";
}

// Frames, rate and channels describe the finished file, precision comes from the graph, and `peak`
// is the render's, measured before delivery.
std::string deliveryResultJson(const Delivery& d, const DeliveryRequest& request, const Graph& graph, bool measure,
                               double peak) {
  const DeliverySettings& s = request.settings;
  std::string out = "\"frames\":" + std::to_string(d.frames) + ",\"rate\":" + std::to_string(d.rate) +
                    ",\"precision\":" + std::to_string(graph.precision) + ",\"bits\":" + jsonQuote(request.bitsText) +
                    ",\"peak\":" + jsonNumber(peak) + ",\"channels\":" + std::to_string(d.channels) +
                    ",\"format\":\"" + formatName(d.format) + "\"";
  if (measure && d.afterMeasured)
    out += ",\"measured\":{\"before\":" + loudnessReportJson(d.before) + ",\"overs\":" + std::to_string(d.overs) +
           ",\"nonFinite\":" + std::to_string(d.nonFinite) + ",\"after\":" + loudnessReportJson(d.after) + "}";
  if (s.reportDelivery) out += ",\"delivery\":" + deliveryReportJson(d);
  // A negative vbr prints as null, since 0 is itself a valid setting.
  if (d.codecSet)
    out += ",\"codec\":{\"kbps\":" + std::to_string(d.kbps) +
           ",\"vbr\":" + (d.vbr < 0 ? std::string("null") : std::to_string(d.vbr)) +
           ",\"delay\":" + std::to_string(d.delay) + ",\"truePeak\":" + jsonNumber(d.truePeak) +
           ",\"integrated\":" + jsonNumber(d.integrated) + "}";
  return out;
}

std::string peakMemoryJson(bool memory) {
  if (!memory) return {};
  // Linux reports the peak resident set in kilobytes.
  struct rusage usage {};
  // A failed call is reported as 0 bytes; otherwise 2048 kilobytes become 2097152.
  const long long bytes = getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<long long>(usage.ru_maxrss) * 1024 : 0;
  return ",\"peakMemory\":" + std::to_string(bytes);
}

// No file is written in this case, so frames and rate are the graph's.
std::string offGridJson(const Graph& graph, const DeliveryRequest& request, double peak) {
  return "\"ok\":true,\"onGrid\":false,\"frames\":" + std::to_string(graph.frames) +
         ",\"rate\":" + std::to_string(graph.rate) + ",\"precision\":" + std::to_string(graph.precision) +
         ",\"bits\":" + jsonQuote(request.bitsText) + ",\"peak\":" + jsonNumber(peak);
}

// The fraction has four decimals, so 0.875 prints as 0.8750. Delivery index 0 is valid, so a
// negative value, the default, is what leaves the member out.
void printProgress(double fraction, const char* stage, int64_t delivery) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", fraction);
  std::string line = std::string("{\"progress\":") + text + ",\"stage\":\"" + stage + "\"";
  if (delivery >= 0) line += ",\"delivery\":" + std::to_string(delivery);
  printLine(line + "}");
}

void printSourceCuts(const std::vector<SourceCut>& cuts) {
  for (const SourceCut& c : cuts)
    printLine("{\"event\":\"source\",\"source\":" + std::to_string(c.source) + ",\"path\":" + jsonQuote(c.path) +
              ",\"cutShort\":{" + cutShortMembers(c.cut.declaredFrames, c.cut.frames) + "}}");
}

}  // namespace zent::engine
