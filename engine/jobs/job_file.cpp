// The job file and the arrays cut from the blob.
#include <cmath>
#include <cstring>

#include "engine/foundations/audio/file_paths.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

namespace {

// These limits also stand as plain digits in parseJob's error sentences, so a change to one needs
// the same change in its sentence.
constexpr double kMinRate = 3000;
constexpr double kMaxRate = 768000;
constexpr size_t kMaxInputs = 64;
constexpr size_t kMaxArrays = 64;
// Counted in bytes of the parsed name, not in characters.
constexpr size_t kMaxArrayName = 64;
// Up to here a double holds each whole number exactly, so the casts to uint64_t in readArray lose
// nothing.
constexpr double kMaxWhole = 9007199254740992.0;  // 2^53

// `code` becomes JobArray::type, which the copy in readArray and the accessors arrayLength and
// arrayValue switch on; `size` is the element's width in the blob, in bytes.
struct ElementType {
  const char* name;
  int32_t code;
  uint64_t size;
};

constexpr ElementType kElementTypes[] = {{"f32", 0, 4}, {"f64", 1, 8}, {"i32", 2, 4}, {"u8", 3, 1}};

// Takes the null that jsonMember gives for an absent member, so callers need no check of their
// own. 12 passes; 12.5, -1 and NaN do not.
bool wholeCount(const JsonValue* v) {
  return v && v->kind == JsonValue::Number && std::isfinite(v->number) && v->number >= 0 &&
         v->number <= kMaxWhole && v->number == std::floor(v->number);
}

template <typename T>
void copyElements(const uint8_t* from, uint64_t length, std::vector<T>& to) {
  // Asked before the resize: a refusal throws std::bad_alloc, which runGuarded turns into the
  // memory sentence.
  requireRoom(static_cast<double>(length) * sizeof(T));
  to.resize(length);
  // Copied as bytes, so the blob's own address need not be aligned for T. An empty vector's data()
  // may be null, which memcpy must not be given even for zero bytes.
  if (length > 0) std::memcpy(to.data(), from, length * sizeof(T));
}

// Cuts one named array out of the blob. The bounds checks come before any pointer into the blob is
// formed, and the job changes only at the final emplace.
bool readArray(const JsonMember& member, std::span<const uint8_t> blob, Job& job, std::string& error) {
  const std::string m = "the job's array " + jsonQuote(member.name);
  if (member.name.empty() || member.name.size() > kMaxArrayName || member.value.kind != JsonValue::Object) {
    error = m + " is not named and described";
    return false;
  }
  const JsonValue* type = jsonMember(member.value, "type");
  const ElementType* element = nullptr;
  if (type && type->kind == JsonValue::String) {
    for (const ElementType& t : kElementTypes) {
      if (type->text == t.name) element = &t;
    }
  }
  if (!element) {
    error = m + " is not of type f32, f64, i32 or u8";
    return false;
  }
  const JsonValue* offsetValue = jsonMember(member.value, "offset");
  const JsonValue* lengthValue = jsonMember(member.value, "length");
  if (!wholeCount(offsetValue) || !wholeCount(lengthValue)) {
    error = m + " has no whole offset and length";
    return false;
  }
  const uint64_t offset = static_cast<uint64_t>(offsetValue->number);
  const uint64_t length = static_cast<uint64_t>(lengthValue->number);
  // The offset counts bytes while the length counts elements: an f64 array at offset 12 is
  // refused, since 12 % 8 is 4.
  if (offset % element->size != 0) {
    error = m + " starts at an offset that is not a multiple of its element's size";
    return false;
  }
  // The first test keeps the subtraction from wrapping, and dividing the rest avoids a product of
  // length and size that could overflow. With a 20-byte blob and f32 at offset 8, (20 - 8) / 4
  // leaves 3 elements, so a length of 4 fails. An offset equal to the blob's size passes with
  // length 0.
  if (offset > blob.size() || length > (blob.size() - offset) / element->size) {
    error = m + " runs past the end of the blob";
    return false;
  }
  JobArray array;
  array.type = element->code;
  const uint8_t* from = blob.data() + offset;
  switch (element->code) {
    case 0: copyElements(from, length, array.f32); break;
    case 1: copyElements(from, length, array.f64); break;
    case 2: copyElements(from, length, array.i32); break;
    default: copyElements(from, length, array.u8); break;
  }
  // emplace keeps the entry already there and reports false, which is how a repeated name is
  // noticed.
  if (!job.arrays.emplace(member.name, std::move(array)).second) {
    error = m + " is named twice";
    return false;
  }
  return true;
}

}  // namespace

// Fills the job as it goes, so after a failure it may hold some members already; the first failing
// check decides the message. Arrays are copied out, which lets the caller free the blob
// afterwards.
bool parseJob(const std::string& text, std::span<const uint8_t> blob, Job& job,
              std::vector<std::string>& inputPaths, std::string& error) {
  JsonValue root;
  if (!parseJson(text.data(), text.size(), root, error)) return false;
  if (root.kind != JsonValue::Object) {
    error = "the job is not an object";
    return false;
  }
  const JsonValue* kind = jsonMember(root, "kind");
  if (!kind || kind->kind != JsonValue::String || kind->text.empty()) {
    error = "the job names no kind";
    return false;
  }
  job.kind = kind->text;
  const JsonValue* rate = jsonMember(root, "rate");
  // Written as a negated range so that NaN, which fails each comparison, is refused too.
  if (!rate || rate->kind != JsonValue::Number || !(rate->number >= kMinRate && rate->number <= kMaxRate) ||
      rate->number != std::floor(rate->number)) {
    error = "the job's rate is not a whole number from 3000 to 768000";
    return false;
  }
  job.rate = static_cast<int32_t>(rate->number);

  inputPaths.clear();
  if (const JsonValue* inputs = jsonMember(root, "inputs")) {
    if (inputs->kind != JsonValue::Array || inputs->items.size() > kMaxInputs) {
      error = "the job's inputs are not a list of at most 64 files";
      return false;
    }
    for (const JsonValue& item : inputs->items) {
      if (item.kind != JsonValue::String || !isUsablePath(item.text)) {
        error = "an input of the job is not a file's path";
        return false;
      }
      inputPaths.push_back(item.text);
    }
  }

  // Set even when the file has no params, so that the handlers' accessors look members up in an
  // empty object and get their fallbacks.
  job.params = JsonValue();
  job.params.kind = JsonValue::Object;
  if (const JsonValue* params = jsonMember(root, "params")) {
    if (params->kind != JsonValue::Object) {
      error = "the job's params are not an object";
      return false;
    }
    job.params = *params;
  }

  // Cleared first, so that "is named twice" can only mean two members of this job file.
  job.arrays.clear();
  if (const JsonValue* arrays = jsonMember(root, "arrays")) {
    if (arrays->kind != JsonValue::Object || arrays->members.size() > kMaxArrays) {
      error = "the job's arrays are not an object of at most 64 arrays";
      return false;
    }
    for (const JsonMember& member : arrays->members) {
      if (!readArray(member, blob, job, error)) return false;
    }
  }
  return true;
}

}  // namespace zent::engine::jobs
