// The delivery object of the result lines.
#include <cstdio>

#include "engine/render/delivery.h"
#include "shared/json/json_write.h"

namespace zent::engine {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The bools and integers are written as they are; only the status text goes through jsonQuote, so
// its quotes cannot end the string early.
std::string deliveryReportJson(const Delivery& d) {
  std::string out = "{\"gainDb\":" + jsonNumber(d.gainDb) + ",\"limited\":" + boolText(d.limited) +
                    ",\"reductionDb\":" + jsonNumber(d.reductionDb) + ",\"trimDb\":" + jsonNumber(d.trimDb) +
                    ",\"over\":" + boolText(d.over) + ",\"convertedFrom\":" + std::to_string(d.convertedFrom) +
                    ",\"target\":";
  // Both returns finish the object left open after "target": here null and one brace, below a
  // nested object and two.
  if (!d.targetSet) return out + "null}";
  return out + "{\"lufs\":" + jsonNumber(d.target) + ",\"status\":" + jsonQuote(d.status) +
         ",\"passes\":" + std::to_string(d.passes) + ",\"driveDb\":" + jsonNumber(d.driveDb) + "}}";
}

}  // namespace zent::engine
