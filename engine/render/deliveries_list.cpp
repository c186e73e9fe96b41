/*
 * Turns a JSON list into delivery requests and their output paths, kept in step by index.
 * readDeliveriesList loads the file, checks the list's size and passes each entry to readEntry,
 * which turns option values into text for readDeliveryOption and then has checkDelivery judge the
 * whole entry. Messages travel up through the error strings and gain the entry's number, counted
 * from 1. Entries accepted before a fault stay in the caller's lists.
 */
#include "engine/render/deliveries_list.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "engine/render/input_file.h"
#include "engine/render/output_paths.h"
#include "shared/json/json.h"

namespace zent::engine {
namespace {

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// One entry's members; false with the message after the entry prefix.
bool readEntry(const JsonValue& item, DeliveryRequest& request, std::string& out, std::string& error) {
  if (item.kind != JsonValue::Object) return fail(error, "it is not an object");
  for (const JsonMember& m : item.members) {
    if (m.name == "out") {
      if (m.value.kind != JsonValue::String || !isUsablePath(m.value.text))
        return fail(error, "out must be a file's path");
      out = m.value.text;
      continue;
    }
    std::string text;
    if (m.value.kind == JsonValue::Number && std::fabs(m.value.number) <= DBL_MAX) {
      char digits[64];
      // Seventeen digits bring back the same double, and whole numbers stay plain: 24 becomes
      // "24", which matches the option word just as the text "24" does.
      std::snprintf(digits, sizeof digits, "%.17g", m.value.number);
      text = digits;
    } else if (m.value.kind == JsonValue::String) {
      text = m.value.text;
    } else {
      return fail(error, m.name + " must be text or a number");
    }
    std::string reason;
    const int32_t taken = readDeliveryOption(m.name, text, request, "", reason);
    if (taken == kNotAnOption) return fail(error, "unknown option " + m.name);
    if (taken == kOptionRefused) return fail(error, reason);
  }
  // Catches an entry without an out member.
  if (out.empty()) return fail(error, "out must be a file's path");
  return checkDelivery(request, "", error);
}

}  // namespace

bool readDeliveriesList(const std::string& path, std::vector<DeliveryRequest>& requests,
                        std::vector<std::string>& outPaths, std::string& error) {
  JsonValue root;
  std::string reason;
  if (!readJsonFile(path, root, error)) return false;
  const JsonValue* list = jsonMember(root, "deliveries");
  if (!list || list->kind != JsonValue::Array || list->items.empty() || list->items.size() > kMostDeliveries)
    return fail(error, path + ": \"deliveries\" must be a list of 1 to " + std::to_string(kMostDeliveries) +
                           " deliveries");
  for (size_t i = 0; i < list->items.size(); ++i) {
    // The duplicate message also counts from 1 by position in outPaths, so both lists must come in
    // empty.
    const std::string number = std::to_string(i + 1);
    DeliveryRequest request;
    std::string out;
    if (!readEntry(list->items[i], request, out, reason)) return fail(error, "delivery " + number + ": " + reason);
    // Spellings of one file ("a.wav", "./a.wav", a link) count as the same file.
    for (size_t j = 0; j < outPaths.size(); ++j)
      if (outPaths[j] == out || sameFile(outPaths[j], out))
        return fail(error, "deliveries " + std::to_string(j + 1) + " and " + number + " write the same file");
    requests.push_back(std::move(request));
    outPaths.push_back(std::move(out));
  }
  return true;
}

}  // namespace zent::engine
