// Read and write throughput of WAV images in memory, in samples per second.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"

namespace zent::engine {
namespace {

// Times three operations on the same 2^20-frame stereo signal: encoding it to a WAV image in
// memory, reading a whole image back, and converting the sample data alone. The read and decode
// functions encode their image before the timed loop, so that encoding stays out of their figures.
// The registrations at the end supply the format, and for writing also the dither, which the
// functions take from state.range in that order.
constexpr size_t kFrames = 1 << 20;

Audio stereoSignal() {
  Audio audio;
  audio.rate = 48000;
  audio.channels.assign(2, std::vector<double>(kFrames));
  for (size_t i = 0; i < kFrames; ++i) {
    audio.channels[0][i] = 0.7 * std::sin(0.01 * static_cast<double>(i));
    audio.channels[1][i] = 0.5 * std::cos(0.013 * static_cast<double>(i));
  }
  return audio;
}

// The static is built on the first call and handed out by reference afterwards, so the benchmarks
// share one signal instead of recomputing 2 x 1048576 sines and cosines for each run.
const Audio& signal() {
  static const Audio audio = stereoSignal();
  return audio;
}

void writeWavImage(benchmark::State& state) {
  const auto format = static_cast<int32_t>(state.range(0));
  const auto dither = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> out;
  std::string error;
  for (auto _ : state) {
    if (!encodeWav(signal(), format, dither, 0, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts samples, not frames: one iteration is 1048576 frames x 2 channels = 2097152 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames * 2));
}

void readWavImage(benchmark::State& state) {
  const auto format = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> image;
  std::string error;
  encodeWav(signal(), format, kNoDither, 0, image, error);
  Audio audio;
  for (auto _ : state) {
    if (!readAudioMemory(image.data(), image.size(), audio, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(audio.channels[0].data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames * 2));
}

// The sample conversion alone, into arrays that already exist: what the
// whole read costs beyond allocating and first touching the record.
void decodeWavImage(benchmark::State& state) {
  const auto format = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> image;
  std::string error;
  encodeWav(signal(), format, kNoDither, 0, image, error);
  // The header is parsed once, ahead of the loop; it gives the decoder the sample layout and the
  // offset at which the samples start.
  MemoryBytes source(image.data(), image.size());
  AudioFileHeader header;
  readAudioHeader(source, header, error);
  // Sizing the vectors writes zeros to every element, so their memory is already touched when
  // timing starts.
  std::vector<double> left(kFrames), right(kFrames);
  double* out[2] = {left.data(), right.data()};
  for (auto _ : state) {
    decodePcmToDouble(header, image.data() + header.dataOffset, kFrames, out, 2);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames * 2));
}

// Arguments: format (0 int16, 1 int24, 2 float32), dither (0 none, 1 triangular, 2 shaped).
BENCHMARK(writeWavImage)
    ->ArgNames({"format", "dither"})
    ->Args({kWavInt16, kNoDither})
    ->Args({kWavInt24, kNoDither})
    ->Args({kWavFloat32, kNoDither})
    ->Args({kWavInt16, kTriangularDither})
    ->Args({kWavInt16, kShapedDither})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(readWavImage)
    ->ArgNames({"format"})
    ->Arg(kWavInt16)
    ->Arg(kWavInt24)
    ->Arg(kWavFloat32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decodeWavImage)
    ->ArgNames({"format"})
    ->Arg(kWavInt16)
    ->Arg(kWavInt24)
    ->Arg(kWavFloat32)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
