// Loading clip sources whole from their files for a render, with the fold
// of files of more than two channels and the check of each source's rate.
//
// Runs on the render's (or the live source loader's) thread; allocates.
// Failure sentences:
//   the reader's open sentence unchanged ("cannot open " path ": " cause, ...)
//   path " has more than two channels"              3 or more channels, no fold
//   path ": " the reader's read sentence            ("frames past the end of the file", ...)
//   path ": not enough memory for its audio"       also when its samples, at the
//                                                  width they are held in, do not
//                                                  fit in the memory left
//   path " is at " R " Hz, the graph at " G " Hz"  (loadRenderSources)
//   "the graph's sources need " N " MB held whole; there are " M " MB"
//                                                  (loadRenderSources: the sum
//                                                  of every source does not fit
//                                                  in machineRoom())
#pragma once

#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/stream/source.h"
#include "shared/audio/audio_file_reader.h"

namespace zent::engine {

// A graph source whose file holds fewer frames than its header declares;
// it plays as far as its data goes.
struct SourceCut {
  size_t source = 0;  // index in the graph's sources
  std::string path;
  CutShort cut;
};

// Reads frames [start, start + count) of an open file into one or two float
// channels, folding as `fold` asks (0 none, 1 mono, any other stereo) for
// files of 3 or more channels: 4 and 6 channels fold through foldChannels in
// pieces of up to 16384 frames via `scratch` (kept by the caller); other
// counts give their first one or two channels. Files of one or two channels
// are read as they are (out holds one pointer per file channel).
bool readFramesFolded(AudioFileReader& reader, int32_t fold, int64_t start, int64_t count, float* const* out,
                      std::vector<float>& scratch, std::string& error);

// Reads one file whole into `source` (cleared first): 32-bit samples when
// that loses nothing or when folded, else 64-bit. On failure the source is
// empty. `cut`, when given, says whether the file was cut short.
bool loadSourceFile(const std::string& path, Source& source, std::string& error, int32_t fold,
                    CutShort* cut = nullptr);

// The bytes the graph's sources take held whole, at loadSourceFile's widths,
// summed from their headers, each file with its fold counted once; false when a header cannot be read or a file
// needs a fold it lacks (loading then says so).
bool wholeSourceBytes(const Graph& graph, double& bytes);

// Loads every source of the graph in order with its fold and checks its
// rate; stops at the first failure (earlier sources stay loaded). A file
// named again with the same fold is loaded once: the later sources view the
// first one's samples (Source::view) and hold nothing of their own. Before
// loading anything it sums what every source takes whole and refuses a sum
// beyond machineRoom() (memory_limit.h). `cuts`, when given, gets the
// sources that were cut short, in graph order.
bool loadRenderSources(const Graph& graph, std::vector<Source>& sources, std::string& error,
                       std::vector<SourceCut>* cuts = nullptr);

}  // namespace zent::engine
