// Our processors beside widely used Linux plug-ins (Debian's lsp-plugins-lv2
// and x42-plugins), run as black boxes through lilv, in one process: each
// pair plays the same 48 kHz stereo noise (uniform in +-0.5, 64 blocks
// cycled, times the row's input gain) in 128-frame blocks, ours and the
// peer taking turns (ABBA) for the given CPU seconds each, round after
// round. Prints one JSON line per pair: both sides' median thread CPU time
// per stereo frame, the min and median of the rounds' ratios (ours over the
// peer's) and the load average. Run by scripts/peer-processors.sh.
//
// usage: peer_pair_bench [rounds] [seconds per turn] [only: a part of the pairs' names]
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/registry/registry.h"

namespace {

// One cycle is 64 * 128 = 8192 frames, about 171 ms at 48 kHz. Block indices run from 0 to 63 and
// are multiplied by kBlock to find their samples.
constexpr int kBlock = 128, kBlocks = 64;
constexpr double kRate = 48000.0;
constexpr const char* kLsp = "http://lsp-plug.in/plugins/lv2/";
constexpr const char* kDpl = "http://gareus.org/oss/lv2/dpl#stereo";

struct Setting {
  std::string name;
  double value;
};

// The settings are named in two ways: ours by our parameter names, the peer's by its port symbols,
// often in other units. The input gain goes into the noise that both sides play.
struct Pair {
  std::string name;
  std::string key;  // ours
  std::vector<Setting> ours;
  std::string uri;  // the peer's
  std::vector<Setting> peer;  // port symbols and values
  double inputDb = 0.0;
};

double cpuSeconds() {
  // This clock counts the calling thread alone, so time spent waiting while other processes run is
  // left out, and so is work done on other threads.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The stereo noise of a pair, each channel 64 blocks.
std::vector<std::vector<float>> noise(double gainDb) {
  // The fixed seed gives each pair the same noise before gain. The two channels are drawn one
  // after the other from one generator, so they differ.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  // At +12 dB the gain is 10^0.6 = 3.98, so peaks reach about 1.99.
  const float gain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
  std::vector<std::vector<float>> channels(2, std::vector<float>(kBlock * kBlocks));
  for (auto& channel : channels) {
    for (float& v : channel) v = dist(gen) * gain;
  }
  return channels;
}

// Runs blocks until `seconds` of thread CPU time have gone; ns per frame.
template <typename Block>
double timeBlocks(double seconds, const Block& block) {
  // The clock is read once in 64 blocks, which keeps its cost small beside the work. A batch is
  // also one full cycle of the noise, so each call times whole cycles from block 0. The last batch
  // may run past the time asked for; dividing by the blocks really played keeps the result right.
  long blocks = 0;
  const double start = cpuSeconds();
  double used = 0.0;
  while (used < seconds) {
    for (int b = 0; b < 64; ++b, ++blocks) block(blocks % kBlocks);
    used = cpuSeconds() - start;
  }
  return used * 1e9 / (static_cast<double>(blocks) * kBlock);
}

// Has the same open and block calls as Peer, so that main can time either side with the same loop.
// Open must succeed before block is called.
class Ours {
 public:
  bool open(const Pair& pair, const std::vector<std::vector<float>>& signal) {
    processor_ = zent::dsp::createProcessor(pair.key.data(), pair.key.size());
    if (!processor_) return false;
    for (const Setting& s : pair.ours) processor_->setParameter(processor_->parameterIndex(s.name.data(), s.name.size()), s.value);
    processor_->prepare(kBlock, kRate);
    for (int c = 0; c < 2; ++c) {
      // Our processors take doubles. Converting the whole signal here keeps that cost out of the
      // timed blocks.
      in_[c].assign(signal[c].begin(), signal[c].end());
      out_[c].assign(kBlock, 0.0);
    }
    return true;
  }
  void block(long at) {
    const double* channels[2] = {in_[0].data() + at * kBlock, in_[1].data() + at * kBlock};
    const zent::dsp::InputBus bus{channels, 2};
    double* outputs[2] = {out_[0].data(), out_[1].data()};
    processor_->process(&bus, 1, outputs, 2, kBlock);
    double meters[32];
    // Draining the meters belongs to our timed work, since block is what timeBlocks measures.
    while (processor_->readMeters(meters, 32) > 0) {
    }
  }

 private:
  std::unique_ptr<zent::dsp::Processor> processor_;
  std::vector<double> in_[2], out_[2];
};

std::map<std::string, LV2_URID>& uriMap() {
  static std::map<std::string, LV2_URID> uris;
  return uris;
}
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) {
  // Ids start at 1, as LV2 keeps 0 for a failed mapping. A URI seen before keeps its first id:
  // emplace then inserts nothing and returns the existing entry.
  return uriMap().emplace(uri, uriMap().size() + 1).first->second;
}

// Owns one plug-in instance and the buffers its ports point into. A copy would free the instance
// twice, so copying is deleted. The world is borrowed and must outlive the object.
class Peer {
 public:
  explicit Peer(LilvWorld* world) : world_(world) {}
  ~Peer() {
    // Open has no failure return once the instance exists, so a non-null instance has been
    // activated and is deactivated before it is freed.
    if (instance_ != nullptr) {
      lilv_instance_deactivate(instance_);
      lilv_instance_free(instance_);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool open(const Pair& pair, const std::vector<std::vector<float>>& signal) {
    LilvNode* uri = lilv_new_uri(world_, pair.uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    if (plugin == nullptr) return false;
    // The map and its feature are members because a plug-in may keep the pointer and map URIs long
    // after instantiation.
    map_ = {nullptr, mapUri};
    mapFeature_ = {LV2_URID__map, &map_};
    const LV2_Feature* features[] = {&mapFeature_, nullptr};
    instance_ = lilv_plugin_instantiate(plugin, kRate, features);
    if (instance_ == nullptr) return false;
    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    controls_.resize(ports);
    std::vector<float> minimum(ports), maximum(ports);
    // The defaults land straight in controls_, and the pair's own settings then replace some of
    // them. Ports without a default come back as NaN and are set to 0 below.
    lilv_plugin_get_port_ranges_float(plugin, minimum.data(), maximum.data(), controls_.data());
    LilvNode* audioClass = lilv_new_uri(world_, LILV_URI_AUDIO_PORT);
    LilvNode* atomClass = lilv_new_uri(world_, LILV_URI_ATOM_PORT);
    LilvNode* inputClass = lilv_new_uri(world_, LILV_URI_INPUT_PORT);
    // Everything is sized before a port is connected.
    int audioIns = 0, audioOuts = 0, atoms = 0;
    // The first pass only counts ports. The plug-in will hold raw pointers into these vectors, and
    // growing one after connecting could move its storage.
    for (uint32_t p = 0; p < ports; ++p) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
      if (lilv_port_is_a(plugin, port, audioClass)) {
        (lilv_port_is_a(plugin, port, inputClass) ? audioIns : audioOuts) += 1;
      } else if (lilv_port_is_a(plugin, port, atomClass)) {
        ++atoms;
      }
    }
    outputs_.assign(static_cast<size_t>(audioOuts), std::vector<float>(kBlock));
    // Each atom buffer is 1024 * 8 = 8192 bytes, made of 64-bit words because LV2 atoms need
    // 8-byte alignment.
    atoms_.assign(static_cast<size_t>(atoms), std::vector<uint64_t>(1024, 0));
    signal_ = signal;
    int nextIn = 0, nextOut = 0, nextAtom = 0;
    for (uint32_t p = 0; p < ports; ++p) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
      const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
      for (const Setting& s : pair.peer) {
        if (s.name == symbol) controls_[p] = static_cast<float>(s.value);
      }
      if (std::isnan(controls_[p])) controls_[p] = 0.0f;
      const bool in = lilv_port_is_a(plugin, port, inputClass);
      if (lilv_port_is_a(plugin, port, audioClass)) {
        if (in) {
          // Stereo inputs take the two channels; a side chain, the first.
          inputs_.push_back({p, signal_[static_cast<size_t>(std::min(nextIn++, 1))].data()});
        } else {
          lilv_instance_connect_port(instance_, p, outputs_[static_cast<size_t>(nextOut++)].data());
        }
      } else if (lilv_port_is_a(plugin, port, atomClass)) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[static_cast<size_t>(nextAtom++)].data());
        // An input gets a sequence with a body header and no events. An output instead announces
        // its room, 8192 bytes less the 8-byte atom header, so 8184.
        sequence->atom.size = in ? sizeof(LV2_Atom_Sequence_Body) : 1024 * 8 - sizeof(LV2_Atom);
        sequence->atom.type = mapUri(nullptr, in ? LV2_ATOM__Sequence : LV2_ATOM__Chunk);
        lilv_instance_connect_port(instance_, p, sequence);
      } else {
        lilv_instance_connect_port(instance_, p, &controls_[p]);
      }
    }
    lilv_node_free(audioClass);
    lilv_node_free(atomClass);
    lilv_node_free(inputClass);
    lilv_instance_activate(instance_);
    return true;
  }
  void block(long at) {
    // Audio inputs are connected here and not in open: moving the pointer to the next 128 frames
    // plays the noise without a copy. The cast is needed because lilv takes a non-const pointer.
    for (const auto& [p, data] : inputs_) lilv_instance_connect_port(instance_, p, const_cast<float*>(data) + at * kBlock);
    lilv_instance_run(instance_, kBlock);
  }

