/*
 * Translates what the platforms report about audio devices into the engine's own transport words,
 * error kinds and DeviceInfo fields. Most of it is constant tables, string matching and small
 * arithmetic, with no state kept between calls. Codes and names that match nothing give an empty
 * transport or kErrorOther, so callers need no separate "unknown" path. describeWindowsEndpoint
 * does the largest share: it tries rate and format pairs through a callback in the facts it is
 * given, then derives the periods and block limits from the same facts.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {

namespace {

// Puts the first character in the top byte, so "usb " becomes 0x75736220. The parameter takes
// exactly four characters and the terminating zero; a three-letter literal does not compile, hence
// the trailing spaces in the table.
constexpr uint32_t fourCc(const char (&c)[5]) {
  return static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 | static_cast<uint32_t>(c[2]) << 8 |
         static_cast<uint32_t>(c[3]);
}

struct TransportRow {
  uint32_t code;
  const char* text;
};

constexpr TransportRow kTransports[] = {
    {fourCc("bltn"), "builtin"}, {fourCc("usb "), "usb"},     {fourCc("thun"), "thunderbolt"},
    {fourCc("1394"), "firewire"}, {fourCc("pci "), "pci"},    {fourCc("blue"), "bluetooth"},
    {fourCc("blea"), "bluetooth"}, {fourCc("airp"), "airplay"}, {fourCc("hdmi"), "display"},
    {fourCc("dprt"), "display"}, {fourCc("eavb"), "network"}, {fourCc("virt"), "virtual"},
    {fourCc("grup"), "aggregate"}, {fourCc("ccwd"), "usb"},   {fourCc("ccwl"), "wireless"},
    {fourCc("cont"), "wireless"},
};

struct HresultRow {
  uint32_t code;
  int kind;
  const char* message;  // null: the generic "error 0x..." text
};

constexpr HresultRow kHresults[] = {
    {0x80070005, kErrorPermission, "Windows' privacy settings do not let apps use the microphone"},
    {0x8007000E, kErrorOther, "out of memory"},
    {0x88890004, kErrorMissing, "it was unplugged or disabled"},
    {0x88890008, kErrorFormat, "it takes no such format"},
    {0x8889000A, kErrorBusy, "another program is using it in exclusive mode"},
    {0x8889000E, kErrorExclusive, "Windows' sound settings do not allow exclusive mode for it"},
    {0x8889000F, kErrorOther, "the endpoint could not be created"},
    {0x88890016, kErrorBuffer, "it refused the buffer size"},
    {0x88890019, kErrorBuffer, nullptr},
    {0x88890020, kErrorBuffer, nullptr},
};

// Returns null for a code that is not in the table; both callers check for it.
const HresultRow* hresultRow(uint32_t code) {
  for (const HresultRow& row : kHresults) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

std::string lowered(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Searching backwards from position 0 can match only at the start, so a mismatch does not scan the
// rest. The prefix must already be lower case.
bool startsWith(const std::string& lowerText, const char* prefix) { return lowerText.rfind(prefix, 0) == 0; }

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string transportName(uint32_t code) {
  for (const TransportRow& row : kTransports) {
    if (row.code == code) return row.text;
  }
  return {};
}

std::string windowsTransport(const std::string& instanceId, int formFactor) {
  const std::string id = lowered(instanceId);
  // The order decides when several rules fit. A "bth" id is bluetooth whatever its form factor,
  // and the form factor outranks the remaining prefixes: an "hdaudio\" id with form factor 9 is
  // "display", not "builtin".
  if (startsWith(id, "bth")) return "bluetooth";
  if (formFactor == 0) return "network";
  if (formFactor == 9) return "display";
  if (startsWith(id, "usb\\")) return "usb";
  if (startsWith(id, "hdaudio\\") || startsWith(id, "intelaudio\\") || startsWith(id, "acpi\\")) return "builtin";
  if (startsWith(id, "pci\\")) return "pci";
  if (startsWith(id, "root\\") || startsWith(id, "swd\\")) return "virtual";
  return {};
}

std::string linuxTransport(const std::string& deviceName) {
  const std::string name = lowered(deviceName);
  // These words may stand anywhere in the name, in any case. Bluetooth is tried first, so it wins
  // over a display word in the same name.
  if (containsAny(name, {"bluez", "bluealsa", "bluetooth"})) return "bluetooth";
  if (containsAny(name, {"hdmi", "displayport"})) return "display";
  return {};
}

bool isWirelessTransport(const std::string& transport) {
  return transport == "bluetooth" || transport == "airplay" || transport == "wireless";
}

int hresultErrorKind(uint32_t code) {
  const HresultRow* row = hresultRow(code);
  return row ? row->kind : kErrorOther;
}

std::string hresultMessage(uint32_t code) {
  const HresultRow* row = hresultRow(code);
  // A row can have a kind but no message: 0x88890019 is kErrorBuffer in hresultErrorKind, yet
  // reads "error 0x88890019" here.
  if (row && row->message) return row->message;
  char text[32];
  std::snprintf(text, sizeof text, "error 0x%08lx", static_cast<unsigned long>(code));
  return text;
}

int errnoErrorKind(int result) {
  // Expects a negated errno value, as ALSA returns it: -EBUSY gives kErrorBusy, while a positive
  // EBUSY would fall through to kErrorOther.
  switch (-result) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case EHOSTDOWN:  // a sound server's plug-in (PipeWire's) that finds no server
      return kErrorMissing;
    case EBUSY:
    case EAGAIN:
      return kErrorBusy;
    case EPERM:
    case EACCES:
      return kErrorPermission;
    default:
      return kErrorOther;
  }
}

int openErrorKind(int status, int found, int expected) {
  if (status == 0) return kErrorNone;
  // A found value below 1 tells nothing, so it counts as a format error. With expected 3, found 5
  // gives kErrorMissing, but found 3 or 0 gives kErrorFormat.
  return found >= 1 && found != expected ? kErrorMissing : kErrorFormat;
}

int channelRequest(int request, int minimum, int maximum) {
  // A maximum of 0 or less means no upper limit. With minimum 2 and maximum 8, a request of 1 is
  // raised to 2 and a request of 10 gives -1.
  if (maximum > 0 && request > maximum) return -1;
  return std::max(request, minimum);
}

int64_t framesToReferenceTime(int64_t frames, int rate) {
  if (rate <= 0) return 0;
  // Reference time counts units of 100 ns, ten million to the second: 480 frames at 48000 Hz are
  // 100000 units. Adding 0.5 before the cast rounds non-negative values to the nearest unit.
  return static_cast<int64_t>(static_cast<double>(frames) * (1e7 / rate) + 0.5);
}

int64_t referenceTimeToFrames(int64_t time, int rate) {
  // The inverse, rounded the same way: 100000 units at 48000 Hz are 480 frames again.
  return static_cast<int64_t>(static_cast<double>(rate) * static_cast<double>(time) / 1e7 + 0.5);
}

std::string latencyText(int a, int b) { return std::to_string(a) + "/" + std::to_string(b); }

std::string forceRateText(int rate) { return "{ node.force-rate = " + std::to_string(rate) + " }"; }

void describeWindowsEndpoint(const WindowsEndpointFacts& facts, DeviceInfo& info) {
  info.currentRate = facts.mixRate;
  info.rates.clear();
  info.modes.clear();
  info.formats.clear();
  const std::vector<int>& probes = probeFormats();
  // Gathered over all rates: a format counts as accepted once one rate takes it, so a listed rate
  // and a listed format need not work together.
  std::vector<bool> accepted(probes.size(), false);
  bool exclusive = false;
  for (const int32_t rate : standardRates()) {
    bool any = false;
    for (size_t f = 0; f < probes.size(); ++f) {
      // Without a callback no pair is accepted, and the endpoint is described as shared mode only.
      if (facts.opensExclusive && facts.opensExclusive(rate, probes[f])) {
        accepted[f] = true;
        any = true;
      }
    }
    exclusive = exclusive || any;
    // The mix rate is listed even if exclusive mode refuses it, because shared mode runs at it. A
    // mix rate outside standardRates() is not added.
    if (any || rate == facts.mixRate) info.rates.push_back(rate);
  }
  if (exclusive) info.modes.push_back("exclusive");
  info.modes.push_back("shared");
  for (size_t f = 0; f < probes.size(); ++f) {
    if (accepted[f]) info.formats.push_back(sampleFormatName(probes[f]));
  }
  const double r = facts.mixRate > 0 ? facts.mixRate : 48000.0;
  // A default period of 100000 units at 48000 Hz comes to 480 frames. The same period then stands
  // in for a shared minimum or maximum that is not given.
  const int32_t period = facts.hasSharedPeriods && facts.sharedDefault > 0
                             ? facts.sharedDefault
                             : static_cast<int32_t>(std::lround(r * static_cast<double>(facts.defaultPeriod) / 1e7));
  info.sharedPeriod = period;
  int32_t maxBlock = facts.hasSharedPeriods && facts.sharedMaximum > 0 ? facts.sharedMaximum : period;
  int32_t minBlock = facts.hasSharedPeriods && facts.sharedMinimum > 0 ? facts.sharedMinimum : period;
  if (exclusive && facts.minimumPeriod > 0) {
    const int32_t floor = minBlock < 1 ? (1 << 30) : minBlock;
    minBlock = std::min(floor, static_cast<int32_t>(std::lround(r * static_cast<double>(facts.minimumPeriod) / 1e7)));
    maxBlock = std::max(maxBlock, 8192);
  }
  info.minBlock = minBlock;
  info.maxBlock = maxBlock;
  info.blocks = blockSizesIn(minBlock, maxBlock);
  if (!exclusive) {
    info.note = "exclusive mode refused: shared mode only, at " + std::to_string(facts.mixRate) +
                " Hz (Windows converts other rates)";
  }
}

}  // namespace zent::engine::live
