// Runs one LV2 plug-in on 48 kHz stereo noise in 128-frame blocks and prints
// its CPU time per stereo frame as one JSON line: the peer side of
// scripts/peer-processors.sh. The noise (64 blocks, uniform in +-0.5) is made
// before timing and cycled, as in the processor benchmarks.
// usage: lv2_bench <plug-in URI> <label> <seconds> [symbol=value ...]
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 128, kBlocks = 64;

std::map<std::string, LV2_URID> uris;
// Numbers URIs from 1, as LV2 reserves 0 for "no URID". emplace keeps an existing entry, so the
// same URI gets the same number each time.
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) { return uris.emplace(uri, uris.size() + 1).first->second; }

double cpuSeconds() {
  timespec t{};
  // Counts the processor time of the whole process, so time spent waiting is left out and threads
  // of the plug-in are included.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: lv2_bench <uri> <label> <seconds> [symbol=value ...]\n"), 2;
  LilvWorld* world = lilv_world_new();
  lilv_world_load_all(world);
  LilvNode* uri = lilv_new_uri(world, argv[1]);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  if (!plugin) return std::fprintf(stderr, "no plug-in %s\n", argv[1]), 1;
  LV2_URID_Map map{nullptr, mapUri};
  LV2_Feature mapFeature{LV2_URID__map, &map};
  const LV2_Feature* features[] = {&mapFeature, nullptr};
  LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000.0, features);
  if (!instance) return std::fprintf(stderr, "cannot instantiate %s\n", argv[1]), 1;

  const uint32_t ports = lilv_plugin_get_num_ports(plugin);
  std::vector<float> controls(ports), minimum(ports), maximum(ports);
  // The defaults become the starting control values. Lilv gives NaN where a port has no default,
  // which is replaced further down.
  lilv_plugin_get_port_ranges_float(plugin, minimum.data(), maximum.data(), controls.data());
  LilvNode* audioClass = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
  LilvNode* atomClass = lilv_new_uri(world, LILV_URI_ATOM_PORT);
  LilvNode* inputClass = lilv_new_uri(world, LILV_URI_INPUT_PORT);
  // The fixed seed gives each run the same noise, so results can be compared.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<std::vector<float>> audio;                  // inputs hold 64 blocks of noise
  std::vector<std::pair<uint32_t, const float*>> inputs;  // port, noise
  std::vector<std::vector<uint64_t>> atoms;
  for (uint32_t p = 0; p < ports; ++p) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
    const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
    for (int a = 4; a < argc; ++a) {
      // Comparing with the equals sign included keeps "gain" from matching "gain2=1". If a symbol
      // is given twice, the later value wins.
      if (std::strncmp(argv[a], (symbol + "=").c_str(), symbol.size() + 1) == 0)
        controls[p] = std::atof(argv[a] + symbol.size() + 1);
    }
    if (std::isnan(controls[p])) controls[p] = 0.0f;
    if (lilv_port_is_a(plugin, port, audioClass)) {
      const bool in = lilv_port_is_a(plugin, port, inputClass);
      // An input holds the full 64 blocks, 8192 samples; an output needs a single block, which
      // each run overwrites.
      audio.emplace_back(in ? kBlock * kBlocks : kBlock);
      if (in) std::generate(audio.back().begin(), audio.back().end(), [&] { return noise(gen); });
    } else if (lilv_port_is_a(plugin, port, atomClass)) {
      // 8192 bytes, held as 64-bit words because LV2 atoms must be 8-byte aligned.
      atoms.emplace_back(1024, 0);
    }
  }
  // This loop visits the ports in the same order as the one above, so the counters find each
  // port's own buffer.
  size_t nextAudio = 0, nextAtom = 0;
  for (uint32_t p = 0; p < ports; ++p) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
    if (lilv_port_is_a(plugin, port, audioClass)) {
      std::vector<float>& buffer = audio[nextAudio++];
      if (lilv_port_is_a(plugin, port, inputClass)) inputs.emplace_back(p, buffer.data());
      lilv_instance_connect_port(instance, p, buffer.data());
    } else if (lilv_port_is_a(plugin, port, atomClass)) {
      auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atoms[nextAtom++].data());
      const bool in = lilv_port_is_a(plugin, port, inputClass);
      // An input is an empty sequence: its size covers the body header and no events. An output
      // announces its room instead, 8192 - 8 = 8184 bytes, under the type Chunk as LV2 expects.
      sequence->atom.size = in ? sizeof(LV2_Atom_Sequence_Body) : 1024 * 8 - sizeof(LV2_Atom);
      sequence->atom.type = mapUri(nullptr, in ? LV2_ATOM__Sequence : LV2_ATOM__Chunk);
      lilv_instance_connect_port(instance, p, sequence);
    } else {
      // The plug-in keeps this address, so controls must not be resized from here on.
      lilv_instance_connect_port(instance, p, &controls[p]);
    }
  }
  lilv_instance_activate(instance);
  const double seconds = std::atof(argv[3]);
  long blocks = 0;
  const double start = cpuSeconds();
  double used = 0.0;
  while (used < seconds) {
    // The clock is read once per 256 blocks, which keeps its cost out of the result; the run can
    // therefore last a little longer than asked.
    for (int b = 0; b < 256; ++b, ++blocks) {
      // Block 65 wraps to block 1 of the noise and starts at sample 128.
      const long at = (blocks % kBlocks) * kBlock;  // the ports read this block of the noise
      // Moving the port pointer avoids copying the noise, which would be counted as plug-in time.
      for (const auto& [p, data] : inputs) lilv_instance_connect_port(instance, p, const_cast<float*>(data) + at);
      lilv_instance_run(instance, kBlock);
    }
    used = cpuSeconds() - start;
  }
  // For example, 1.28 s over 1000000 blocks of 128 frames is 10.00 ns per frame.
  std::printf("{\"peer\":\"%s\",\"ns_per_frame\":%.2f,\"blocks\":%ld}\n", argv[2], used * 1e9 / (blocks * kBlock),
              blocks);
  lilv_instance_deactivate(instance);
  lilv_instance_free(instance);
  lilv_world_free(world);
  return 0;
}
