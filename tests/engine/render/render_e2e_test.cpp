// zent-engine render, single-file form: formats, dither, rate conversion,
// folds, slices, grid, measurement, BWF, sources cut short, and the refused
// command lines.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/foundations/loudness/loudness.h"
#include "engine/render/downmix.h"
#include "tests/engine/render/render_fixture.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {
namespace {

using Render = RenderFixture;

// Reads in binary mode so that files can be compared byte for byte. A file that cannot be opened
// gives an empty vector and no failure of its own, so a comparison of two missing files would
// pass: callers check the render's status first.
std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Every written file is read by ffprobe and sox with the figures the render reported.
void expectReadable(const Render& f, const std::string& path, const JsonValue& line, const char* layout = nullptr) {
  // The probe runs ffprobe once, and its fields fall back to 0 or -1 when a key is absent, so an
  // unreadable file fails on these comparisons rather than on a separate check.
  const auto p = f.probe(path);
  EXPECT_EQ(p.rate, number(line, "rate")) << path;
  EXPECT_EQ(p.channels, number(line, "channels")) << path;
  EXPECT_EQ(p.frames, number(line, "frames")) << path;
  // Callers pass a layout only where ffprobe has a settled name for it; with nullptr the name goes
  // unchecked, as for the 7.1.4 bed below.
  if (layout) {
    EXPECT_EQ(p.layout, layout) << path;
  }
  // sox counts samples over all channels while the render reports frames: 4800 frames of stereo
  // must read as 9600.
  EXPECT_EQ(f.soxSamples(path), number(line, "frames") * number(line, "channels")) << path;
}

// Renders a song from the source tree rather than a generated graph, and checks the shape of the
// whole line stream: progress lines first, then one result line.
TEST_F(Render, ExampleSong) {
  const RenderRun run = render({zent::test::sourceDir() + "/examples/song.json", at("song.wav"), "--bits", "24",
                                "--progress", "--memory"});
  ASSERT_EQ(run.status, 0);
  // This refers into run.lines, so run has to stay alive and unchanged while it is used.
  const JsonValue& last = run.last();
  EXPECT_TRUE(jsonMember(last, "ok")->boolean);
  EXPECT_EQ(number(last, "frames"), 384000);
  EXPECT_GT(number(last, "peakMemory"), 0);
  // Starts below 0 so that a first progress of 0 passes.
  double previous = -1;
  // Stops before the result line, which is not a progress line. number() records a failure when
  // the member is missing, so the loop also proves that each earlier line carries a progress, and
  // that the values never fall.
  for (size_t i = 0; i + 1 < run.lines.size(); ++i) {
    const double p = number(run.lines[i], "progress");
    EXPECT_GE(p, previous);
    previous = p;
  }
  // The line just before the result belongs to the writing stage: rendering comes first and the
  // file is finished last.
  EXPECT_EQ(text(run.lines[run.lines.size() - 2], "stage"), "write");
  expectReadable(*this, at("song.wav"), last);
}

TEST_F(Render, SampleFormatsAndDither) {
  // The graph is written once and rendered once per case, so the files differ by sample format and
  // dither alone.
  writeText("g.json", stereoGraph(24000));
  struct Case {
    const char* bits;
    const char* dither;
    const char* codec;
  };
  // Each row names the --bits and --dither values and the codec. The two float rows show that a
  // dither option is accepted there as well, whether it is none or tpdf.
  const Case cases[] = {{"16", "tpdf", "pcm_s16le"},  {"16", "shaped", "pcm_s16le"}, {"16", "none", "pcm_s16le"},
                        {"24", "tpdf", "pcm_s24le"},  {"24", "none", "pcm_s24le"},   {"32f", "none", "pcm_f32le"},
                        {"64f", "tpdf", "pcm_f64le"}};
  // Collects the decoded 16-bit files in table order: tpdf, shaped, none. The indexes used after
  // the loop depend on that order.
  std::vector<Audio> sixteen;
  for (const Case& c : cases) {
    // The name is built from both options, for example o16tpdf.wav, so no case overwrites the file
    // of another.
    const std::string out = at(std::string("o") + c.bits + c.dither + ".wav");
    const RenderRun run = render({at("g.json"), out, "--bits", c.bits, "--dither", c.dither});
    ASSERT_EQ(run.status, 0) << c.bits << c.dither;
    EXPECT_EQ(text(run.last(), "bits"), c.bits);
    EXPECT_EQ(text(run.last(), "format"), "wav");
    // No rate conversion is asked for here, and the result then has no "delivery" member; the
    // conversion test below reads one.
    EXPECT_FALSE(has(run.last(), "delivery"));
    expectReadable(*this, out, run.last());
    if (std::string(c.bits) == "16") sixteen.push_back(readFile(out));
  }
  // The three dither modes give three different 16-bit files of the same mix.
  ASSERT_EQ(sixteen.size(), 3u);
  // Three comparisons cover all the pairs. Comparing only neighbours would let the first and last
  // be equal unnoticed.
  EXPECT_NE(sixteen[0].channels, sixteen[1].channels);
  EXPECT_NE(sixteen[0].channels, sixteen[2].channels);
  EXPECT_NE(sixteen[1].channels, sixteen[2].channels);
}

TEST_F(Render, RateConversionKeepsTheLength) {
  // 48000 frames at 48 kHz last exactly one second, so the converted file must have as many frames
  // as its rate: 44100 or 96000. That is why the rate string serves as the expected frame count
  // below.
  writeText("g.json", stereoGraph(48000));
  for (const char* rate : {"44100", "96000"}) {
    const std::string out = at(std::string("r") + rate + ".wav");
    const RenderRun run = render({at("g.json"), out, "--rate", rate, "--bits", "24"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(number(run.last(), "rate"), std::atoi(rate));
    EXPECT_EQ(number(run.last(), "frames"), std::atoi(rate));
    // The graph's own rate is reported beside the new one, inside the "delivery" object.
    EXPECT_EQ(number(*jsonMember(run.last(), "delivery"), "convertedFrom"), 48000);
    expectReadable(*this, out, run.last());
  }
}

TEST_F(Render, FoldsBedsWithTheFoldDownMatrix) {
  const struct {
    const char* layout;
    int32_t channels;
    const char* probeLayout;
  } beds[] = {{"5.1", 6, "5.1(side)"}, {"7.1", 8, "7.1"}, {"7.1.4", 12, nullptr}};
  for (const auto& bed : beds) {
    // The same names are reused for each layout, so each pass overwrites the graph and both files
    // of the pass before.
    writeText("bed.json", bedGraph(bed.layout, 9600));
    const RenderRun whole = render({at("bed.json"), at("bed.wav")});
    ASSERT_EQ(whole.status, 0) << bed.layout;
    EXPECT_EQ(number(whole.last(), "channels"), bed.channels);
    expectReadable(*this, at("bed.wav"), whole.last(), bed.probeLayout);
    // The graph is rendered a second time with the fold on, and the unfolded file then serves as
    // the input for working the fold out by hand.
    const RenderRun folded = render({at("bed.json"), at("fold.wav"), "--fold", "stereo"});
    ASSERT_EQ(folded.status, 0) << bed.layout;
    EXPECT_EQ(number(folded.last(), "channels"), 2);
    expectReadable(*this, at("fold.wav"), folded.last());
    // The file order of 7.1 swaps the side and back pairs; both fold alike.
    const Audio in = readFile(at("bed.wav"));
    // Both files are decoded to doubles, so the check covers writing and reading as well as the
    // fold.
    const Audio out = readFile(at("fold.wav"));
    std::vector<double> m;
    // The matrix is laid out by input channel, then output: m[c * 2 + o] is the gain from bed
    // channel c to side o. For 5.1 that makes 12 entries, with channel 2 feeding the right side
    // through m[5].
    ASSERT_TRUE(downmixMatrix(bed.channels, 2, m));
    // Takes every 97th frame, which is 99 of the 9600, to keep the check short while still
    // spreading it over the whole file.
    for (size_t i = 0; i < out.frames(); i += 97)
      for (int32_t o = 0; o < 2; ++o) {
        // The expected sample is the plain weighted sum of the bed's channels, with no limiting or
        // scaling after it.
        double sum = 0;
        for (int32_t c = 0; c < bed.channels; ++c)
          if (m[c * 2 + o] != 0) sum += in.channels[c][i] * m[c * 2 + o];
        // The tolerance is far below one step of a 24-bit file, about 1.2e-7, so this holds only
        // while files written without --bits keep much finer samples than that.
        EXPECT_NEAR(out.channels[o][i], sum, 1e-12) << bed.layout << " frame " << i;
      }
  }
}

TEST_F(Render, SlicesAndGrids) {
  writeText("g.json", stereoGraph(12000));
  // The end of a slice is exclusive: 5800 - 1000 gives 4800 frames.
  const RenderRun slice = render({at("g.json"), at("s.wav"), "--from", "1000", "--to", "5800", "--bits", "24"});
  ASSERT_EQ(slice.status, 0);
  EXPECT_EQ(number(slice.last(), "frames"), 4800);
  expectReadable(*this, at("s.wav"), slice.last());
  // --from counts frames of the graph's rate, not of the file's. From 1000 to the end of 12000
  // leaves 11000 frames at 48 kHz, which become 5500 at 24 kHz.
  const RenderRun sliced = render({at("g.json"), at("s2.wav"), "--from", "1000", "--rate", "24000"});
  EXPECT_EQ(number(sliced.last(), "frames"), 5500);

  // A mix with a fader is off both grids: nothing is written, status 0.
  for (const char* grid : {"16", "24"}) {
    const RenderRun off = render({at("g.json"), at("grid.wav"), "--grid", grid, "--bits", "24"});
    EXPECT_EQ(off.status, 0);
    // Being off the grid is reported as an answer, not as an error, so onGrid is read together
    // with a status of 0.
    EXPECT_FALSE(jsonMember(off.last(), "onGrid")->boolean);
    EXPECT_EQ(text(off.last(), "bits"), "24");
    // No earlier step of this test makes grid.wav, so finding it here would mean that the render
    // wrote it.
    EXPECT_FALSE(std::ifstream(at("grid.wav")).good());
  }
  // Silence lies on every grid.
  writeText("quiet.json", R"({"version":3,"rate":48000,"frames":4800})");
  // This graph has no tracks at all, so its output is pure zeros. The 24 grid is combined with
  // 16-bit output too: the grid asked about and the file's format are separate options.
  for (const char* grid : {"16", "24"}) {
    const RenderRun on = render({at("quiet.json"), at("q.wav"), "--grid", grid, "--bits", "16"});
    EXPECT_EQ(on.status, 0);
    // The member appears only in the off-grid answer; a file that was written is reported without
    // it.
    EXPECT_FALSE(has(on.last(), "onGrid"));
    expectReadable(*this, at("q.wav"), on.last());
  }
}

TEST_F(Render, MeasuredFiguresAreThoseOfTheWrittenFile) {
  writeText("g.json", stereoGraph(96000));
  // The 16-bit case matters most: rounding changes the samples, so figures taken from the mix
  // before it was written could differ from those of the file.
  for (const char* bits : {"16", "32f"}) {
    const RenderRun run = render({at("g.json"), at("m.wav"), "--measure", "--bits", bits});
    ASSERT_EQ(run.status, 0);
    const JsonValue* measured = jsonMember(run.last(), "measured");
    ASSERT_NE(measured, nullptr);
    LoudnessReport report;
    // The file is measured again here from its bytes, independently of the line the render
    // printed.
    std::string error;
    // A delivery's true peak is the fine meter's.
    ASSERT_TRUE(measureWavLoudness(fileBytes(at("m.wav")), report, error, TruePeakMeter::kFine)) << error;
    const JsonValue& after = *jsonMember(*measured, "after");
    // These are exact comparisons of doubles, with no tolerance. The render and this test must use
    // the same meter on the same samples, and the printed numbers must survive the trip through
    // JSON.
    EXPECT_EQ(number(after, "integrated"), report.integrated);
    EXPECT_EQ(number(after, "truePeak"), report.truePeak);
    EXPECT_EQ(number(after, "shortTermMax"), report.shortTermMax);
    EXPECT_EQ(number(after, "range"), report.range);
  }
}

TEST_F(Render, BroadcastWaveCarriesItsBextChunk) {
  writeText("g.json", stereoGraph(48000));
  const RenderRun run = render({at("g.json"), at("b.wav"), "--format", "bwf", "--bits", "24"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(text(run.last(), "format"), "bwf");
  expectReadable(*this, at("b.wav"), run.last());
  const std::vector<char> bytes = fileBytes(at("b.wav"));
  // Guards the fixed offsets below, the furthest of which ends at byte 20 + 602 + 47 = 669.
  ASSERT_GT(bytes.size(), 700u);
  // A RIFF file opens with 12 bytes of header, so the first chunk's id is at 12, its size at 16
  // and its body at 20. The offsets below count from 20 and hold only while bext is the first
  // chunk.
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "bext");
  // The originator field follows the 256 bytes of description; the 11 characters compared are the
  // start of its 32.
  EXPECT_EQ(std::string(bytes.begin() + 20 + 256, bytes.begin() + 20 + 267), "Rero Rodadu");
  // The coding history begins after the 602 bytes of fixed fields. 47 is the length of the text
  // expected below, so a change to that text, such as a longer version number, needs this count
  // changed with it.
  const std::string history(bytes.begin() + 20 + 602, bytes.begin() + 20 + 602 + 47);
  EXPECT_EQ(history, "A=PCM,F=48000,W=24,M=stereo,T=Rero Rodadu 1.0.1");
  LoudnessReport report;
  std::string error;
  ASSERT_TRUE(measureWavLoudness(bytes, report, error));
  // The loudness value is a little-endian 16-bit integer in hundredths. The low byte goes through
  // uint8_t so that its sign does not spread: -14.00 is stored as -1400, the bytes 88 FA, and a
  // signed 88 would turn the upper half into FF before the other byte is merged.
  const int16_t integrated = static_cast<int16_t>(static_cast<uint8_t>(bytes[20 + 412]) | bytes[20 + 413] << 8);
  EXPECT_EQ(integrated, static_cast<int16_t>(std::lround(report.integrated * 100)));
}

TEST_F(Render, RefusedCommandLines) {
  writeText("g.json", stereoGraph(4800));
  const std::string g = at("g.json");
  const std::string o = at("o.wav");
  // Each row is a command line and the start of the error it must give. Several rows rely on files
  // prepared after the table, and on tone.wav, which stereoGraph wrote beside the graph.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{g}, "usage: zent-engine render <graph.json> <out.wav>"},
      {{g, "--deliveries"}, "--deliveries needs the file that lists them"},
      {{g, o, "--precision", "48"}, "--precision must be 32 or 64"},
      {{g, o, "--precision"}, "--precision takes 32 or 64"},
      {{g, o, "--host-wait", "0.05"}, "--host-wait must be a number of seconds from 0.1 to 3600"},
      {{g, o, "--host-wait", "3601"}, "--host-wait must be a number of seconds from 0.1 to 3600"},
      {{g, o, "--host-wait", "5s"}, "--host-wait must be a number of seconds from 0.1 to 3600"},
      {{g, o, "--frobnicate"}, "unknown option --frobnicate"},
      {{g, o, "stray"}, "unknown option stray"},
      {{g, o, "--"}, "unknown option --"},
      {{g, o, "--bits", "8"}, "--bits must be 16, 24, 32f or 64f"},
      {{g, o, "--bits"}, "--bits takes 16, 24, 32f or 64f"},
      {{g, o, "--format", "flac", "--bits", "32f"}, "FLAC holds 16 or 24-bit integers: give --bits 16 or 24 with --format flac"},
      {{g, o, "--from", "4800"}, "the slice 4800 to the end is not inside the render's 4800 frames"},
      {{at("none.json"), o}, "cannot open " + at("none.json") + ": no such file or directory"},
      {{o, o}, o + ": "},
      {{g, g}, g + " would overwrite the graph description " + g + ": write the delivery to another file"},
      {{g, at("tone.wav")}, at("tone.wav") + " would overwrite the source " + at("tone.wav") +
                                ": write the delivery to another file"},
      {{g, at("link.json")}, at("link.json") + " would overwrite the graph description"},
      {{at("zero.json"), o}, "the graph is 0 frames long"},
  };
  // Makes o.wav exist as text that is not JSON, so the row that passes it as the graph gets past
  // opening and fails in parsing.
  writeText("o.wav", "not json");
  writeText("zero.json", R"({"version":3,"rate":48000,"frames":0})");
  // The link leads to the graph under another name, so the row that writes to it is refused only
  // if paths are compared by the file they reach and not by their spelling.
  ASSERT_EQ(symlink(g.c_str(), at("link.json").c_str()), 0);
  for (const auto& c : cases) {
    const RenderRun run = render(c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_FALSE(jsonMember(run.last(), "ok")->boolean);
    // Only the beginning is compared, since some rows leave out the tail of the message, such as
    // the parser's own words after the path. When the message is shorter than expected, substr
    // returns all of it and the comparison fails.
    EXPECT_EQ(text(run.last(), "error").substr(0, c.error.size()), c.error);
  }
  // Spellings of the graph's own path are caught too.
  const RenderRun dotted = render({g, dir_ + "/./g.json"});
  EXPECT_EQ(dotted.status, 1);
  // Searched for anywhere in the text, because the message opens with the path as it was typed,
  // "/./" included.
  EXPECT_NE(text(dotted.last(), "error").find("would overwrite the graph description"), std::string::npos);
  // The later of two values wins; precision 32 keeps the file on the float grid.
  const RenderRun twice = render({g, o, "--bits", "16", "--bits", "32f", "--precision", "32"});
  EXPECT_EQ(text(twice.last(), "bits"), "32f");
  EXPECT_EQ(number(twice.last(), "precision"), 32);
}

// The tags file is an input as the graph is: no output may replace it, in
// either form, whichever delivery reads it.
TEST_F(Render, AnOutputOverTheTagsFileIsRefused) {
  writeText("g.json", stereoGraph(4800));
  // Kept in a variable so that the bytes can be compared at the end, after all three attempts.
  const std::string tags = R"({"release":{"title":"Keep"}})";
  writeText("t.json", tags);
  const std::string t = at("t.json");
  // The message names the output as it was spelled and then the tags file as the option gave it,
  // so the first part is added for each attempt.
  const std::string refusal = " would overwrite the tags " + t + ": write the delivery to another file";
  const RenderRun single = render({at("g.json"), t, "--tags", t});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(text(single.last(), "error"), t + refusal);
  const RenderRun dotted = render({at("g.json"), dir_ + "/./t.json", "--tags", t});
  EXPECT_EQ(text(dotted.last(), "error"), dir_ + "/./t.json" + refusal);
  // The first delivery reads the tags and the second would write over them, so the conflict lies
  // between two entries of the list. Neither entry alone shows it.
  writeText("l.json",
            R"({"deliveries":[{"out":")" + at("a.wav") + R"(","tags":")" + t + R"("},{"out":")" + t + R"("}]})");
  const RenderRun list = render({at("g.json"), "--deliveries", at("l.json")});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(text(list.last(), "error"), "delivery 2: " + t + refusal);
  const std::vector<char> kept = fileBytes(t);
  EXPECT_TRUE(std::string(kept.begin(), kept.end()) == tags)
      << "the tags file was replaced (" << kept.size() << " bytes)";
  // The first delivery was valid by itself. Its absence shows that the whole list is checked
  // before anything is written.
  EXPECT_FALSE(std::filesystem::exists(at("a.wav")));
}

// A file the graph names many times is held once: the render of 200 names
// of one 192 kB file equals, byte for byte, the render that names it once
// for every clip, and takes no more memory than it.
TEST_F(Render, AFileNamedManyTimesIsHeldOnce) {
  constexpr int kNames = 200;
  writeSource("tone.wav", 2, 48000);
  // Builds both graphs with identical clips. Only the source list and the clips' source indexes
  // differ: clip 7 refers to source 7 in one and to source 0 in the other.
  auto graph = [](bool named) {
    std::string sources, clips;
    for (int i = 0; i < kNames; ++i) {
      // The same name is repeated, with a comma before each entry but the first.
      sources += std::string(i ? "," : "") + "\"tone.wav\"";
      // Clips start 240 frames apart and last 24000, so up to 100 sound together; the gain of 0.01
      // keeps their sum small. The last starts at 199 * 240 = 47760 and ends at 71760, inside the
      // 72000 frames.
      clips += std::string(i ? "," : "") + R"({"source":)" + std::to_string(named ? i : 0) + R"(,"at":)" +
               std::to_string(i * 240) + R"(,"length":24000,"gain":0.01})";
    }
    return R"({"version":3,"rate":48000,"frames":72000,"buses":1,"sources":[)" + (named ? sources : "\"tone.wav\"") +
           R"(],"tracks":[{"clips":[)" + clips + R"(],"out":0}]})";
  };
  writeText("many.json", graph(true));
  writeText("once.json", graph(false));
  // Each render is a process of its own, so the two peak figures do not affect one another.
  const RenderRun many = render({at("many.json"), at("many.wav"), "--memory"});
  const RenderRun once = render({at("once.json"), at("once.wav"), "--memory"});
  ASSERT_EQ(many.status, 0);
  ASSERT_EQ(once.status, 0);
  // Wrapped in EXPECT_TRUE so that a mismatch does not print the contents of two whole files.
  EXPECT_TRUE(fileBytes(at("many.wav")) == fileBytes(at("once.wav")));
  // Held 200 times, the file's floats would take 38 MB more.
  EXPECT_LT(number(many.last(), "peakMemory") - number(once.last(), "peakMemory"), 8e6);
}

TEST_F(Render, FailedDeliveryLeavesTheOldFile) {
  writeText("g.json", stereoGraph(4800));
  // Stands in for a delivery from an earlier run. Its three bytes are no valid audio, so any write
  // to the file would show.
  writeText("keep.wav", "old");
  const RenderRun run = render({at("g.json"), at("keep.wav"), "--format", "adm", "--bits", "24"});
  EXPECT_EQ(run.status, 1);
  // An exit status of 1 is not enough: the old bytes must still be there, neither truncated nor
  // removed.
  EXPECT_EQ(fileBytes(at("keep.wav")), std::vector<char>({'o', 'l', 'd'}));
}

// A source whose data ends before its header says plays as far as it goes
// and is named on a line of its own before the result: the file equals the
// render of a whole file of the frames that are there.
TEST_F(Render, CutShortSourcesAreNamedBeforeTheResult) {
  const struct {
    const char* name;
    bool aiff;
    uint16_t channels;
  } cases[] = {{"cut.wav", false, 1}, {"cut.aiff", true, 2}};
  // The last two arguments are the frames the header declares and the frames really present. This
  // source is complete and forms the first track in both graphs, so only the second source can
  // bring up a notice.
  zent::test::writeFile(at("whole.wav"), zent::test::cutShortFile(false, 2, 4800, 4800));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declares 4800 frames and holds 1600, while "short" below declares just the 1600 it holds.
    // The two should sound alike and differ only in the notice.
    zent::test::writeFile(at(c.name), zent::test::cutShortFile(c.aiff, c.channels, 4800, 1600));
    // The name has no extension, though it holds WAV in one case and AIFF in the other, so nothing
    // in the name tells the format.
    zent::test::writeFile(at("short"), zent::test::cutShortFile(c.aiff, c.channels, 1600, 1600));
    // Both clips ask for 4800 frames, more than the second source can give, so the mix has to go
    // on after that source runs out.
    const auto graph = [](const std::string& second) {
      return R"({"version":3,"rate":48000,"frames":4800,"sources":["whole.wav",")" + second +
             R"("],"tracks":[{"clips":[{"source":0,"length":4800}],"fader":{"value":0.5}},
                            {"clips":[{"source":1,"length":4800}],"fader":{"value":0.5}}]})";
    };
    writeText("cut.json", graph(c.name));
    writeText("short.json", graph("short"));
    const RenderRun cut = render({at("cut.json"), at("cut-mix.wav")});
    const RenderRun whole = render({at("short.json"), at("short-mix.wav")});
    ASSERT_EQ(cut.status, 0);
    // Exactly one notice and one result. This is an ASSERT because the lines are indexed below.
    ASSERT_EQ(cut.lines.size(), 2u);
    const JsonValue& line = cut.lines[0];
    // Collects the member names to check their order as well as their presence.
    std::vector<std::string> names;
    for (const JsonMember& m : line.members) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"event", "source", "path", "cutShort"}));
    EXPECT_EQ(text(line, "event"), "source");
    // The index counts from 0 in the graph's source list, so the second source is 1.
    EXPECT_EQ(number(line, "source"), 1);
    EXPECT_EQ(text(line, "path"), at(c.name));
    const JsonValue* shortBy = jsonMember(line, "cutShort");
    ASSERT_NE(shortBy, nullptr);
    EXPECT_EQ(number(*shortBy, "declaredFrames"), 4800);
    EXPECT_EQ(number(*shortBy, "frames"), 1600);
    EXPECT_TRUE(jsonMember(cut.last(), "ok")->boolean);
    // A source that is merely shorter than its clip is not reported; the notice is for a header
    // that promises more than the file holds.
    EXPECT_EQ(whole.lines.size(), 1u);
    EXPECT_EQ(fileBytes(at("cut-mix.wav")), fileBytes(at("short-mix.wav")));
  }
}

}  // namespace
}  // namespace zent::engine::test
