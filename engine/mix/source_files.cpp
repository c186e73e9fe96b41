/*
 * Loads a graph's audio files into memory before a render and decides how each one is held.
 * loadRenderSources first totals the need from the file headers, then walks the sources in order,
 * loading the first use of each file and fold through loadSourceFile and making later uses views
 * of it. loadSourceFile wraps loadWhole, which opens the file, picks channel count and sample
 * width, allocates and reads. The folding itself happens in readFramesFolded. The size estimate
 * and the loader apply the same width and channel rules, so a change to one has to be made in the
 * other.
 */
#include "engine/mix/source_files.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/graph/fold.h"

namespace zent::engine {

namespace {

constexpr int64_t kFoldPiece = 16384;

// Files of one or two channels keep their count whatever the fold. A 6-channel file gives 1
// channel with fold 1 and 2 with fold 2; with fold 0 it stays at 6, which loadWhole refuses.
int32_t foldedChannels(int32_t fileChannels, int32_t fold) {
  if (fold == 0 || fileChannels < 3) return fileChannels;
  return fold == 1 ? 1 : 2;
}

// The index of each source's first use of the same file with the same fold:
// a file named many times is loaded once and the later uses view it.
std::vector<int64_t> firstUses(const Graph& graph) {
  std::vector<int64_t> first(graph.sources.size());
  std::map<std::pair<std::string, int32_t>, int64_t> seen;
  for (size_t i = 0; i < graph.sources.size(); ++i) {
    // The fold list may be shorter than the source list; a source without an entry has fold 0.
    const int32_t fold = i < graph.folds.size() ? graph.folds[i] : 0;
    // try_emplace leaves an existing entry alone, so a repeat gets the earlier index. Sources a,
    // b, a with equal folds give 0, 1, 0; if the last a has another fold, they give 0, 1, 2.
    first[i] = seen.try_emplace({graph.sources[i], fold}, static_cast<int64_t>(i)).first->second;
  }
  return first;
}

}  // namespace

bool readFramesFolded(AudioFileReader& reader, int32_t fold, int64_t start, int64_t count, float* const* out,
                      std::vector<float>& scratch, std::string& error) {
  if (start < 0 || count < 0) {
    error = "frames past the end of the file";
    return false;
  }
  const int32_t c = reader.channels();
  const int32_t outCount = foldedChannels(c, fold);
  // A 5-channel file with fold 2 is not read whole: readCount becomes 2, equal to outCount, and it
  // takes the direct read below.
  const bool whole = fold == 0 || c < 3 || c == 4 || c == 6;
  const int32_t readCount = whole ? c : outCount;
  if (readCount == outCount) {
    return reader.readFloat(static_cast<uint64_t>(start), static_cast<uint64_t>(count), out, outCount, error);
  }
  try {
    scratch.resize(static_cast<size_t>(c) * kFoldPiece);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to fold the audio";
    return false;
  }
  if (count == 0) return true;
  // Six pointers are enough because only files of 4 or 6 channels get this far.
  float* pieces[6];
  for (int32_t k = 0; k < c; ++k) pieces[k] = scratch.data() + static_cast<size_t>(k) * kFoldPiece;
  // A count of 40000 runs as pieces of 16384, 16384 and 7232 frames, so scratch stays the same
  // size however long the file is.
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(kFoldPiece, count - done);
    if (!reader.readFloat(static_cast<uint64_t>(start + done), static_cast<uint64_t>(n), pieces, c, error)) return false;
    // out[1] is touched only for a stereo result, since a mono caller need not supply a second
    // pointer.
    float* destinations[2] = {out[0] + done, outCount > 1 ? out[1] + done : nullptr};
    foldChannels(outCount, pieces, c, n, destinations);
    done += n;
  }
  return true;
}

