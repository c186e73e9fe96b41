// zent-engine render --deliveries: order of processing, file lines, the
// summary, and every refusal of a list.
#include <fstream>

#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using RenderList = RenderFixture;

TEST_F(RenderList, DeliversInOrderAndSummarises) {
  writeText("g.json", stereoGraph(9600));
  // The five entries mix rates, formats, a fold and a peak normalisation, so that one rendered mix
  // has to serve quite different deliveries.
  writeText("list.json", R"({"deliveries":[
    {"out":"a.wav","bits":24},
    {"out":"b.wav","rate":96000,"normalize":"peak","bits":"32f"},
    {"out":"c.wav","format":"bwf","bits":16,"dither":"shaped"},
    {"out":"d.wav","fold":"stereo","rate":44100},
    {"out":"e.flac","format":"flac","bits":16}]})");
  // Outs of a list are relative to the working folder: run with absolute ones.
  std::string list;
  {
    // Reads the list back in order to put absolute paths into it. The inner scope closes the
    // stream before the file is written again.
    std::ifstream in(at("list.json"));
    list.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Matches the name with its opening quote and replaces size + 2 characters, which takes in both
  // quotes: 7 for "a.wav". The quote keeps a bare name from matching inside a path already
  // replaced.
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.flac"})
    list.replace(list.find(std::string("\"") + name), std::string(name).size() + 2, "\"" + at(name) + "\"");
  writeText("list.json", list);
  const RenderRun run = render({at("g.json"), "--deliveries", at("list.json"), "--progress", "--measure"});
  ASSERT_EQ(run.status, 0);
  std::vector<int> indexes;
  // Progress lines are mixed in with the file lines, so the event name picks out the ones that
  // count.
  for (const JsonValue& line : run.lines)
    if (text(line, "event") == "file") indexes.push_back(static_cast<int>(number(line, "index")));
  // The normalised entry, index 1, is delivered last; the others keep the order of the list.
  EXPECT_EQ(indexes, (std::vector<int>{0, 2, 3, 4, 1}));
  const JsonValue& summary = run.last();
  EXPECT_EQ(number(summary, "deliveries"), 5);
  EXPECT_EQ(number(summary, "written"), 5);
  // The summary gives the channels of the mix, which here is stereo.
  EXPECT_EQ(number(summary, "channels"), 2);
  for (const JsonValue& line : run.lines) {
    if (text(line, "event") != "file") continue;
    // File lines come in order of processing, so the name has to be looked up by index and not by
    // the line's position.
    const int index = static_cast<int>(number(line, "index"));
    const char* names[] = {"a.wav", "b.wav", "c.wav", "d.wav", "e.flac"};
    const Probe p = probe(at(names[index]));
    EXPECT_EQ(p.rate, number(line, "rate"));
    EXPECT_EQ(p.frames, number(line, "frames"));
    EXPECT_EQ(p.channels, number(line, "channels"));
    // The folded, converted and FLAC deliveries go through the same check, each against the
    // figures on its own line.
    EXPECT_EQ(soxSamples(at(names[index])), number(line, "frames") * number(line, "channels"));
    // --measure on the command line applies to all entries of the list, though none of them asks
    // for it.
    EXPECT_TRUE(has(line, "measured"));
  }
  // List progress: rendering below 0.5, each delivery in its share above.
  for (const JsonValue& line : run.lines)
    if (has(line, "progress") && text(line, "stage") == "render") {
      EXPECT_LE(number(line, "progress"), 0.5);
    }
  // The delivery at position 1 of 5 (index 2) writes at ((0.9 - 0.8) / 0.2 + 1) * 0.5 / 5 + 0.5.
  bool seen = false;
  // The delivery number is the index in the list, while the progress follows the place in the
  // processing order. An exact match is asked of the 0.65, so another split of the progress range
  // would fail here.
  for (const JsonValue& line : run.lines)
    seen = seen || (text(line, "stage") == "write" && has(line, "delivery") && number(line, "delivery") == 2 &&
                    number(line, "progress") == 0.65);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(std::ifstream(at("e.flac")).good());
}

TEST_F(RenderList, RefusedLists) {
  // The slice row below depends on these 4800 frames: a start at 5000 lies beyond them.
  writeText("g.json", stereoGraph(4800));
  std::string many = R"({"deliveries":[)";
  // 65 entries, x0.wav to x64.wav, are one more than a list may hold. The names differ, so the
  // count is the only thing wrong with it.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + std::string(R"({"out":"x)") + std::to_string(i) + R"(.wav"})";
  // One path is used for all the cases, and each case overwrites the file before its run. The rows
  // also use it in the errors that name the list.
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
    // Compares only the start of the message, which lets the first row stop at the list's path and
    // leave the parser's words open.
    EXPECT_EQ(text(run.last(), "error").substr(0, c.error.size()), c.error);
  }
  // A list with nothing wrong in it, so the two refusals below can come only from the command
  // line.
  writeText("l.json", R"({"deliveries":[{"out":"/dev/null"}]})");
  const RenderRun bits = render({at("g.json"), "--deliveries", list, "--bits", "16"});
  EXPECT_EQ(text(bits.last(), "error"), "--bits is given for each delivery, in the list --deliveries reads");
  // The value 8 is wrong and the option is out of place too. The error is the one about the value,
  // so values are checked before the combination.
  const RenderRun bad = render({at("g.json"), "--deliveries", list, "--bits", "8"});
  EXPECT_EQ(text(bad.last(), "error"), "--bits must be 16, 24, 32f or 64f");
}

