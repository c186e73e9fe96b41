// "measure": the in-session round trip, with its settings checked and its
// reply written member by member.
#include <cmath>
#include <cstdio>

#include "engine/live/devices/device_json.h"
#include "engine/live/devices/recorder.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/reply_commands.h"
#include "engine/live/session/session.h"
#include "engine/live/session/transport_plan.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {
namespace {

// Both bounds are inclusive, and `whole` refuses a fraction outright, so 2.5 clicks is an error
// and not cut to 2.
struct Range {
  const char* name;
  double low, high;
  bool whole;
};

// A member within its range, or the default when missing; false when it is
// present and out of rule.
bool readSetting(const JsonValue& command, const Range& range, double& value) {
  const JsonValue* v = jsonMember(command, range.name);
  if (!v) return true;
  // The finite test matters for NaN, which compares false with both bounds and would otherwise
  // pass as in range.
  if (v->kind != JsonValue::Number || !std::isfinite(v->number) || v->number < range.low || v->number > range.high ||
      (range.whole && v->number != std::floor(v->number))) {
    return false;
  }
  value = v->number;
  return true;
}

}  // namespace

// Works in three steps: read the settings, then refuse, or run the measure through the session,
// then print one reply line whichever way it went. Bad settings are reported ahead of a running
// take.
void measureCommand(const CommandReaderContext& context, const JsonValue& command, const std::string&) {
  // The recorder is asked only when there are inputs and it exists. A take that is still
  // announcing counts as busy even while its state is idle.
  const bool busy = context.inputs >= 1 && context.recorder != nullptr &&
                    (context.recorder->takeState() != kIdle || context.recorder->isAnnouncing());
  // These are the values used for members the command leaves out, since readSetting does not touch
  // them then.
  double clicks = 4, spacing = 0.5, lead = 0.2, level = 0.5, out = 0, outs = 2, in = 0, ins = 2;
  // The chain stops at the first bad member, leaving later ones at their defaults. That does no
  // harm, because an invalid command does not reach the measure.
  bool valid = readSetting(command, {"clicks", 1, 16, true}, clicks) &&
               readSetting(command, {"spacing", 0.1, 2, false}, spacing) &&
               readSetting(command, {"lead", 0.05, 2, false}, lead) &&
               readSetting(command, {"level", 0.01, 1, false}, level) &&
               readSetting(command, {"out", 2, 63, true}, out) && readSetting(command, {"outs", 1, 2, true}, outs) &&
               readSetting(command, {"in", 0, 63, true}, in) && readSetting(command, {"ins", 1, 2, true}, ins);
  const bool hasOut = jsonMember(command, "out") != nullptr;
  const bool hasIn = jsonMember(command, "in") != nullptr;
  // A ping needs both ends, so `out` without `in`, or the reverse, is refused. Giving neither is
  // valid and measures without a ping.
  valid = valid && hasOut == hasIn;

  MeasureReply reply;
  std::string error;
  bool ok = false;
  if (!valid) {
    error =
        "measure takes clicks from 1 to 16, a spacing from 0.1 to 2 s, a lead from 0.05 to 2 s, a level from 0.01 "
        "to 1, and a ping's out (2 to 63) and in (0 to 63) together";
  } else if (busy) {
    // A take records whether the transport plays or not: the answer names
    // what is to be stopped.
    TransportPlan transport;
    // When the transport cannot be read it counts as not playing, and the answer then names the
    // take.
    const bool playing = context.session->readTransport(transport) && transport.playing != 0;
    error = playing ? "Stop the transport before measuring." : "Stop the take before measuring.";
  } else {
    ClickTrainSettings settings;
    settings.clicks = static_cast<int32_t>(clicks);
    settings.spacing = spacing;
    settings.lead = lead;
    settings.level = level;
    // Filled from the defaults even when no ping was asked for; `hasOut` alone decides whether the
    // session gets it, and the check above has already tied `hasIn` to it.
    const PingChannels ping{static_cast<int32_t>(out), static_cast<int32_t>(outs), static_cast<int32_t>(in),
                            static_cast<int32_t>(ins)};
    ok = context.session->measure(settings, reply, error, hasOut ? &ping : nullptr);
  }
  std::string line = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"event\":\"measure\"";
  if (reply.ok) {
    const RoundTripResult& r = reply.result;
    char correlation[32];
    // With no click heard the correlation is written as 0.0000 whatever the result holds.
    // Otherwise it is rounded to four decimals, 0.98768 giving 0.9877.
    std::snprintf(correlation, sizeof correlation, "%.4f", r.heardClicks > 0 ? r.correlation : 0.0);
    const DeviceDescription& d = reply.device;
    line += std::string(",\"heard\":") + (r.heard ? "true" : "false") + ",\"measured\":" +
            std::to_string(r.measured) + ",\"channel\":" + std::to_string(reply.channel) +
            ",\"inverted\":" + (r.inverted ? "true" : "false") + ",\"spread\":" + std::to_string(r.spread) +
            ",\"correlation\":" + correlation + ",\"clicks\":" + std::to_string(r.clicks) +
            ",\"heardClicks\":" + std::to_string(r.heardClicks) + ",\"inputLatency\":" +
            std::to_string(d.inputLatency) + ",\"outputLatency\":" + std::to_string(d.outputLatency) +
            ",\"period\":" + std::to_string(d.period) + ",\"block\":" + std::to_string(d.block) +
            ",\"rate\":" + std::to_string(d.rate) + ",\"deviceInfo\":" + openDeviceJson(d);
  }
  // The figures depend on reply.ok and the error on `ok`, so the two parts are decided
  // independently.
  if (!ok) line += ",\"error\":" + jsonQuote(error);
  printReply(line + "}");
}

}  // namespace zent::engine::live
