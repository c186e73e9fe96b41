// The delivery option table and the checks on a request.
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "engine/delivery/lossy.h"
#include "engine/foundations/audio/file_paths.h"
#include "engine/render/delivery.h"
#include "engine/render/render.h"
#include "engine/render/tags_file.h"

namespace zent::engine {
namespace {

// How a row reads its value: one of a few words, or a number in a range.
enum ValueKind { kWords, kNumber, kWhole, kTags, kFormat };

// One option: how its value is checked and where it goes. store gets the word's index or the
// number, with 0 for the one that does not apply; a kTags row has no store, as readDeliveryOption
// handles it in full.
struct OptionRow {
  const char* key;
  ValueKind kind;
  const char* words[3];  // kWords: the accepted texts, in the order of their stored values
  double low, high;      // kNumber, kWhole: inclusive bounds
  bool reports;          // sets reportDelivery
  const char* refusal;   // message after the prefix
  void (*store)(DeliveryRequest&, int32_t word, double number, const std::string& text);
};

// The order of the words is part of the meaning, because their index is what gets stored: "tpdf"
// is 1 in DeliverySettings::dither. The 9e15 bound on from and to lies below 2^53, so every frame
// number in range is exact as a double and fits an int64_t.
const OptionRow kOptionRows[] = {
    {"bits", kWords, {"16", "24", "32f"}, 0, 0, false, "bits must be 16, 24, 32f or 64f",
     [](DeliveryRequest& r, int32_t w, double, const std::string& t) {
       // The index is the sample format code, 0 for "16" up to 3 for "64f"; the text is kept
       // beside it as given.
       r.settings.bits = w;
       r.bitsText = t;
     }},
    {"dither", kWords, {"none", "tpdf", "shaped"}, 0, 0, false, "dither must be tpdf, shaped or none",
     [](DeliveryRequest& r, int32_t w, double, const std::string&) { r.settings.dither = w; }},
    {"grid", kWords, {"16", "24", nullptr}, 0, 0, false, "grid must be 16 or 24",
     [](DeliveryRequest& r, int32_t w, double, const std::string&) { r.grid = w == 0 ? 16 : 24; }},
    {"rate", kWhole, {}, 3000, 768000, true, "rate must be a whole number of hertz from 3000 to 768000",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.rate = static_cast<int32_t>(n); }},
    {"normalize", kWords, {"off", "lufs", "peak"}, 0, 0, true, "normalize must be off, lufs or peak",
     [](DeliveryRequest& r, int32_t w, double, const std::string&) { r.settings.normalize = w; }},
    {"target", kNumber, {}, -70, 0, false, "target must be a loudness from -70 to 0 LUFS",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.target = n; }},
    {"ceiling", kNumber, {}, -24, 0, false, "ceiling must be a true peak from -24 to 0 dBTP",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.ceiling = n; }},
    {"gain", kNumber, {}, -200, 200, true, "gain must be a gain from -200 to 200 dB",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) {
       r.settings.gain = n;
       // Tells a given gain of 0 dB from no gain at all.
       r.settings.gainGiven = true;
     }},
    {"format", kFormat, {}, 0, 0, false, "format must be one of wav, bwf, aiff, flac, mp3 or aac",
     [](DeliveryRequest& r, int32_t w, double, const std::string&) { r.settings.format = w; }},
    {"kbps", kWhole, {}, 32, 320, false, "kbps must be a whole number of kb/s from 32 to 320",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.kbps = static_cast<int32_t>(n); }},
    {"vbr", kWhole, {}, 0, 9, false, "vbr must be a VBR quality from 0 to 9",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.vbr = static_cast<int32_t>(n); }},
    {"fold", kWords, {"stereo", "binaural", "binaural-dry"}, 0, 0, true,
     "fold must be stereo, binaural or binaural-dry",
     [](DeliveryRequest& r, int32_t w, double, const std::string&) {
       // One option fills two fields: "stereo" sets fold to 2, while "binaural" and "binaural-dry"
       // store their index, 1 or 2, in binaural.
       if (w == 0)
         r.settings.fold = 2;
       else
         r.settings.binaural = w;
     }},
    {"tags", kTags, {}, 0, 0, false, "tags needs a file", nullptr},
    {"from", kWhole, {}, 0, 9e15, true, "from must be a whole number of the render's frames, 0 or more",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.from = static_cast<int64_t>(n); }},
    {"to", kWhole, {}, 0, 9e15, true, "to must be a whole number of the render's frames, 0 or more",
     [](DeliveryRequest& r, int32_t, double n, const std::string&) { r.settings.to = static_cast<int64_t>(n); }},
};

