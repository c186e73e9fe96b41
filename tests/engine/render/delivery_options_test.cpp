// Delivery options, combinations, slices, the grid test and the format table.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/render/delivery.h"

namespace zent::engine {
namespace {

// Takes delivery settings through the checks they meet before a render, calling the functions
// directly. Single key and value pairs go through readDeliveryOption into a DeliveryRequest,
// checkDelivery then judges the pairs together, and checkSlice compares a slice with the render's
// frame count. The table tests give each row a fresh request, so no value carries over, and they
// compare whole error sentences, which makes the wording part of what is tested. The remaining
// tests cover the sample grid, the report's JSON and the format lookup.
struct OptionCase {
  const char* key;
  const char* value;
  int32_t result;
  const char* error;
};

// Both ends of a range belong to it: a rate of 768000 and a target of -70 are taken, while 2999
// and -70.01 are refused. Words must match in case, and "24.0" is refused although it equals 24.
// An unknown key gives kNotAnOption, which keeps it apart from a known key with a bad value.
TEST(DeliveryOptions, TakesAndRefusesValues) {
  const OptionCase cases[] = {
      {"bits", "24", kOptionTaken, ""},
      {"bits", "32", kOptionRefused, "--bits must be 16, 24, 32f or 64f"},
      {"bits", "24.0", kOptionRefused, "--bits must be 16, 24, 32f or 64f"},
      {"dither", "Shaped", kOptionRefused, "--dither must be tpdf, shaped or none"},
      {"rate", "44100", kOptionTaken, ""},
      {"rate", "44100.5", kOptionRefused, "--rate must be a whole number of hertz from 3000 to 768000"},
      {"rate", "2999", kOptionRefused, "--rate must be a whole number of hertz from 3000 to 768000"},
      {"rate", "768000", kOptionTaken, ""},
      {"target", "-70", kOptionTaken, ""},
      {"target", "-70.01", kOptionRefused, "--target must be a loudness from -70 to 0 LUFS"},
      {"gain", "-200", kOptionTaken, ""},
      {"gain", "1e999", kOptionRefused, "--gain must be a gain from -200 to 200 dB"},
      {"format", "ogg", kOptionRefused, "--format must be one of wav, bwf, aiff, flac, mp3 or aac"},
      {"format", "adm", kOptionTaken, ""},
      {"format", "mp3", kOptionTaken, ""},
      {"fold", "binaural", kOptionTaken, ""},
      {"fold", "binaural-dry", kOptionTaken, ""},
      {"fold", "Binaural", kOptionRefused, "--fold must be stereo, binaural or binaural-dry"},
      {"tags", "", kOptionRefused, "--tags needs a file"},
      {"from", "-1", kOptionRefused, "--from must be a whole number of the render's frames, 0 or more"},
      {"to", "9e15", kOptionTaken, ""},
      {"measure", "yes", kNotAnOption, ""},
  };
  for (const OptionCase& c : cases) {
    DeliveryRequest request;
    std::string error;
    // The "--" is put before the key in the error sentence; the tests below pass "" and expect
    // bare names.
    EXPECT_EQ(readDeliveryOption(c.key, c.value, request, "--", error), c.result) << c.key << " " << c.value;
    if (c.result == kOptionRefused) {
      EXPECT_EQ(error, c.error);
    }
  }
}

// All three calls fill one request, so their order matters: bits must leave reportDelivery false
// before fold turns it on.
TEST(DeliveryOptions, StoresValuesAndMarksReportedOnes) {
  DeliveryRequest request;
  std::string error;
  ASSERT_EQ(readDeliveryOption("bits", "32f", request, "", error), kOptionTaken);
  EXPECT_EQ(request.settings.bits, 2);
  EXPECT_EQ(request.bitsText, "32f");
  EXPECT_FALSE(request.settings.reportDelivery);
  ASSERT_EQ(readDeliveryOption("fold", "stereo", request, "", error), kOptionTaken);
  EXPECT_EQ(request.settings.fold, 2);
  EXPECT_TRUE(request.settings.reportDelivery);
  ASSERT_EQ(readDeliveryOption("grid", "24", request, "", error), kOptionTaken);
  EXPECT_EQ(request.grid, 24);
}

TEST(DeliveryOptions, CombinationsInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> options;
    const char* error;
  };
  const Case cases[] = {
      {{{"format", "flac"}, {"bits", "32f"}},
       "FLAC holds 16 or 24-bit integers: give bits 16 or 24 with format flac"},
      {{{"kbps", "128"}}, "kbps and vbr are for MP3 and AAC files"},
      {{{"to", "100"}}, "a slice starts somewhere: give from with to"},
      {{{"from", "100"}, {"to", "100"}}, "a slice ends after it starts: give to past from"},
      {{{"from", "0"}}, ""},
  };
  for (const Case& c : cases) {
    DeliveryRequest request;
    std::string error;
    // Each option has to be taken by itself, so that a refusal below can only come from the
    // combination.
    for (const auto& [key, value] : c.options) ASSERT_EQ(readDeliveryOption(key, value, request, "", error), 1);
    // An empty expected sentence stands for a combination that must pass, as with from 0 and no
    // end given.
    EXPECT_EQ(checkDelivery(request, "", error), c.error[0] == 0) << c.error;
    if (c.error[0] != 0) {
      EXPECT_EQ(error, c.error);
    }
  }
}

// The end frame is exclusive and -1 stands for the end of the render: 999 to 1000 is the last of
// 1000 frames, while starting at 1000 leaves nothing and is refused.
TEST(DeliveryOptions, SliceMustLieInsideTheRender) {
  DeliverySettings s;
  std::string error;
  s.from = 999;
  s.to = 1000;
  EXPECT_TRUE(checkSlice(s, 1000, error));
  s.from = 1000;
  s.to = -1;
  EXPECT_FALSE(checkSlice(s, 1000, error));
  EXPECT_EQ(error, "the slice 1000 to the end is not inside the render's 1000 frames");
  s.from = 0;
  s.to = 1001;
  EXPECT_FALSE(checkSlice(s, 1000, error));
  EXPECT_EQ(error, "the slice 0 to 1001 is not inside the render's 1000 frames");
}

// A sample is on the grid when it is a whole number of steps: 3 / 8388608 is three steps at 24
// bits, 0.5 / 32768 is half a step at 16. NaN is never on it, and no samples at all pass.
TEST(DeliveryOptions, GridTest) {
  EXPECT_TRUE(isOnGrid({{3.0 / 8388608, -1.0, 0.0}}, 24));
  EXPECT_FALSE(isOnGrid({{0.5 / 32768}}, 16));
  EXPECT_FALSE(isOnGrid({{NAN}}, 16));
  EXPECT_TRUE(isOnGrid({{}}, 16));
}

TEST(DeliveryReport, ObjectAndFormatTable) {
  Delivery d;
  d.gainDb = 0.1;
  // 0.1 is written with 17 significant digits, enough to read back the same double.
  EXPECT_EQ(deliveryReportJson(d),
            "{\"gainDb\":0.10000000000000001,\"limited\":false,\"reductionDb\":0,\"trimDb\":0,\"over\":false,"
            "\"convertedFrom\":0,\"target\":null}");
  d.targetSet = true;
  d.target = -14;
  d.status = "unmeasurable";
  EXPECT_NE(deliveryReportJson(d).find("\"target\":{\"lufs\":-14,\"status\":\"unmeasurable\",\"passes\":0"),
            std::string::npos);
  int32_t index = -1;
  EXPECT_TRUE(formatIndex("adm", index));
  EXPECT_EQ(index, 6);
  EXPECT_FALSE(formatIndex("WAV", index));
  EXPECT_STREQ(formatName(9), "wav");
  EXPECT_FALSE(isPcmFormat(4));
  EXPECT_FALSE(isPcmFormat(7));
}

}  // namespace
}  // namespace zent::engine
