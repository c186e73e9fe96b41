/*
 * Writes WAV files, loads them through loadSourceFile or loadRenderSources and compares what the
 * source reads back with a figure reached another way: the quantised input, the file reader's own
 * decoding or a fold of a single frame. The first function takes one file, the second a graph's
 * list, whose rates and summed size are checked as well. Failures come from missing files,
 * mismatched rates, too many channels and staged shortages of memory, and each is held to its
 * exact message. The memory limit and the machine's pretended room reach past the call under test,
 * so both are kept to a short stretch around it.
 */
#include "engine/mix/source_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/graph/fold.h"
#include "engine/stream/source.h"
#include "tests/engine/mix/wav_files.h"

namespace zent::engine {
namespace {

using test::SampleFormat;

// The sample kind each file format must be held in: 0 for single precision, 1 for double. Up to 24
// bits fit a float's significand, so of the integer formats only the 32-bit one needs doubles.
struct KindCase {
  SampleFormat format;
  uint8_t kind;
};

// The second channel climbs by 1e-9 a frame, far below a float's step of about 3e-8 near 0.3 but
// about two steps of a 32-bit integer. Narrowing the I32 or F64 file to floats on the way would
// therefore break the exact comparison.
TEST(SourceFiles, EverySampleKind) {
  const KindCase cases[] = {{SampleFormat::U8, 0},  {SampleFormat::I16, 0}, {SampleFormat::I24, 0},
                            {SampleFormat::I32, 1}, {SampleFormat::F32, 0}, {SampleFormat::F64, 1}};
  std::vector<double> interleaved;
  for (int i = 0; i < 300; ++i) {
    interleaved.push_back(std::sin(0.01 * i + 0.123456789) * 0.9);
    interleaved.push_back(-0.3 + 1e-9 * i);
  }
  for (const KindCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const std::string path = test::writeWav("kind", c.format, 48000, 2, interleaved);
    Source source;
    std::string error;
    ASSERT_TRUE(loadSourceFile(path, source, error, 0)) << error;
    EXPECT_EQ(source.sampleKind, c.kind);
    EXPECT_EQ(source.channels, 2);
    EXPECT_EQ(source.frames, 300);
    std::vector<double> left(300), right(300);
    source.read(0, 300, left.data(), right.data());
    for (size_t i = 0; i < 300; ++i) {
      // Equality is exact because the expected value is what the format itself can hold of the
      // sample, rounding included; loading may add no error of its own.
      ASSERT_EQ(left[i], test::quantised(c.format, interleaved[2 * i])) << i;
      ASSERT_EQ(right[i], test::quantised(c.format, interleaved[2 * i + 1])) << i;
    }
    std::filesystem::remove(path);
  }
}

TEST(SourceFiles, CompandedSamplesLoadAsSinglePrecision) {
  std::vector<double> codes;
  // One frame for each value of a byte, so that every code of both laws is decoded.
  for (int i = 0; i < 256; ++i) codes.push_back(i);
  for (SampleFormat format : {SampleFormat::ALaw, SampleFormat::MuLaw}) {
    const std::string path = test::writeWav("law", format, 8000, 1, codes);
    // The reader's decoding to doubles is the reference. Companded codes expand to fewer bits than
    // a float's significand holds, so a source kept in floats must still give exactly the same
    // doubles.
    AudioFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, error)) << error;
    std::vector<double> reference(256);
    double* out[1] = {reference.data()};
    ASSERT_TRUE(reader.readDouble(0, 256, out, 1, error)) << error;
    Source source;
    ASSERT_TRUE(loadSourceFile(path, source, error, 0)) << error;
    EXPECT_EQ(source.sampleKind, 0);
    std::vector<double> left(256), right(256);
    source.read(0, 256, left.data(), right.data());
    EXPECT_EQ(left, reference);
    // A mono source fills both outputs of read with its one channel.
    EXPECT_EQ(right, reference);
    std::filesystem::remove(path);
  }
}