// The word's stored value, or -1. "bits" has a fourth word, "64f" (3).
int32_t wordIndex(const OptionRow& row, const std::string& value) {
  // Rows with fewer than three words leave null pointers, which must be skipped before comparing.
  for (int32_t i = 0; i < 3; ++i)
    if (row.words[i] && value == row.words[i]) return i;
  if (std::string(row.key) == "bits" && value == "64f") return 3;
  return -1;
}

bool refuse(std::string& error, const std::string& message) {
  error = message;
  return false;
}

}  // namespace

// Despite the name, fractions pass: "1.5" gives 1.5, and the kWhole rows test for whole numbers
// themselves.
bool parseWholeNumberText(const std::string& text, double& value) {
  value = 0.0;
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "24x" and "24 " fail because end falls
  // short. "inf" and "nan" are read whole, which is why isfinite is needed.
  return end == text.c_str() + text.size() && std::isfinite(value);
}

std::vector<DeliveryOptionInfo> deliveryOptionList() {
  std::vector<DeliveryOptionInfo> list;
  for (const OptionRow& row : kOptionRows) list.push_back({row.key, row.refusal, row.reports});
  return list;
}

bool deliveryOptionTakes(const std::string& key, std::string& what) {
  for (const OptionRow& row : kOptionRows) {
    if (key != row.key) continue;
    // Every refusal reads "<key> must be <what>" or "<key> needs <what>".
    const std::string refusal = row.refusal;
    // The text after the verb is the answer: "vbr must be a VBR quality from 0 to 9" gives "a VBR
    // quality from 0 to 9", and "tags needs a file" gives "a file". A new row's refusal must
    // contain one of the two.
    for (const char* verb : {" must be ", " needs "}) {
      const size_t at = refusal.find(verb);
      if (at != std::string::npos) {
        what = refusal.substr(at + std::string(verb).size());
        return true;
      }
    }
  }
  return false;
}

// Finds the key's row, checks the value by the row's kind and stores it only once it has passed,
// so a refused word or number leaves the request as it was. Combinations with other options are
// left to checkDelivery.
int32_t readDeliveryOption(const std::string& key, const std::string& value, DeliveryRequest& request,
                           const std::string& prefix, std::string& error) {
  for (const OptionRow& row : kOptionRows) {
    if (key != row.key) continue;
    int32_t word = 0;
    double number = 0.0;
    bool taken = false;
    switch (row.kind) {
      case kWords:
        word = wordIndex(row, value);
        taken = word >= 0;
        break;
      case kNumber:
        taken = parseWholeNumberText(value, number) && number >= row.low && number <= row.high;
        break;
      case kWhole:
        // Comparing with floor refuses "44100.5" but accepts "44100" and "4.41e4".
        taken = parseWholeNumberText(value, number) && number == std::floor(number) && number >= row.low &&
                number <= row.high;
        break;
      case kFormat: {
        // An unknown format name leaves taken false and gets the row's refusal, which lists the
        // names. A known format that cannot be written here gets its own message below.
        if (!formatIndex(value, word)) break;
        bool writable = false;
        for (const std::string& name : writableFormats()) writable = writable || name == value;
        if (!writable) {
          error = "this build cannot write " + value + " files on this system";
          return kOptionRefused;
        }
        taken = true;
        break;
      }
      case kTags:
        if (!isUsablePath(value)) {
          error = prefix + row.refusal;
          return kOptionRefused;
        }
        if (!readTags(value, request.settings.tags, error)) return kOptionRefused;
        request.tagsPath = value;
        // Returns here because the tags row's store is null and must not be called.
        return kOptionTaken;
    }
    if (!taken) {
      error = prefix + row.refusal;
      return kOptionRefused;
    }
    row.store(request, word, number, value);
    // Set once and not cleared here, so a single reporting option is enough, whatever follows it.
    if (row.reports) request.settings.reportDelivery = true;
    return kOptionTaken;
  }
  // An unknown key leaves error untouched; the caller decides what to say about it.
  return kNotAnOption;
}

