// The device layer's small rules: formats, rates, blocks, streams,
// connection kinds and error classification, with hand-worked values.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {
namespace {

// Checks the pure lookup and arithmetic rules of the live device layer by feeding them literal
// inputs and comparing literal results, without opening a device. Formats, rates, block sizes,
// connection kinds and error codes are first tested one by one. The last test then passes a record
// of facts with a fake exclusive-mode probe through the Windows endpoint listing, whose results
// bring formats, rates, blocks and time conversion together.
TEST(SampleFormats, TableAndProbeOrder) {
  const char* names[] = {"float32", "int32", "int24 in 32 (high)", "int24 in 32 (low)", "int24", "int16"};
  const int bits[] = {32, 32, 24, 24, 24, 16};
  const int bytes[] = {4, 4, 4, 4, 3, 2};
  for (int f = 0; f < 6; ++f) {
    EXPECT_STREQ(sampleFormatName(f), names[f]);
    EXPECT_EQ(sampleFormatBits(f), bits[f]);
    EXPECT_EQ(sampleFormatBytes(f), bytes[f]);
  }
  EXPECT_STREQ(sampleFormatName(6), "?");
  EXPECT_EQ(sampleFormatBits(6), 24);
  EXPECT_EQ(sampleFormatBytes(-1), 4);
  // Index 3, the low-aligned 24-bit layout, is left out of probing, so the last call fails even
  // though its predicate would accept kInt24Low.
  EXPECT_EQ(probeFormats(), (std::vector<int>{0, 1, 2, 4, 5}));
  int format = -1;
  EXPECT_TRUE(firstAcceptedFormat([](int f) { return f == kInt24 || f == kInt16; }, format));
  EXPECT_EQ(format, kInt24);
  EXPECT_FALSE(firstAcceptedFormat([](int f) { return f == kInt24Low; }, format));
}

TEST(SampleFormats, Int16RoundsTiesToEvenAndClamps) {
  // Scaled by 32768, the inputs are 32768, -32768, 0.5, 1.5, NaN and -65536: the first and last
  // clamp to the int16 limits, the ties go to the even neighbours 0 and 2, and NaN becomes
  // silence.
  const float in[] = {1.0f, -1.0f, 0.5f / 32768, 1.5f / 32768, std::numeric_limits<float>::quiet_NaN(), -2.0f};
  int16_t out[6];
  convertFromFloat(kInt16, in, out, 6);
  const int16_t want[] = {32767, -32768, 0, 2, 0, -32768};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(SampleFormats, WordLayouts) {
  const float one = 1.0f;
  uint32_t word = 0;
  convertFromFloat(kInt24High, &one, &word, 1);
  // 1.0 scales to 2^23, one above the largest 24-bit value, so it clamps to 0x7FFFFF and moves up
  // 8 bits. The way back therefore gives 8388607/8388608, not 1.
  EXPECT_EQ(word, 0x7FFFFF00u);
  float back = 0.0f;
  convertToFloat(kInt24High, &word, &back, 1);
  EXPECT_EQ(back, static_cast<float>(8388607.0 / 8388608.0));

  const float minusHalf = -0.5f;
  convertFromFloat(kInt24Low, &minusHalf, &word, 1);
  EXPECT_EQ(word, 0xFFC00000u);  // -2^22, sign-extended
  convertToFloat(kInt24Low, &word, &back, 1);
  EXPECT_EQ(back, -0.5f);

  uint8_t packed[3];
  convertFromFloat(kInt24, &minusHalf, packed, 1);
  EXPECT_EQ(packed[0], 0x00);
  EXPECT_EQ(packed[1], 0x00);
  EXPECT_EQ(packed[2], 0xC0);
  convertToFloat(kInt24, packed, &back, 1);
  EXPECT_EQ(back, -0.5f);

  int32_t wide = 0;
  convertFromFloat(kInt32, &one, &wide, 1);
  EXPECT_EQ(wide, 2147483647);
  convertToFloat(kInt32, &wide, &back, 1);
  EXPECT_EQ(back, 1.0f);  // 2147483647 / 2^31 rounds to 1 in float

  float copied = 0.0f;
  const float x = 0.123f;
  convertFromFloat(kFloat32, &x, &copied, 1);
  EXPECT_EQ(copied, x);
  // The marker shows that an unknown format index, 9 here, leaves the output unwritten.
  uint32_t untouched = 0xDEADBEEF;
  convertFromFloat(9, &x, &untouched, 1);
  EXPECT_EQ(untouched, 0xDEADBEEFu);
}

TEST(Rates, StandardRatesRangesAndTexts) {
  EXPECT_EQ(standardRates().size(), 13u);
  EXPECT_EQ(standardRatesIn({{44099.6, 48000.4}}), (std::vector<int32_t>{44100, 48000}));
  EXPECT_TRUE(standardRatesIn({{44099.4, 44099.4}}).empty());
  EXPECT_TRUE(standardRatesIn({}).empty());
  EXPECT_EQ(standardRatesIn({{96000, 96000}, {8000, 8000}, {96000, 96000}}), (std::vector<int32_t>{8000, 96000}));
  EXPECT_TRUE(rangeContaining(44100, {{44099.5, 44099.5}}));
  EXPECT_FALSE(rangeContaining(44100, {{44100.6, 50000}}));
  EXPECT_EQ(rateListText({}), "no standard rate");
  EXPECT_EQ(rateListText({48000}), "48000 Hz");
  EXPECT_EQ(rateListText({44100, 48000}), "44100 or 48000 Hz");
  EXPECT_EQ(rateListText({44100, 48000, 96000}), "44100, 48000 or 96000 Hz");
  // The third argument comes back while the first two agree; 0 means there is nothing to put back,
  // as when those two differ, when the third equals them or when it is 0.
  EXPECT_EQ(rateToPutBack(48000, 48000, 44100), 44100);
  EXPECT_EQ(rateToPutBack(44100, 48000, 44100), 0);
  EXPECT_EQ(rateToPutBack(48000, 48000, 48000), 0);
  EXPECT_EQ(rateToPutBack(48000, 48000, 0), 0);
}

TEST(Blocks, SizesFitAndStreams) {
  const std::vector<int32_t> all = blockSizesIn(1, 8192);
  // The ladder is the powers of two from 16 to 8192, ten sizes; a minimum that is not among them,
  // such as 1, goes in front and makes eleven. The maximum is not added: 100 to 300 ends at 256.
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all[1], 16);
  EXPECT_EQ(blockSizesIn(16, 8192).size(), 10u);
  EXPECT_EQ(blockSizesIn(100, 100), (std::vector<int32_t>{100}));
  EXPECT_EQ(blockSizesIn(5000, 6000), (std::vector<int32_t>{5000}));
  EXPECT_EQ(blockSizesIn(100, 300), (std::vector<int32_t>{100, 128, 256}));
  EXPECT_TRUE(blockSizesIn(0, 64).empty());
  EXPECT_TRUE(blockSizesIn(64, 32).empty());

  struct Fit {
    int request, min, max, step, want;
  };
  // With step 64, 100 goes up to 128, and 1000 against a maximum of 500 comes down to 448, or 7 x
  // 64. A minimum of 0, a maximum below the minimum or a step of 0 lets the request through
  // unchanged.
  const Fit fits[] = {{100, 64, 512, 64, 128}, {128, 64, 512, 64, 128}, {1000, 64, 512, 64, 512},
                      {1000, 64, 500, 64, 448}, {32, 64, 512, 1, 64},    {300, 64, 512, 1, 300},
                      {700, 64, 512, 1, 512},  {77, 0, 512, 64, 77},    {77, 512, 64, 64, 77},
                      {100, 64, 512, 0, 100}};
  for (const Fit& f : fits) {
    EXPECT_EQ(fitBlock(f.request, f.min, f.max, f.step), f.want) << f.request << " " << f.min << " " << f.max;
  }

  // The counts put channels 0 and 1 in stream 0 and channels 2 to 5 in stream 2; the empty stream
  // 1 is skipped, and a negative count is treated as empty.
  const std::vector<int> counts = {2, 0, 4};
  EXPECT_EQ(streamOfChannel(counts, 1), 0);
  EXPECT_EQ(streamOfChannel(counts, 2), 2);
  EXPECT_EQ(streamOfChannel(counts, 5), 2);
  EXPECT_EQ(streamOfChannel(counts, 6), -1);
  EXPECT_EQ(streamOfChannel(counts, -1), -1);
  EXPECT_EQ(streamOfChannel({-3, 1}, 0), 1);
}

// Packs four characters into one word, first character highest: "usb " is 0x75736220. The array of
// 5 includes the terminator, so a literal of another length does not compile.
uint32_t code(const char (&c)[5]) {
  return static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 | static_cast<uint32_t>(c[2]) << 8 |
         static_cast<uint32_t>(c[3]);
}

TEST(ConnectionKinds, Tables) {
  EXPECT_EQ(transportName(code("usb ")), "usb");
  EXPECT_EQ(transportName(code("blea")), "bluetooth");
  EXPECT_EQ(transportName(code("dprt")), "display");
  EXPECT_EQ(transportName(code("ccwd")), "usb");
  EXPECT_EQ(transportName(code("cont")), "wireless");
  EXPECT_EQ(transportName(code("zzzz")), "");

  // Prefixes match in either case and include the backslash, which is why "USBX" finds nothing.
  EXPECT_EQ(windowsTransport("bthenum\\x", 1), "bluetooth");
  EXPECT_EQ(windowsTransport("USB\\VID", 0), "network");  // form factor 0 comes before the USB prefix
  EXPECT_EQ(windowsTransport("USB\\VID", 9), "display");
  EXPECT_EQ(windowsTransport("usb\\vid", 1), "usb");
  EXPECT_EQ(windowsTransport("IntelAudio\\x", 1), "builtin");
  EXPECT_EQ(windowsTransport("PCI\\x", 1), "pci");
  EXPECT_EQ(windowsTransport("SWD\\x", 1), "virtual");
  EXPECT_EQ(windowsTransport("USBX", 1), "");

  EXPECT_EQ(linuxTransport("BlueALSA headset"), "bluetooth");
  EXPECT_EQ(linuxTransport("HDA Intel HDMI 0"), "display");
  EXPECT_EQ(linuxTransport("USB Audio"), "");
  EXPECT_TRUE(isWirelessTransport("airplay"));
  EXPECT_FALSE(isWirelessTransport("usb"));
}

TEST(ErrorKinds, Classification) {
  EXPECT_EQ(hresultErrorKind(0x80070005), 8);
  EXPECT_EQ(hresultMessage(0x88890004), "it was unplugged or disabled");
  EXPECT_EQ(hresultErrorKind(0x88890019), 6);
  EXPECT_EQ(hresultMessage(0x88890019), "error 0x88890019");
  EXPECT_EQ(hresultErrorKind(0x12345678), 10);
  EXPECT_EQ(hresultMessage(0x1), "error 0x00000001");

  EXPECT_EQ(errnoErrorKind(-ENODEV), 1);
  EXPECT_EQ(errnoErrorKind(-EHOSTDOWN), 1);
  EXPECT_EQ(errnoErrorKind(-EAGAIN), 2);
  EXPECT_EQ(errnoErrorKind(-EACCES), 8);
  EXPECT_EQ(errnoErrorKind(-EINVAL), 10);
  EXPECT_EQ(openErrorKind(0, 3, 2), 0);
  EXPECT_EQ(openErrorKind(-1, 3, 2), 1);
  EXPECT_EQ(openErrorKind(-1, 0, 2), 5);
  EXPECT_EQ(openErrorKind(-1, 2, 2), 5);
  // A request above the maximum gives -1, one below the minimum is raised to it, and a maximum of
  // 0 means no upper limit.
  EXPECT_EQ(channelRequest(10, 2, 8), -1);
  EXPECT_EQ(channelRequest(1, 2, 8), 2);
  EXPECT_EQ(channelRequest(10, 2, 0), 10);
}

TEST(OtherPlatforms, NumbersAndTexts) {
  // Reference time counts units of 100 ns, so 480 frames at 48 kHz, 10 ms, are 100000. Rounding to
  // the nearest brings 1 frame at 44.1 kHz back again: 227 units are 1.001 frames.
  EXPECT_EQ(framesToReferenceTime(480, 48000), 100000);
  EXPECT_EQ(framesToReferenceTime(1, 44100), 227);  // 226.757... rounded
  EXPECT_EQ(referenceTimeToFrames(100000, 48000), 480);
  EXPECT_EQ(referenceTimeToFrames(227, 44100), 1);
  EXPECT_EQ(latencyText(256, 48000), "256/48000");
  EXPECT_EQ(forceRateText(44100), "{ node.force-rate = 44100 }");
}

TEST(OtherPlatforms, WindowsEndpointListing) {
  WindowsEndpointFacts facts;
  facts.mixRate = 48000;
  facts.defaultPeriod = 100000;  // 10 ms
  facts.minimumPeriod = 30000;   // 3 ms
  facts.opensExclusive = [](int rate, int format) {
    return (rate == 44100 || rate == 96000) && (format == kInt24 || format == kInt16);
  };
  DeviceInfo info;
  describeWindowsEndpoint(facts, info);
  EXPECT_EQ(info.currentRate, 48000);
  EXPECT_EQ(info.rates, (std::vector<int32_t>{44100, 48000, 96000}));
  EXPECT_EQ(info.modes, (std::vector<std::string>{"exclusive", "shared"}));
  EXPECT_EQ(info.formats, (std::vector<std::string>{"int24", "int16"}));
  EXPECT_EQ(info.sharedPeriod, 480);
  // 3 ms at 48 kHz is 144 frames; not being a power of two, it also leads the block list.
  EXPECT_EQ(info.minBlock, 144);
  EXPECT_EQ(info.maxBlock, 8192);
  EXPECT_EQ(info.blocks.front(), 144);
  EXPECT_EQ(info.note, "");

  facts.opensExclusive = [](int, int) { return false; };
  facts.hasSharedPeriods = true;
  facts.sharedDefault = 256;
  facts.sharedMinimum = 128;
  facts.sharedMaximum = 1024;
  // The same info is filled again, so the call has to replace the rates, modes and formats of the
  // first pass, not append to them. The shared periods given in frames now take the place of the
  // 10 ms and 3 ms times.
  describeWindowsEndpoint(facts, info);
  EXPECT_EQ(info.rates, (std::vector<int32_t>{48000}));
  EXPECT_EQ(info.modes, (std::vector<std::string>{"shared"}));
  EXPECT_TRUE(info.formats.empty());
  EXPECT_EQ(info.sharedPeriod, 256);
  EXPECT_EQ(info.minBlock, 128);
  EXPECT_EQ(info.maxBlock, 1024);
  EXPECT_EQ(info.blocks, (std::vector<int32_t>{128, 256, 512, 1024}));
  EXPECT_EQ(info.note, "exclusive mode refused: shared mode only, at 48000 Hz (Windows converts other rates)");
}

}  // namespace
}  // namespace zent::engine::live
