// Decode speed of our readers in process (FLAC, MP3, Opus, Vorbis, ALAC
// M4A 24-bit, AAC M4A 256 kb/s): the whole file decoded to float channels,
// nothing written. Files: 60 s of stereo tones, made once. These figures
// stand alone; the comparison with the peer tools, whole process against
// whole process, each writing a file, is scripts/peer-bench.sh.
#include <benchmark/benchmark.h>

#include <map>

#include "engine/decode/compressed_readers.h"
#include "engine/decode/flac_reader.h"
#include "engine/decode/mp3_reader.h"
#include "engine/decode/ogg_reader.h"
#include "tests/engine/decode/formats/codec_tools.h"

namespace zent::engine::decode {
namespace {

// 2,880,000 frames, the 60 seconds that the realtime counter below relies on.
constexpr size_t kFrames = 60 * 48000;

// The first call makes all six files, whichever is asked for; later calls only look up a path.
// `dir` must be declared before `files`, whose initializer writes into it, and both last until the
// program exits, so the returned reference stays valid.
const std::string& encoded(const std::string& name) {
  static test::ScratchDir dir;
  static const std::map<std::string, std::string> files = [] {
    const std::string wav = dir.path("source.wav");
    test::writeSourceWav(wav, test::makeSignal(48000, 2, kFrames), 16);
    test::runTool("flac", {"-s", "-f", "-o", dir.path("a.flac"), wav});
    test::runTool("lame", {"--quiet", "-b", "192", wav, dir.path("a.mp3")});
    test::runTool("opusenc", {"--quiet", "--bitrate", "128", wav, dir.path("a.opus")});
    test::runTool("oggenc", {"-Q", wav, "-o", dir.path("a.ogg")});
    // ALAC alone gets a 24-bit source; the other encoders share the 16-bit one.
    const std::string wav24 = dir.path("source24.wav");
    test::writeSourceWav(wav24, test::makeSignal(48000, 2, kFrames), 24);
    test::runTool("ffmpeg", {"-v", "error", "-y", "-i", wav24, "-c:a", "alac", dir.path("alac.m4a")});
    test::runTool("ffmpeg", {"-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "256k", dir.path("aac.m4a")});
    return std::map<std::string, std::string>{{"flac", dir.path("a.flac")},
                                              {"mp3", dir.path("a.mp3")},
                                              {"opus", dir.path("a.opus")},
                                              {"vorbis", dir.path("a.ogg")},
                                              {"alac", dir.path("alac.m4a")},
                                              {"aac", dir.path("aac.m4a")}};
  }();
  // An unknown name throws here instead of yielding an empty path.
  return files.at(name);
}

using Reader = bool (*)(const std::string&, DecodedAudio&, DecodedFileInfo&, DecodeReason&, std::string&);

void readerBenchmark(benchmark::State& state, Reader read, const std::string& name) {
  // Fetched before the loop, so encoding the files is not timed.
  const std::string& path = encoded(name);
  for (auto _ : state) {
    // Fresh results in each pass keep buffers from being reused, so their allocation and release
    // count toward the time.
    DecodedAudio audio;
    DecodedFileInfo info;
    DecodeReason reason = kNone;
    std::string error;
    // SkipWithError does not leave the loop body; the pass finishes and the loop then ends.
    if (!read(path, audio, info, reason, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(audio.channels.data());
  }
  // The 60 seconds are multiplied by the iterations and divided by the elapsed time, giving
  // seconds of audio per second: a decode taking 0.1 s shows 600.
  state.counters["realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FlacReader(benchmark::State& state) { readerBenchmark(state, readFlacFile, "flac"); }
void BM_Mp3Reader(benchmark::State& state) { readerBenchmark(state, readMp3File, "mp3"); }
// Opus and Vorbis share readOggFile, so only the file tells these two runs apart.
void BM_OpusReader(benchmark::State& state) { readerBenchmark(state, readOggFile, "opus"); }
void BM_VorbisReader(benchmark::State& state) { readerBenchmark(state, readOggFile, "vorbis"); }

void BM_AlacM4aReader(benchmark::State& state) { readerBenchmark(state, readMp4File, "alac"); }
// Both M4A files have the same kind of container but go through different readers, so the two
// figures compare more than the codecs.
void BM_AacM4aReader(benchmark::State& state) { readerBenchmark(state, readWithAudioToolbox, "aac"); }

// The unit changes only how times are printed, not the realtime counter.
BENCHMARK(BM_FlacReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlacM4aReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacM4aReader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::decode

BENCHMARK_MAIN();