TEST(SourceFiles, FoldsAndChannelRules) {
  const int64_t frames = 40000;  // crosses the 16384-frame fold pieces
  // Each channel has its own level, 0.01 apart, so a swapped channel shows in the fold. The small
  // ramp repeats every 1000 frames, which does not divide 16384, so a second piece read again from
  // the start of the file would show as well. Values are rounded to float first, so that the F32
  // file stores them exactly.
  auto channelsOf = [&](int count) {
    std::vector<double> interleaved;
    for (int64_t i = 0; i < frames; ++i) {
      for (int c = 0; c < count; ++c) interleaved.push_back(static_cast<float>((c + 1) * 0.01 + 1e-6 * (i % 1000)));
    }
    return interleaved;
  };
  struct Case {
    int channels, fold, outChannels;
  };
  // The trace number joins the two figures: 62 is six channels folded to two.
  for (const Case& c : {Case{6, 2, 2}, Case{6, 1, 1}, Case{4, 2, 2}, Case{4, 1, 1}, Case{3, 1, 1}, Case{5, 2, 2}}) {
    SCOPED_TRACE(c.channels * 10 + c.fold);
    const std::vector<double> interleaved = channelsOf(c.channels);
    const std::string path = test::writeWav("fold", SampleFormat::F32, 48000, c.channels, interleaved);
    Source source;
    std::string error;
    ASSERT_TRUE(loadSourceFile(path, source, error, c.fold)) << error;
    EXPECT_EQ(source.channels, c.outChannels);
    EXPECT_EQ(source.sampleKind, 0);
    std::vector<double> left(static_cast<size_t>(frames)), right(left);
    source.read(0, static_cast<int32_t>(frames), left.data(), right.data());
    // The first and last frames and the two on either side of the first piece boundary, where a
    // wrong offset would show.
    for (int64_t i : {int64_t{0}, int64_t{16383}, int64_t{16384}, frames - 1}) {
      std::vector<float> in(static_cast<size_t>(c.channels));
      std::vector<const float*> pointers;
      for (int k = 0; k < c.channels; ++k) in[static_cast<size_t>(k)] = static_cast<float>(interleaved[static_cast<size_t>(i * c.channels + k)]);
      for (int k = 0; k < c.channels; ++k) pointers.push_back(&in[static_cast<size_t>(k)]);
      float outLeft = 0, outRight = 0;
      float* out[2] = {&outLeft, &outRight};
      // Folding this frame by itself gives the expected value, so the test holds the piecewise
      // load to the same arithmetic whatever the fold's weights are.
      foldChannels(c.outChannels, pointers.data(), c.channels, 1, out);
      ASSERT_EQ(left[static_cast<size_t>(i)], outLeft) << i;
      if (c.outChannels == 2) {
        ASSERT_EQ(right[static_cast<size_t>(i)], outRight) << i;
      }
    }
    std::string noFold;
    // With a fold of 0 the same file is refused. The source still holds the load made above, and
    // the failure must empty it, not leave the old audio in place.
    EXPECT_FALSE(loadSourceFile(path, source, noFold, 0));
    EXPECT_EQ(noFold, path + " has more than two channels");
    EXPECT_EQ(source.frames, 0);
    std::filesystem::remove(path);
  }
  // One or two channels are never folded.
  const std::string mono = test::writeWav("mono", SampleFormat::I16, 48000, 1, {0.5, -0.5});
  Source source;
  std::string error;
  ASSERT_TRUE(loadSourceFile(mono, source, error, 2));
  EXPECT_EQ(source.channels, 1);
  std::filesystem::remove(mono);
}

TEST(SourceFiles, RenderSourcesAndTheirFailures) {
  const std::string a = test::writeWav("a", SampleFormat::I16, 48000, 2, {0.5, -0.5});
  const std::string b = test::writeWav("b", SampleFormat::I16, 44100, 1, {0.25});
  Graph graph;
  graph.sources = {a, b};
  std::vector<Source> sources;
  std::string error;
  // The graph's rate is still its default of 48000, so the first file passes and the second is the
  // one named. Both entries remain after the failure, and a caller must go by the return value,
  // not by the size of the list.
  EXPECT_FALSE(loadRenderSources(graph, sources, error));
  EXPECT_EQ(error, b + " is at 44100 Hz, the graph at 48000 Hz");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].frames, 1);
  EXPECT_EQ(sources[1].rate, 44100);  // the loaded source stays
  graph.rate = 44100;
  graph.sources = {b};
  // The vector still holds two sources from the failed call; a new load replaces them and does not
  // add to them.
  EXPECT_TRUE(loadRenderSources(graph, sources, error));
  EXPECT_EQ(sources.size(), 1u);
  graph.sources = {a + ".missing"};
  EXPECT_FALSE(loadRenderSources(graph, sources, error));
  EXPECT_EQ(error, "cannot open " + a + ".missing: no such file or directory");
  graph.sources.clear();
  // A graph without sources is a success, and it also clears whatever the vector held before.
  EXPECT_TRUE(loadRenderSources(graph, sources, error));
  EXPECT_TRUE(sources.empty());

  Source source;
  const std::string big = test::writeWav("big", SampleFormat::I16, 48000, 2, std::vector<double>(20000, 0.1));
  {
    // The 10,000 stereo frames take 40,000 bytes a channel as floats, above the limit of 20,000,
    // so the storage for the samples is what fails.
    zent::test::FailLargeAllocations limit(20000);
    EXPECT_FALSE(loadSourceFile(big, source, error, 0));
    EXPECT_EQ(error, big + ": not enough memory for its audio");
  }
  std::filesystem::remove(big);
  // A load that ran out of memory leaves the source without any storage.
  EXPECT_EQ(source.data(), nullptr);
  // Here the reader's fetch buffer is what cannot be had: a three-channel
  // 24-bit file folded to stereo fetches 9 bytes a frame for 4 bytes of
  // samples per channel. Running out is named, not taken for a bad file.
  const std::string three = test::writeWav("three", SampleFormat::I24, 48000, 3, std::vector<double>(60000, 0.1));
  {
    // The 20,000 frames need 80,000 bytes a channel, which passes under the limit of 100,000.
    // Fetching even one piece of 16,384 frames at 9 bytes each takes 147,456 and does not.
    zent::test::FailLargeAllocations limit(100000);
    EXPECT_FALSE(loadSourceFile(three, source, error, 2));
    EXPECT_EQ(error, three + ": not enough memory to read the audio");
  }
  std::filesystem::remove(three);
  std::filesystem::remove(a);
  std::filesystem::remove(b);
}

