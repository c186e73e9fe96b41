// The JSON forms of listed and open devices, written out by hand.

#include <gtest/gtest.h>

#include "engine/live/devices/device_json.h"

namespace zent::engine::live {
namespace {

// Leaves rates, modes, sharedPeriod, transport and note unset, so the tests can show what is
// written for an empty field and then add the optional ones one by one.
DeviceInfo smallDevice() {
  DeviceInfo d;
  d.backend = "b";
  d.id = "i";
  d.name = "n";
  d.inputs = 2;
  d.outputs = 4;
  d.defaultOutput = true;
  d.currentRate = 48000;
  d.minBlock = 32;
  d.maxBlock = 64;
  d.blocks = {32, 64};
  d.formats = {"float32"};
  return d;
}

TEST(DeviceJson, ListedDevice) {
  DeviceInfo d = smallDevice();
  // Has no closing brace, so each check can append the optional members it expects. The comparison
  // is on text, which makes the order of keys part of the format. Empty lists are still written,
  // as [].
  const std::string head =
      "{\"backend\":\"b\",\"id\":\"i\",\"name\":\"n\",\"inputs\":2,\"outputs\":4,\"defaultInput\":false,"
      "\"defaultOutput\":true,\"rates\":[],\"currentRate\":48000,\"minBlock\":32,\"maxBlock\":64,\"blocks\":[32,64],"
      "\"modes\":[],\"formats\":[\"float32\"]";
  EXPECT_EQ(deviceInfoJson(d), head + "}");
  // A period of 0 and empty texts are left out altogether; once set, they follow the formats in
  // this order.
  d.sharedPeriod = 256;
  EXPECT_EQ(deviceInfoJson(d), head + ",\"sharedPeriod\":256}");
  d.transport = "usb";
  d.note = "x";
  EXPECT_EQ(deviceInfoJson(d), head + ",\"sharedPeriod\":256,\"transport\":\"usb\",\"note\":\"x\"}");
  d = smallDevice();
  d.name = "a\"b\\c\td\xc3\xa9";
  EXPECT_NE(deviceInfoJson(d).find("\"name\":\"a\\\"b\\\\c\\u0009d\xc3\xa9\""), std::string::npos);
}

TEST(DeviceJson, OpenDevice) {
  DeviceDescription d;
  d.backend = "null";
  d.name = "null (paced)";
  d.id = "null";
  d.mode = "paced";
  d.format = "float32";
  d.clock = "one clock";
  d.rate = 48000;
  d.block = 64;
  d.period = 64;
  d.inputs = d.deviceInputs = 1;
  d.outputs = d.deviceOutputs = 2;
  d.inputParts.buffer = 64;
  // Six different numbers, so two parts written under each other's names would show. They add up
  // to 21, the output latency set below.
  d.outputParts = {1, 2, 3, 4, 5, 6};
  d.inputLatency = 64;
  d.outputLatency = 21;
  d.thread = "normal";
  const std::string body =
      "{\"backend\":\"null\",\"name\":\"null (paced)\",\"id\":\"null\",\"mode\":\"paced\",\"format\":\"float32\","
      "\"clock\":\"one clock\",\"rate\":48000,\"block\":64,\"period\":64,\"inputs\":1,\"outputs\":2,"
      "\"deviceInputs\":1,\"deviceOutputs\":2,\"inputLatency\":64,\"outputLatency\":21,"
      "\"inputParts\":{\"device\":0,\"stream\":0,\"safety\":0,\"buffer\":64,\"adapter\":0,\"fifo\":0},"
      "\"outputParts\":{\"device\":1,\"stream\":2,\"safety\":3,\"buffer\":4,\"adapter\":5,\"fifo\":6},"
      "\"thread\":\"normal\"";
  EXPECT_EQ(openDeviceJson(d), body + "}");

  // The name decides for both members: an id alone writes nothing, while a name alone, further
  // down, writes the id too, even when it is empty. A negative earlier rate is left out like one
  // that was never set.
  d.inputId = "in";  // without a name neither appears
  d.rateBefore = -5;
  EXPECT_EQ(openDeviceJson(d), body + "}");
  d.inputId = "";
  d.inputName = "mic";
  EXPECT_NE(openDeviceJson(d).find(",\"id\":\"null\",\"inputName\":\"mic\",\"inputId\":\"\",\"mode\""),
            std::string::npos);
  // Clearing the name takes both input members out again, so the unchanged body can serve as the
  // start of the full text.
  d.inputName = "";
  d.note = "n";
  d.transport = "usb";
  d.inputTransport = "pci";
  d.rateBefore = 44100;
  d.inputRateBefore = 96000;
  EXPECT_EQ(openDeviceJson(d), body + ",\"note\":\"n\",\"transport\":\"usb\",\"inputTransport\":\"pci\","
                                      "\"rateBefore\":44100,\"inputRateBefore\":96000}");
}

TEST(DeviceJson, IntArrays) {
  // An empty list gives a bare pair of brackets, and the numbers are joined without spaces.
  EXPECT_EQ(jsonIntArray({}), "[]");
  EXPECT_EQ(jsonIntArray({-1, 0, 192}), "[-1,0,192]");
}

}  // namespace
}  // namespace zent::engine::live
