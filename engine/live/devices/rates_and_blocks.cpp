/*
 * Stateless arithmetic that matches sample rates, block sizes and channel numbers to what a device
 * offers. Ranges that make no sense, such as a minimum below 1 or above the maximum, yield an
 * empty list or the unchanged request.
 */
#include <algorithm>

#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {

const std::vector<int32_t>& standardRates() {
  static const std::vector<int32_t> rates = {8000,  11025, 16000,  22050,  32000,  44100, 48000,
                                             88200, 96000, 176400, 192000, 352800, 384000};
  return rates;
}

bool rangeContaining(int rate, const std::vector<RateRange>& ranges) {
  for (const RateRange& range : ranges) {
    // Half a hertz of slack at both ends lets a device that reports 44099.6 still match 44100.
    if (range.min - 0.5 <= rate && rate <= range.max + 0.5) return true;
  }
  return false;
}

std::vector<int32_t> standardRatesIn(const std::vector<RateRange>& ranges) {
  std::vector<int32_t> rates;
  for (const int32_t rate : standardRates()) {
    if (rangeContaining(rate, ranges)) rates.push_back(rate);
  }
  return rates;
}

std::string rateListText(const std::vector<int32_t>& rates) {
  if (rates.empty()) return "no standard rate";
  std::string text;
  for (size_t i = 0; i < rates.size(); ++i) {
    // Three rates read "44100, 48000 or 96000 Hz".
    if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
    text += std::to_string(rates[i]);
  }
  return text + " Hz";
}

int rateToPutBack(int current, int sessionRate, int rateBefore) {
  // 0 means leave the rate alone, which includes the case where the device has since moved off the
  // session's rate.
  return current == sessionRate && rateBefore > 0 && rateBefore != sessionRate ? rateBefore : 0;
}

std::vector<int32_t> blockSizesIn(int min, int max) {
  std::vector<int32_t> sizes;
  if (min < 1 || max < min) return sizes;
  for (int32_t size = 16; size <= 8192; size *= 2) {
    if (size >= min && size <= max) sizes.push_back(size);
  }
  // The minimum is offered even if it is no power of two: 100 to 600 gives 100, 128, 256, 512.
  if (sizes.empty() || sizes.front() != min) sizes.insert(sizes.begin(), min);
  return sizes;
}

int fitBlock(int request, int min, int max, int step) {
  if (min < 1 || max < min) return request;
  const int64_t s = std::max(step, 1);
  if (request <= min) return min;
  const int64_t above = static_cast<int64_t>(request) - min;
  // Steps count from min, not from 0: with min 128 and step 64, a request of 500 becomes 512. If
  // max is 500, the last step that fits is used, 448. The 64-bit sums cannot overflow.
  const int64_t up = min + (above + s - 1) / s * s;
  if (up > max) return static_cast<int>(max - (static_cast<int64_t>(max) - min) % s);
  return static_cast<int>(up);
}

int streamOfChannel(const std::vector<int>& channelCounts, int channel) {
  if (channel < 0) return -1;
  for (size_t stream = 0; stream < channelCounts.size(); ++stream) {
    const int held = std::max(channelCounts[stream], 0);
    if (channel < held) return static_cast<int>(stream);
    // The channel becomes relative to the next stream: with counts 2 and 4, channel 3 becomes 1
    // and lies in stream 1.
    channel -= held;
  }
  return -1;
}

}  // namespace zent::engine::live
