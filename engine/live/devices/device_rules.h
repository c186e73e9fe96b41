// The device layer's small rules, kept in one place: sample formats and
// their conversion to and from 32-bit float, standard rates, rate ranges and
// lists, block sizes, connection kinds, and the classification of platform
// error codes into a DeviceErrorKind (device.h). The backends pick what
// they need; the rules of other platforms' backends complete the set.
//
// Pure functions over constant tables; any thread may call them. The
// conversions neither allocate nor lock, so a device thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

// ---- Sample formats ----

enum SampleFormat : int32_t {
  kFloat32 = 0,
  kInt32 = 1,
  kInt24High = 2,  // 24-bit value in the high 3 bytes of a 32-bit word
  kInt24Low = 3,   // 24-bit value in the low 3 bytes, sign-extended
  kInt24 = 4,      // packed 3 bytes, little-endian
  kInt16 = 5,
};

// "float32", "int32", "int24 in 32 (high)", "int24 in 32 (low)", "int24",
// "int16"; "?" (24 bits, 4 bytes) for any other value.
const char* sampleFormatName(int format);
int sampleFormatBits(int format);
int sampleFormatBytes(int format);

// The formats a backend tries when it may choose, in order (int24Low is
// never probed).
const std::vector<int>& probeFormats();

// Writes `count` samples of the format from float samples: rounded to the
// nearest integer (ties to even), NaN as 0, clamped to the format's range.
// Formats outside 0 to 5 write nothing.
void convertFromFloat(int format, const float* source, void* destination, size_t count);
// The reverse: integer formats scaled by 2^-(bits - 1).
void convertToFloat(int format, const void* source, float* destination, size_t count);

// The first probe format the predicate accepts; false when none.
bool firstAcceptedFormat(const std::function<bool(int)>& accepts, int& format);

// ---- Rates ----

// 8000, 11025, ... 384000 Hz: the 13 standard rates, ascending.
const std::vector<int32_t>& standardRates();

struct RateRange {
  double min = 0.0;
  double max = 0.0;
};

// Every standard rate r with min - 0.5 <= r <= max + 0.5 for some range.
std::vector<int32_t> standardRatesIn(const std::vector<RateRange>& ranges);
bool rangeContaining(int rate, const std::vector<RateRange>& ranges);
// "44100, 48000 or 96000 Hz"; "no standard rate" for an empty list.
std::string rateListText(const std::vector<int32_t>& rates);
// rateBefore when the device still runs at the session's rate, rateBefore
// is positive and differs from it; else 0 (nothing to put back).
int rateToPutBack(int current, int sessionRate, int rateBefore);

// ---- Blocks and streams ----

// The powers of two from 16 to 8192 inside [min, max], with min put in
// front when the list would be empty or would not start with it; empty
// when min < 1 or max < min.
std::vector<int32_t> blockSizesIn(int min, int max);
// The block to ask a device for, on the grid min + k * step inside
// [min, max]; the request unchanged when min < 1 or max < min.
int fitBlock(int request, int min, int max, int step);
// The stream that holds a device channel, counting channels stream by
// stream; -1 for a negative channel or one beyond the last stream.
int streamOfChannel(const std::vector<int>& channelCounts, int channel);

// ---- Connection kinds ----

// The text of a Core Audio transport code ('usb ' -> "usb"); empty for a
// code not in the table.
std::string transportName(uint32_t code);
// Windows: from the device instance id and the form factor.
std::string windowsTransport(const std::string& instanceId, int formFactor);
// Linux: "bluetooth" or "display" from words in the device name, else empty.
std::string linuxTransport(const std::string& deviceName);
// True for "bluetooth", "airplay" and "wireless".
bool isWirelessTransport(const std::string& transport);

// ---- Error classification ----

int hresultErrorKind(uint32_t code);
std::string hresultMessage(uint32_t code);
// A negative error number as ALSA returns it: -ENOENT, -ENXIO, -ENODEV and
// -EHOSTDOWN (a sound server that is not running) are a missing device.
int errnoErrorKind(int result);
// 0 when status is 0; 1 (missing) when found >= 1 and found != expected;
// else 5 (format).
int openErrorKind(int status, int found, int expected);
// -1 when maximum > 0 and request > maximum; else max(request, minimum).
int channelRequest(int request, int minimum, int maximum);

// ---- Other platforms' numbers and texts ----

// Frames to 100-nanosecond units and back, rounded half up.
int64_t framesToReferenceTime(int64_t frames, int rate);
int64_t referenceTimeToFrames(int64_t time, int rate);
// "a/b", the sound server's quantum-over-rate notation.
std::string latencyText(int a, int b);
// "{ node.force-rate = <rate> }".
std::string forceRateText(int rate);

// The facts a Windows shared-mode endpoint offers for its listing.
struct WindowsEndpointFacts {
  int32_t mixRate = 0;
  int64_t defaultPeriod = 0;  // 100-ns units
  int64_t minimumPeriod = 0;  // 100-ns units
  bool hasSharedPeriods = false;  // the newer audio client interface is present
  int32_t sharedDefault = 0;      // frames
  int32_t sharedMinimum = 0;
  int32_t sharedMaximum = 0;
  std::function<bool(int rate, int format)> opensExclusive;
};

// Fills currentRate, rates, modes, formats, sharedPeriod, minBlock,
// maxBlock, blocks and note of a listed Windows endpoint.
void describeWindowsEndpoint(const WindowsEndpointFacts& facts, DeviceInfo& info);

}  // namespace zent::engine::live
