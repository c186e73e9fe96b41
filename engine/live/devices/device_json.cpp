/*
 * Writes device records as compact JSON by appending text, without building a tree first.
 * ObjectText gathers one object's members in call order, and the record writers chain calls on it,
 * nesting finished arrays and objects through raw. Optional members are left out rather than
 * written empty, so a reader must accept their absence.
 */
#include "engine/live/devices/device_json.h"

#include "shared/json/json_write.h"

namespace zent::engine::live {

namespace {

// Appends ,"name":value pieces to one object's text.
class ObjectText {
 public:
  ObjectText& text(const char* name, const std::string& value) { return raw(name, jsonQuote(value)); }
  ObjectText& number(const char* name, int64_t value) { return raw(name, std::to_string(value)); }
  ObjectText& flag(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
  // Both name and value go in unescaped: value must already be valid JSON, and name a plain
  // literal. Strings belong in text, which quotes them first.
  ObjectText& raw(const char* name, const std::string& value) {
    // An empty body marks the first member: rate 48000 gives {"rate":48000 and block 64 then adds
    // ,"block":64.
    body += body.empty() ? "{\"" : ",\"";
    body += name;
    body += "\":";
    body += value;
    return *this;
  }
  // Needs at least one member added before it, since raw writes the opening brace along with the
  // first.
  std::string close() const { return body + "}"; }

 private:
  std::string body;
};

}  // namespace

std::string jsonIntArray(const std::vector<int32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  return text + "]";
}

std::string latencyPartsJson(const LatencyParts& p) {
  // The temporary lives until the whole chain ends, and close returns a new string, so nothing
  // refers to it afterwards.
  return ObjectText()
      .number("device", p.device)
      .number("stream", p.stream)
      .number("safety", p.safety)
      .number("buffer", p.buffer)
      .number("adapter", p.adapter)
      .number("fifo", p.fifo)
      .close();
}

std::string deviceInfoJson(const DeviceInfo& d) {
  ObjectText o;
  o.text("backend", d.backend).text("id", d.id).text("name", d.name);
  o.number("inputs", d.inputs).number("outputs", d.outputs);
  o.flag("defaultInput", d.defaultInput).flag("defaultOutput", d.defaultOutput);
  o.raw("rates", jsonIntArray(d.rates)).number("currentRate", d.currentRate);
  o.number("minBlock", d.minBlock).number("maxBlock", d.maxBlock).raw("blocks", jsonIntArray(d.blocks));
  o.raw("modes", jsonStringArray(d.modes)).raw("formats", jsonStringArray(d.formats));
  if (d.sharedPeriod > 0) o.number("sharedPeriod", d.sharedPeriod);
  if (!d.transport.empty()) o.text("transport", d.transport);
  if (!d.note.empty()) o.text("note", d.note);
  return o.close();
}

std::string openDeviceJson(const DeviceDescription& d) {
  ObjectText o;
  o.text("backend", d.backend).text("name", d.name).text("id", d.id);
  // inputId depends on the test of inputName, not its own, so a named input with an empty id still
  // gets both members.
  if (!d.inputName.empty()) o.text("inputName", d.inputName).text("inputId", d.inputId);
  o.text("mode", d.mode).text("format", d.format).text("clock", d.clock);
  o.number("rate", d.rate).number("block", d.block).number("period", d.period);
  o.number("inputs", d.inputs).number("outputs", d.outputs);
  o.number("deviceInputs", d.deviceInputs).number("deviceOutputs", d.deviceOutputs);
  o.number("inputLatency", d.inputLatency).number("outputLatency", d.outputLatency);
  // The totals and their parts are written independently, with no call to sum here, so whoever
  // fills the description must keep them in agreement.
  o.raw("inputParts", latencyPartsJson(d.inputParts)).raw("outputParts", latencyPartsJson(d.outputParts));
  o.text("thread", d.thread);
  if (!d.note.empty()) o.text("note", d.note);
  if (!d.transport.empty()) o.text("transport", d.transport);
  if (!d.inputTransport.empty()) o.text("inputTransport", d.inputTransport);
  if (d.rateBefore > 0) o.number("rateBefore", d.rateBefore);
  if (d.inputRateBefore > 0) o.number("inputRateBefore", d.inputRateBefore);
  return o.close();
}

}  // namespace zent::engine::live