 private:
  LilvWorld* world_;
  LilvInstance* instance_ = nullptr;
  LV2_URID_Map map_{};
  LV2_Feature mapFeature_{};
  std::vector<float> controls_;
  std::vector<std::vector<float>> signal_, outputs_;
  std::vector<std::vector<uint64_t>> atoms_;
  std::vector<std::pair<uint32_t, const float*>> inputs_;
};

std::vector<Pair> pairs() {
  std::vector<Pair> all;
  // 8 bells at 60 (b + 1)^2 Hz, -5 dB (even b) or +4 dB, Q 1.2.
  Pair eq{"eq 8 bells", "zent-eq", {}, std::string(kLsp) + "para_equalizer_x16_stereo", {}};
  for (int b = 0; b < 8; ++b) {
    const std::string n = "b" + std::to_string(b), i = std::to_string(b);
    // Band 0 is 60 Hz at -5 dB, band 1 is 240 Hz at +4 dB and band 7 is 3840 Hz at +4 dB.
    const double f = 60.0 * (b + 1) * (b + 1), g = b % 2 ? 4.0 : -5.0;
    for (const Setting& s : {Setting{n + "on", 1}, {n + "s", 0}, {n + "f", f}, {n + "g", g}, {n + "q", 1.2}}) {
      eq.ours.push_back(s);
    }
    // The peer takes gain as a linear factor: -5 dB becomes 0.562 and +4 dB becomes 1.585.
    for (const Setting& s : {Setting{"ft_" + i, 1}, {"f_" + i, f}, {"g_" + i, std::pow(10.0, g / 20.0)}, {"q_" + i, 1.2}}) {
      eq.peer.push_back(s);
    }
  }
  all.push_back(eq);
  const std::string lspComp = std::string(kLsp) + "compressor_stereo";
  // The peer's threshold is linear too: 10^(-12/20) = 0.251189. The 0.1 further down is -20 dB in
  // the same way.
  all.push_back({"comp model 0, -12 dB, 4:1", "zent-comp", {{"thresh", -12}, {"ratio", 4}}, lspComp,
                 {{"al", 0.251189}, {"cr", 4}}});
  // The compressor benchmark's settings (threshold -20 dB, drive 0.5) for
  // every model and engine level; the peer at -20 dB, 4:1.
  for (int model : {0, 1, 2, 4}) {
    for (int engine = 1; engine <= 5; ++engine) {
      all.push_back({"comp model " + std::to_string(model) + " engine " + std::to_string(engine), "zent-comp",
                     {{"model", double(model)}, {"engine", double(engine)}, {"thresh", -20}, {"drive", 0.5}}, lspComp,
                     {{"al", 0.1}, {"cr", 4}}});
    }
  }
  // The limiter at its defaults (ceiling -1 dB, release 120 ms, look-ahead
  // 2 ms), idle (the noise stays under the ceiling) and limiting (+12 dB).
  const std::vector<Setting> dpl = {{"threshold", -1}, {"release", 0.12}};
  // The threshold 0.891251 is -1 dB as a linear factor, matching the -1 given in dB in the list
  // above.
  const std::vector<Setting> lsp = {{"th", 0.891251}, {"lk", 2}, {"rt", 20}, {"alr", 0}, {"boost", 0}};
  // At 0 dB the noise peaks at 0.5, under the ceiling of 0.891. At +12 dB it peaks near 1.99,
  // about 7 dB over it.
  for (double db : {0.0, 12.0}) {
    const std::string how = db == 0.0 ? "idle" : "limiting +12 dB";
    std::vector<Setting> dplOff = dpl, lspEight = lsp, lspPlain = lsp;
    dplOff.push_back({"truepeak", 0});
    lspEight.push_back({"ovs", 10});  // "Half x8(3L)"
    lspPlain.push_back({"ovs", 0});
    all.push_back({"limiter sample peaks, " + how, "zent-limiter", {{"isp", 0}}, kDpl, dplOff, db});
    all.push_back({"limiter true peak, " + how, "zent-limiter", {}, std::string(kLsp) + "limiter_stereo", lspEight, db});
    all.push_back({"limiter sample peaks vs lsp, " + how, "zent-limiter", {{"isp", 0}},
                   std::string(kLsp) + "limiter_stereo", lspPlain, db});
  }
  return all;
}

