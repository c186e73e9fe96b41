// Decode speed of the FLAC, MP3, Opus and Vorbis readers, each beside the
// reference command-line decoder on the same file in the same run: flac -t
// (decode and checksum, nothing written), ffmpeg to its null output, and
// opusdec and oggdec writing to /dev/null. The tools' times include
// starting their process. Files: 60 s of stereo tones, made once. The ALAC
// (24-bit) and AAC (256 kb/s) M4A readers are timed alone; their
// whole-process comparison with ffmpeg is scripts/peer-bench.sh.
#include <benchmark/benchmark.h>

#include <map>

#include "engine/decode/compressed_readers.h"
#include "engine/decode/flac_reader.h"
#include "engine/decode/mp3_reader.h"
#include "engine/decode/ogg_reader.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

constexpr size_t kFrames = 60 * 48000;

const std::string& encoded(const std::string& name) {
  static test::ScratchDir dir;
  static const std::map<std::string, std::string> files = [] {
    const std::string wav = dir.path("source.wav");
    test::writeSourceWav(wav, test::makeSignal(48000, 2, kFrames), 16);
    test::runTool("flac", {"-s", "-f", "-o", dir.path("a.flac"), wav});
    test::runTool("lame", {"--quiet", "-b", "192", wav, dir.path("a.mp3")});
    test::runTool("opusenc", {"--quiet", "--bitrate", "128", wav, dir.path("a.opus")});
    test::runTool("oggenc", {"-Q", wav, "-o", dir.path("a.ogg")});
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
  return files.at(name);
}

using Reader = bool (*)(const std::string&, DecodedAudio&, DecodedFileInfo&, DecodeReason&, std::string&);

void readerBenchmark(benchmark::State& state, Reader read, const std::string& name) {
  const std::string& path = encoded(name);
  for (auto _ : state) {
    DecodedAudio audio;
    DecodedFileInfo info;
    DecodeReason reason = kNone;
    std::string error;
    if (!read(path, audio, info, reason, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(audio.channels.data());
  }
  state.counters["realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}

void toolBenchmark(benchmark::State& state, const std::string& tool, const std::string& name,
                   std::vector<std::string> (*arguments)(const std::string&)) {
  const std::string& path = encoded(name);
  for (auto _ : state) {
    if (test::runProgram("/usr/bin/" + tool, arguments(path)).exitStatus != 0) state.SkipWithError("tool failed");
  }
  state.counters["realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FlacReader(benchmark::State& state) { readerBenchmark(state, readFlacFile, "flac"); }
void BM_FlacTool(benchmark::State& state) {
  toolBenchmark(state, "flac", "flac", [](const std::string& p) { return std::vector<std::string>{"-s", "-t", p}; });
}
void BM_Mp3Reader(benchmark::State& state) { readerBenchmark(state, readMp3File, "mp3"); }
void BM_Mp3Ffmpeg(benchmark::State& state) {
  toolBenchmark(state, "ffmpeg", "mp3", [](const std::string& p) {
    return std::vector<std::string>{"-v", "error", "-threads", "1", "-i", p, "-f", "null", "-"};
  });
}
void BM_OpusReader(benchmark::State& state) { readerBenchmark(state, readOggFile, "opus"); }
void BM_OpusTool(benchmark::State& state) {
  toolBenchmark(state, "opusdec", "opus", [](const std::string& p) {
    return std::vector<std::string>{"--quiet", "--float", p, "/dev/null"};
  });
}
void BM_VorbisReader(benchmark::State& state) { readerBenchmark(state, readOggFile, "vorbis"); }
void BM_VorbisTool(benchmark::State& state) {
  toolBenchmark(state, "oggdec", "vorbis", [](const std::string& p) {
    return std::vector<std::string>{"-Q", p, "-o", "/dev/null"};
  });
}

void BM_AlacM4aReader(benchmark::State& state) { readerBenchmark(state, readMp4File, "alac"); }
void BM_AacM4aReader(benchmark::State& state) { readerBenchmark(state, readWithAudioToolbox, "aac"); }

BENCHMARK(BM_FlacReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mp3Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3Ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpusReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VorbisReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AlacM4aReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacM4aReader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::decode

BENCHMARK_MAIN();