// The summary's "ok" and the exit status say whether every delivery that
// was due is written: a failed one makes them false and 1, with "N of M
// deliveries failed" after "ok"; an entry off its grid writes nothing by
// design and is no failure. The file lines stay as they are, and the files
// written stay.
TEST_F(RenderList, FailedDeliveriesFailTheRun) {
  writeText("g.json", stereoGraph(4800));  // its fader moves: off both grids
  // The @ marks where the test's folder goes; it is filled in for each case below. The entries
  // stay unfilled here so that they can be compared with offGrid later.
  const std::string good = R"({"out":"@a.wav","bits":24})";
  const std::string flac = R"({"out":"@c.flac","format":"flac","bits":16})";
  // Its folder is never created, so this entry passes the checks of the list and fails only when
  // the file is written.
  const std::string noFolder = R"({"out":"@no-such-folder/b.wav"})";
  const std::string badFormat = R"({"out":"@x.wav","format":"adm","bits":24,"rate":44100})";
  const std::string offGrid = R"({"out":"@grid.wav","grid":16})";
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::string error;  // empty: the summary is "ok":true
    // An entry off its grid counts neither as written nor as failed: a good one beside it gives 1
    // written and no error.
    int written;
    std::vector<const char*> present;  // the files left in place
  } cases[] = {
      {"every delivery written", {good, flac}, "", 2, {"a.wav", "c.flac"}},
      {"a folder that is not there among good ones", {good, noFolder, flac}, "1 of 3 deliveries failed", 2,
       {"a.wav", "c.flac"}},
      {"every delivery failing", {noFolder, badFormat}, "2 of 2 deliveries failed", 0, {}},
      {"an entry off its grid", {good, offGrid}, "", 1, {"a.wav"}},
      {"off its grid and failing", {offGrid, noFolder}, "1 of 2 deliveries failed", 0, {}},
  };
  // The order matters here as well as the names: the summary's members are compared as a sequence.
  const std::vector<std::string> members = {"ok", "deliveries", "written", "frames", "rate", "precision", "peak",
                                            "channels"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder. Without this a file left by an earlier case could pass for one
    // written by this case. Files that are not there are ignored.
    for (const char* name : {"a.wav", "c.flac", "x.wav", "grid.wav"}) std::remove(at(name).c_str());
    std::string list = R"({"deliveries":[)";
    for (size_t i = 0; i < c.entries.size(); ++i) {
      std::string entry = c.entries[i];
      // Replaces the first @ only, the one that opens the path.
      entry.replace(entry.find('@'), 1, dir_ + "/");
      list += (i ? "," : "") + entry;
    }
    writeText("l.json", list + "]}");
    const RenderRun run = render({at("g.json"), "--deliveries", at("l.json")});
    EXPECT_EQ(run.status, c.error.empty() ? 0 : 1);
    // One line for each entry, failed ones included, and the summary after them. The loop below
    // indexes by this count, so a wrong number has to stop the test.
    ASSERT_EQ(run.lines.size(), c.entries.size() + 1);
    int failedLines = 0;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const JsonValue& line = run.lines[i];
      EXPECT_EQ(text(line, "event"), "file");
      // An entry off its grid has ok true, which is why it does not add to the failures counted
      // here.
      const bool ok = jsonMember(line, "ok")->boolean;
      failedLines += ok ? 0 : 1;
      // A failed line carries only its error; one off the grid says so.
      if (!ok) {
        EXPECT_EQ(line.members.size(), 4u);
      }
      // Lines may come in another order than the entries, so the index on the line leads back to
      // the entry it reports.
      if (c.entries[static_cast<size_t>(number(line, "index"))] == offGrid) {
        EXPECT_FALSE(jsonMember(line, "onGrid")->boolean);
      }
    }
    const JsonValue& summary = run.last();
    std::vector<std::string> names;
    for (const JsonMember& m : summary.members) names.push_back(m.name);
    std::vector<std::string> expected = members;
    // The error goes directly after "ok" and the other members keep their places.
    if (!c.error.empty()) expected.insert(expected.begin() + 1, "error");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(jsonMember(summary, "ok")->boolean, c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(text(summary, "error"), c.error);
    }
    // stoi reads the leading digits and stops at the space: "1 of 3 deliveries failed" gives 1.
    // The summary's count is thus checked against the lines.
    EXPECT_EQ(failedLines, c.error.empty() ? 0 : std::stoi(c.error));
    EXPECT_EQ(number(summary, "deliveries"), c.entries.size());
    EXPECT_EQ(number(summary, "written"), c.written);
    // Reading the files in full shows that a failure elsewhere in the list has not damaged them:
    // 4800 frames of stereo are 9600 samples.
    for (const char* name : c.present) EXPECT_EQ(soxSamples(at(name)), 4800 * 2) << name;
    // Holds in all cases: either the list has no off-grid entry or that entry wrote nothing.
    EXPECT_FALSE(std::ifstream(at("grid.wav")).good());
  }
}

}  // namespace
}  // namespace zent::engine::test
