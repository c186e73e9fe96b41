// zent-engine render --deliveries: order of processing, file lines, the
// summary, and every refusal of a list.
#include <fstream>

#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using RenderList = RenderFixture;

TEST_F(RenderList, DeliversInOrderAndSummarises) {
  writeText("g.json", stereoGraph(9600));
  writeText("list.json", R"({"deliveries":[
    {"out":"a.wav","bits":24},
    {"out":"b.wav","rate":96000,"normalize":"peak","bits":"32f"},
    {"out":"c.wav","format":"bwf","bits":16,"dither":"shaped"},
    {"out":"d.wav","fold":"stereo","rate":44100},
    {"out":"e.flac","format":"flac","bits":16}]})");
  // Outs of a list are relative to the working folder: run with absolute ones.
  std::string list;
  {
    std::ifstream in(at("list.json"));
    list.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.flac"})
    list.replace(list.find(std::string("\"") + name), std::string(name).size() + 2, "\"" + at(name) + "\"");
  writeText("list.json", list);
  const RenderRun run = render({at("g.json"), "--deliveries", at("list.json"), "--progress", "--measure"});
  ASSERT_EQ(run.status, 0);
  std::vector<int> indexes;
  for (const JsonValue& line : run.lines)
    if (text(line, "event") == "file") indexes.push_back(static_cast<int>(number(line, "index")));
  EXPECT_EQ(indexes, (std::vector<int>{0, 2, 3, 4, 1}));
  const JsonValue& summary = run.last();
  EXPECT_EQ(number(summary, "deliveries"), 5);
  EXPECT_EQ(number(summary, "written"), 5);
  EXPECT_EQ(number(summary, "channels"), 2);
  for (const JsonValue& line : run.lines) {
    if (text(line, "event") != "file") continue;
    const int index = static_cast<int>(number(line, "index"));
    const char* names[] = {"a.wav", "b.wav", "c.wav", "d.wav", "e.flac"};
    const Probe p = probe(at(names[index]));
    EXPECT_EQ(p.rate, number(line, "rate"));
    EXPECT_EQ(p.frames, number(line, "frames"));
    EXPECT_EQ(p.channels, number(line, "channels"));
    EXPECT_EQ(soxSamples(at(names[index])), number(line, "frames") * number(line, "channels"));
    EXPECT_TRUE(has(line, "measured"));
  }
  // List progress: rendering below 0.5, each delivery in its share above.
  for (const JsonValue& line : run.lines)
    if (has(line, "progress") && text(line, "stage") == "render") {
      EXPECT_LE(number(line, "progress"), 0.5);
    }
  // The delivery at position 1 of 5 (index 2) writes at ((0.9 - 0.8) / 0.2 + 1) * 0.5 / 5 + 0.5.
  bool seen = false;
  for (const JsonValue& line : run.lines)
    seen = seen || (text(line, "stage") == "write" && has(line, "delivery") && number(line, "delivery") == 2 &&
                    number(line, "progress") == 0.65);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(std::ifstream(at("e.flac")).good());
}

TEST_F(RenderList, RefusedLists) {
  writeText("g.json", stereoGraph(4800));
  std::string many = R"({"deliveries":[)";
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string(R"({"out":"x)") + std::to_string(i) + R"(.wav"})";
  const std::string list = at("l.json");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", list + ": "},
      {R"({"deliveries":[]})", list + ": \"deliveries\" must be a list of 1 to 64 deliveries"},
      {R"({"deliveries":{}})", list + ": \"deliveries\" must be a list of 1 to 64 deliveries"},
      {many + "]}", list + ": \"deliveries\" must be a list of 1 to 64 deliveries"},
      {R"({"deliveries":[3]})", "delivery 1: it is not an object"},
      {R"({"deliveries":[{"out":""}]})", "delivery 1: out must be a file's path"},
      {R"({"deliveries":[{"bits":24}]})", "delivery 1: out must be a file's path"},
      // A NUL would cut the name where the file is opened: two outs, one file.
      {R"({"deliveries":[{"out":"n1.wav"},{"out":"n1.wav\u0000.txt"}]})", "delivery 2: out must be a file's path"},
      {R"({"deliveries":[{"out":"a.wav","measure":true}]})", "delivery 1: measure must be text or a number"},
      {R"({"deliveries":[{"out":"a.wav","measure":"yes"}]})", "delivery 1: unknown option measure"},
      {R"({"deliveries":[{"out":"a.wav","bits":32}]})", "delivery 1: bits must be 16, 24, 32f or 64f"},
      {R"({"deliveries":[{"out":"a.wav","rate":44100.5}]})",
       "delivery 1: rate must be a whole number of hertz from 3000 to 768000"},
      {R"({"deliveries":[{"out":"a.wav","tags":""}]})", "delivery 1: tags needs a file"},
      {R"({"deliveries":[{"out":"a.wav","tags":"t.json\u0000x"}]})", "delivery 1: tags needs a file"},
      {R"({"deliveries":[{"out":"a.wav","to":100}]})", "delivery 1: a slice starts somewhere: give from with to"},
      {R"({"deliveries":[{"out":"a.wav","format":"ogg"}]})",
       "delivery 1: format must be one of wav, bwf, aiff, flac, mp3 or aac"},
      {R"({"deliveries":[{"out":"a.wav"},{"out":"b.wav"},{"out":"a.wav"}]})", "deliveries 1 and 3 write the same file"},
      {R"({"deliveries":[{"out":"a.wav"},{"out":"./a.wav"}]})", "deliveries 1 and 2 write the same file"},
      {R"({"deliveries":[{"out":"a.wav","from":5000}]})",
       "delivery 1: the slice 5000 to the end is not inside the render's 4800 frames"},
      {R"({"deliveries":[{"out":")" + list + R"("}]})",
       "delivery 1: " + list + " would overwrite the deliveries list " + list + ": write the delivery to another file"},
  };
  for (const auto& c : cases) {
    writeText("l.json", c.text);
    const RenderRun run = render({at("g.json"), "--deliveries", list});
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(text(run.last(), "error").substr(0, c.error.size()), c.error);
  }
  writeText("l.json", R"({"deliveries":[{"out":"/dev/null"}]})");
  const RenderRun bits = render({at("g.json"), "--deliveries", list, "--bits", "16"});
  EXPECT_EQ(text(bits.last(), "error"), "--bits is given for each delivery, in the list --deliveries reads");
  const RenderRun bad = render({at("g.json"), "--deliveries", list, "--bits", "8"});
  EXPECT_EQ(text(bad.last(), "error"), "--bits must be 16, 24, 32f or 64f");
}

TEST_F(RenderList, EveryDeliveryFailingStillExitsZero) {
  writeText("g.json", stereoGraph(4800));
  writeText("l.json", R"({"deliveries":[{"out":")" + at("x.wav") + R"(","format":"adm","bits":24,"rate":44100},{"out":")" + at("y.wav") +
                          R"(","format":"adm","bits":24}]})");
  const RenderRun run = render({at("g.json"), "--deliveries", at("l.json")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(number(run.last(), "written"), 0);
}

}  // namespace
}  // namespace zent::engine::test