// Looks at the finished request, so the options may come in any order. It must run after the last
// one has been read.
bool checkDelivery(const DeliveryRequest& request, const std::string& prefix, std::string& error) {
  const DeliverySettings& s = request.settings;
  const std::string& P = prefix;
  // bits is 3 (64-bit float) by default, so asking for FLAC without giving bits is refused too.
  if (s.format == kFlac && s.bits >= 2)
    return refuse(error, "FLAC holds 16 or 24-bit integers: give " + P + "bits 16 or 24 with " + P + "format flac");
  // Unset is 0 for kbps but -1 for vbr, since 0 is a real VBR quality; hence the different
  // comparisons.
  if (isPcmFormat(s.format) && (s.kbps > 0 || s.vbr >= 0))
    return refuse(error, P + "kbps and " + P + "vbr are for MP3 and AAC files");
  if (s.format == kAac && s.vbr >= 0)
    return refuse(error, P + "vbr is for MP3 files: give an AAC file its " + P + "kbps");
  if (s.format == kMp3 && s.vbr >= 0 && s.kbps > 0)
    return refuse(error, "give an MP3 file " + P + "kbps or " + P + "vbr, not both");
  if (s.format == kMp3 && s.kbps > 0 && !mp3BitRateAllowed(s.kbps))
    return refuse(error, "MP3 is written at 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kb/s");
  // The option itself accepts 32 to 320, so this catches 32 to 63; 0 means no rate was given and
  // passes.
  if (s.format == kAac && s.kbps >= 1 && s.kbps <= 63) return refuse(error, "AAC is written at 64 to 320 kb/s");
  if (s.rate > 0 && !lossyRateAllowed(s.format, s.rate))
    return refuse(error, std::string(lossyLabel(s.format)) + " is written at " + lossyRateText(s.format) + ": give " +
                             P + "rate one of those");
  if (s.to >= 0 && s.from < 0)
    return refuse(error, "a slice starts somewhere: give " + P + "from with " + P + "to");
  // The end is exclusive, so from 100 to 100 would hold no frames and is refused.
  if (s.from >= 0 && s.to >= 0 && s.to <= s.from)
    return refuse(error, "a slice ends after it starts: give " + P + "to past " + P + "from");
  return true;
}

bool checkSlice(const DeliverySettings& s, int64_t frames, std::string& error) {
  // An open end of -1 passes the second comparison by itself. With 1000 frames, 0 to 1000 passes,
  // while a start at 1000 fails, as no frame is left.
  if (s.from < 0 || (s.from < frames && s.to <= frames)) return true;
  return refuse(error, "the slice " + std::to_string(s.from) + " to " +
                           (s.to < 0 ? std::string("the end") : std::to_string(s.to)) +
                           " is not inside the render's " + std::to_string(frames) + " frames");
}

bool isOnGrid(const std::vector<std::vector<double>>& channels, int32_t grid) {
  // Steps per unit of amplitude, 2^23 or 2^15; a grid other than 24 is tested as 16-bit.
  const double scale = grid == 24 ? 8388608.0 : 32768.0;
  for (const std::vector<double>& channel : channels)
    for (double x : channel) {
      const double steps = x * scale;
      // Written as a negated <= so that NaN fails, and so do infinities, whose difference is NaN.
      // On the 16-bit grid 0.5 is step 16384 and passes; 0.00001 is 0.33 of a step and fails.
      if (!(std::fabs(steps - std::rint(steps)) <= 1e-6)) return false;
    }
  return true;
}

void stampDelivery(DeliverySettings& settings, const Graph& graph, bool measure) {
  settings.encoderText = "Rero Rodadu 1.0.1";
  // The clock is read at this call, so each stamped delivery carries its own time.
  settings.encodeTime = static_cast<int64_t>(std::time(nullptr));
  settings.renderWas32 = graph.precision == 32;
  settings.measure = measure;
}

void resetDelivery(Delivery& delivery) {
  Delivery fresh;
  // Moving from a new object replaces the byte buffer with an empty one; clearing the vector would
  // keep its memory.
  delivery = std::move(fresh);
}

}  // namespace zent::engine