namespace {

bool loadWhole(const std::string& path, Source& source, std::string& error, int32_t fold, CutShort* cut) {
  AudioFileReader reader;
  if (!reader.open(path, error)) return false;
  if (cut) *cut = reader.cutShort();
  const int32_t fileChannels = reader.channels();
  const int64_t frames = static_cast<int64_t>(reader.frames());
  if (fold == 0 && fileChannels >= 3) {
    error = path + " has more than two channels";
    return false;
  }
  const bool folded = fold != 0 && fileChannels >= 3;
  const int32_t channels = foldedChannels(fileChannels, fold);
  // Folded audio is always held as floats, because readFramesFolded delivers nothing wider.
  const bool wide = !folded && !reader.isFloatExact();
  auto data = std::make_unique<SourceData>();
  // Worked out in double so that a huge frame count in a header cannot overflow an integer. Stereo
  // of 48000 frames held wide comes to 768000 bytes.
  const double bytes = static_cast<double>(channels) * static_cast<double>(frames) * (wide ? 8 : 4);
  if (!fitsInMemory(bytes) || !data->allocate(channels, frames, wide)) {
    error = path + ": not enough memory for its audio";
    return false;
  }
  std::string reason;
  bool ok;
  if (wide) {
    double* out[2] = {data->doubleChannel(0), data->doubleChannel(1)};
    ok = reader.readDouble(0, static_cast<uint64_t>(frames), out, channels, reason);
  } else {
    float* out[2] = {data->floatChannel(0), data->floatChannel(1)};
    std::vector<float> scratch;
    ok = readFramesFolded(reader, folded ? fold : 0, 0, frames, out, scratch, reason);
  }
  if (!ok) {
    error = path + ": " + reason;
    return false;
  }
  // The source is filled in only after the read has succeeded.
  source.rate = reader.rate();
  source.channels = channels;
  source.frames = frames;
  source.sampleKind = wide ? 1 : 0;
  std::unique_ptr<SourceData> whole = std::move(data);
  source.adoptData(whole);
  return true;
}

}  // namespace

bool loadSourceFile(const std::string& path, Source& source, std::string& error, int32_t fold, CutShort* cut) {
  source.clear();
  try {
    if (loadWhole(path, source, error, fold, cut)) return true;
  } catch (const std::bad_alloc&) {
    error = path + ": not enough memory for its audio";
  } catch (const std::length_error&) {
    error = path + ": not enough memory for its audio";
  }
  // Reached by a false return and by both exceptions alike, so no failure leaves old or partial
  // contents behind.
  source.clear();
  return false;
}

bool wholeSourceBytes(const Graph& graph, double& bytes) {
  bytes = 0;
  AudioFileReader reader;
  std::string error;
  const std::vector<int64_t> first = firstUses(graph);
  for (size_t i = 0; i < graph.sources.size(); ++i) {
    if (first[i] != static_cast<int64_t>(i)) continue;
    const int32_t fold = i < graph.folds.size() ? graph.folds[i] : 0;
    if (!reader.open(graph.sources[i], error)) return false;
    const int32_t fileChannels = reader.channels();
    if (fold == 0 && fileChannels >= 3) return false;
    // Has to agree with the choice of width in loadWhole, or the total would not match what
    // loading allocates.
    const bool wide = (fold == 0 || fileChannels < 3) && !reader.isFloatExact();
    bytes +=
        static_cast<double>(foldedChannels(fileChannels, fold)) * static_cast<double>(reader.frames()) * (wide ? 8 : 4);
  }
  return true;
}

bool loadRenderSources(const Graph& graph, std::vector<Source>& sources, std::string& error,
                       std::vector<SourceCut>* cuts) {
  sources.clear();
  // When the total cannot be worked out the check is skipped, and the loop below meets the same
  // file and reports its error.
  if (double need = 0;
      wholeSourceBytes(graph, need) && !wholeNeedFits(need, machineRoom(), "the graph's sources", error)) {
    return false;
  }
  sources.resize(graph.sources.size());
  if (cuts) cuts->clear();
  const std::vector<int64_t> first = firstUses(graph);
  std::vector<CutShort> cutOf(graph.sources.size());
  for (size_t i = 0; i < graph.sources.size(); ++i) {
    const int32_t fold = i < graph.folds.size() ? graph.folds[i] : 0;
    CutShort& cut = cutOf[i];
    // The first use never comes after i, so sources[held] is already loaded here.
    if (const size_t held = static_cast<size_t>(first[i]); held != i) {
      sources[i] = Source::view(sources[held]);
      // A view opens no file, so its cut state is copied from the first use and each use gets its
      // own entry in cuts.
      cut = cutOf[held];
    } else if (!loadSourceFile(graph.sources[i], sources[i], error, fold, &cut)) {
      return false;
    }
    if (cuts && cut.cut) cuts->push_back({i, graph.sources[i], cut});
    if (sources[i].rate != graph.rate) {
      error = graph.sources[i] + " is at " + std::to_string(sources[i].rate) + " Hz, the graph at " +
              std::to_string(graph.rate) + " Hz";
      return false;
    }
  }
  return true;
}

}  // namespace zent::engine
