// One delivery of the render command: what was asked for (DeliveryRequest,
// DeliverySettings), what came of it (Delivery), the option vocabulary shared
// by the command line ("--bits 24") and the deliveries list ("bits": 24), and
// the checks that run before the render (options, combinations, slice) and
// right after it (the grid test).
//
// Everything here runs on the render command's thread; nothing keeps state.
//
// Failure sentences (P is the caller's prefix, "--" or empty):
//   P "bits must be 16, 24, 32f or 64f"            ... one per option (kOptionRows)
//   "this build cannot write " F " files on this system"
//   "tags needs a file" / the tags file reader's messages
//   the combination messages of checkDelivery
//   "the slice " A " to " B " is not inside the render's " N " frames"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/delivery/delivery_formats.h"
#include "engine/delivery/tag_set.h"
#include "engine/foundations/loudness/loudness.h"
#include "engine/graph/graph.h"

namespace zent::engine {

struct DeliverySettings {
  int32_t bits = 3;       // 0 int16, 1 int24, 2 float32, 3 float64
  int32_t dither = 1;     // 0 none, 1 tpdf, 2 shaped
  int32_t rate = 0;       // Hz; 0 = the render's
  int32_t normalize = 0;  // 0 off, 1 lufs, 2 peak
  double target = -14.0;  // LUFS
  double ceiling = -1.0;  // dBTP
  bool gainGiven = false;
  double gain = 0.0;  // dB
  bool renderWas32 = false;
  bool measure = false;
  int32_t format = kWav;
  int32_t kbps = 0;
  int32_t vbr = -1;
  TagSet tags;
  std::string encoderText;
  int64_t encodeTime = 0;
  int32_t fold = 0;      // 0 none, 2 stereo
  int32_t binaural = 0;  // 0 none, 1 binaural, 2 binaural-dry
  int64_t from = -1;     // first frame of the slice; negative: no slice
  int64_t to = -1;       // end of the slice (exclusive); negative: to the end
  bool reportDelivery = false;
};

struct DeliveryRequest {
  std::string bitsText = "64f";
  int32_t grid = 0;  // 0, 16 or 24
  DeliverySettings settings;
  std::string tagsPath;  // the tags file read into settings.tags, as given
};

struct Delivery {
  LoudnessReport before;
  LoudnessReport after;
  bool afterMeasured = false;
  uint64_t overs = 0;
  uint64_t nonFinite = 0;
  double gainDb = 0.0;
  bool limited = false;
  double reductionDb = 0.0;
  double trimDb = 0.0;
  bool over = false;
  int32_t convertedFrom = 0;
  bool targetSet = false;
  double target = 0.0;
  const char* status = "missed";
  int32_t passes = 0;
  double driveDb = 0.0;
  int32_t format = 0;
  std::vector<uint8_t> bytes;
  int64_t frames = 0;
  int32_t rate = 0;
  int32_t channels = 0;  // of the delivered file
  bool codecSet = false;
  int32_t kbps = 0;
  int32_t vbr = -1;
  int64_t delay = 0;
  double truePeak = 0.0;
  double integrated = 0.0;
};

// Every figure back to its start; the bytes' memory released.
void resetDelivery(Delivery& delivery);

// Result of readDeliveryOption.
enum OptionResult : int32_t { kNotAnOption = 0, kOptionTaken = 1, kOptionRefused = 2 };

// Applies one option (key without "--") to the request.
int32_t readDeliveryOption(const std::string& key, const std::string& value, DeliveryRequest& request,
                           const std::string& prefix, std::string& error);

// Whether key names a delivery option; what its value is (the words after
// "must be" or "needs" in its refusal: "16, 24, 32f or 64f").
bool deliveryOptionTakes(const std::string& key, std::string& what);

// An option of the table as the reference lists it: the key (after "--" on
// the command line), the sentence a refused value gets after the prefix,
// and whether it adds the "delivery" object to the result line.
struct DeliveryOptionInfo {
  const char* key;
  const char* refusal;
  bool reports;
};
std::vector<DeliveryOptionInfo> deliveryOptionList();

// The combination checks; false with the first failing one's message.
bool checkDelivery(const DeliveryRequest& request, const std::string& prefix, std::string& error);

// The slice against the render's length.
bool checkSlice(const DeliverySettings& settings, int64_t frames, std::string& error);

// Every sample a whole number of 16- or 24-bit steps (within 1e-6 of a step).
bool isOnGrid(const std::vector<std::vector<double>>& channels, int32_t grid);

// Encoder text, encode time, precision and measure flag, just before a
// delivery runs.
void stampDelivery(DeliverySettings& settings, const Graph& graph, bool measure);

// Non-empty, read whole by strtod, finite. The value is stored either way.
bool parseWholeNumberText(const std::string& text, double& value);

// {"gainDb":..,"limited":..,...,"target":null|{..}}
std::string deliveryReportJson(const Delivery& delivery);

}  // namespace zent::engine