// Takes a copy, so sorting leaves the caller's rounds in order. The list must not be empty. Five
// values give the third; four give the mean of the second and third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first three fields are the averages over 1, 5 and 15 minutes. If the file cannot be read
// they stay blank.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is kept, since the medians and the minimum need a value. Text that is not a
  // number reads as 0 and so becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  const std::string only = argc > 3 ? argv[3] : "";
  LilvWorld* world = lilv_world_new();
  lilv_world_load_all(world);
  int status = 0;
  for (const Pair& pair : pairs()) {
    // A plain substring match: "engine 3" picks four compressor pairs, one for each model.
    if (pair.name.find(only) == std::string::npos) continue;
    const std::vector<std::vector<float>> signal = noise(pair.inputDb);
    Ours ours;
    // Lives for one pass of the loop, so its instance is freed before the world is.
    Peer peer(world);
    // A pair that cannot be opened is reported and skipped; the others still run, and the exit
    // status becomes 1.
    if (!ours.open(pair, signal) || !peer.open(pair, signal)) {
      std::fprintf(stderr, "%s: cannot open %s or %s\n", pair.name.c_str(), pair.key.c_str(), pair.uri.c_str());
      status = 1;
      continue;
    }
    const std::string before = loadAverage();
    // The results are dropped. These runs let caches fill and the processors' states settle on the
    // signal; that state carries on into the timed turns.
    timeBlocks(seconds / 4, [&](long at) { ours.block(at); });  // warm up
    timeBlocks(seconds / 4, [&](long at) { peer.block(at); });
    std::vector<double> a, p, ratio;
    for (int r = 0; r < rounds; ++r) {
      double x, y;
      // Even rounds start with ours and odd ones with the peer, so a steady drift in machine speed
      // does not favour one side.
      if (r % 2 == 0) {
        x = timeBlocks(seconds, [&](long at) { ours.block(at); });
        y = timeBlocks(seconds, [&](long at) { peer.block(at); });
      } else {
        y = timeBlocks(seconds, [&](long at) { peer.block(at); });
        x = timeBlocks(seconds, [&](long at) { ours.block(at); });
      }
      a.push_back(x);
      p.push_back(y);
      // Each ratio compares two turns next to each other in time, so a slow spell covering both
      // largely cancels. Below 1, ours used less CPU time. The median of these ratios need not
      // equal the ratio of the two medians printed beside it.
      ratio.push_back(x / y);
    }
    // Names and URIs go into the JSON unescaped, so they must hold no quotes or backslashes. The
    // load shows the reading from before the warm-up, then one taken now.
    std::printf(
        "{\"pair\":\"%s\",\"zent_ns_per_frame\":%.2f,\"peer\":\"%s\",\"peer_ns_per_frame\":%.2f,"
        "\"ratio_min\":%.3f,\"ratio_median\":%.3f,\"rounds\":%d,\"load\":\"%s / %s\"}\n",
        pair.name.c_str(), median(a), pair.uri.c_str(), median(p), *std::min_element(ratio.begin(), ratio.end()),
        median(ratio), rounds, before.c_str(), loadAverage().c_str());
    // Flushing makes each row appear when its pair is done, even through a pipe.
    std::fflush(stdout);
  }
  lilv_world_free(world);
  return status;
}