// Three sources of 1,000,000 bytes each as they are held: 16-bit stereo in
// floats, 32-bit mono in doubles, 32-bit four channels folded to stereo
// floats. Their sum is weighed against the machine before any is loaded.
struct NeedCase {
  const char* name;
  // Bytes of room the machine is made to report while the case runs.
  uint64_t machine;
  bool missing;       // a fourth source whose file is not there
  const char* error;  // nullptr: every source loads
};

TEST(SourceFiles, TheSumOfTheSourcesMustFitTheMachine) {
  // The frame count gives each source its 1,000,000 bytes: 125,000 x 2 channels x 4 bytes, 125,000
  // x 1 x 8, and 125,000 x 2 x 4 once the four channels are folded. The last is counted by what is
  // held, not by the 2,000,000 bytes of samples in its file.
  const int frames = 125000;
  const std::string stereo =
      test::writeWav("need2", SampleFormat::I16, 48000, 2, std::vector<double>(2 * frames, 0.25));
  const std::string wide = test::writeWav("need1", SampleFormat::I32, 48000, 1, std::vector<double>(frames, 0.25));
  const std::string four = test::writeWav("need4", SampleFormat::I32, 48000, 4, std::vector<double>(4 * frames, 0.25));
  // A sum equal to the room is accepted and one byte less is refused. The message rounds the room
  // down to whole megabytes, so 2,999,999 reads as 2 MB and 900,000 as 0 MB. In the last case a
  // room of 1 byte would refuse any sum, yet the missing file must be what is reported.
  const NeedCase cases[] = {
      {"the sum fits exactly", 3000000, false, nullptr},
      {"each fits, the sum does not", 2999999, false, "the graph's sources need 3 MB held whole; there are 2 MB"},
      {"far short", 900000, false, "the graph's sources need 3 MB held whole; there are 0 MB"},
      {"a header that cannot be read leaves the loading to say so", 1, true, "cannot open /nonexistent/need.wav: no such file or directory"},
  };
  for (const NeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    graph.sources = {stereo, wide, four};
    // Runs parallel to the sources: only the four-channel file asks for a fold. The missing file
    // is appended without an entry here.
    graph.folds = {0, 0, 2};
    if (c.missing) graph.sources.push_back("/nonexistent/need.wav");
    setMachineRoomOverride(c.machine);
    std::vector<Source> sources;
    std::string error;
    const bool loaded = loadRenderSources(graph, sources, error);
    // Put back before the checks, since a failing ASSERT leaves the test at once and would carry
    // the pretended room into later ones.
    setMachineRoomOverride(0);
    EXPECT_EQ(loaded, c.error == nullptr);
    EXPECT_EQ(error, c.error ? c.error : "");
    // A refused sum must leave nothing loaded. The case with the missing file is left out because
    // there the loading does run, and sources ahead of the failing one may already be held.
    if (c.error && !c.missing) {
      EXPECT_TRUE(sources.empty());
    }
    if (!c.error) {
      ASSERT_EQ(sources.size(), 3u);
      EXPECT_EQ(sources[0].sampleKind, 0);
      EXPECT_EQ(sources[1].sampleKind, 1);
      EXPECT_EQ(sources[2].channels, 2);
    }
  }
  for (const std::string& path : {stereo, wide, four}) std::filesystem::remove(path);
}

}  // namespace
}  // namespace zent::engine
