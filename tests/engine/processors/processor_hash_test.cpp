// Outputs and meters of "zent-eq", "zent-eq-lin", "zent-comp", "zent-limiter"
// and "zent-deess" hashed against hashes taken once: their arithmetic is pinned
// bit for bit, so faster kernels must give exactly the same samples. The
// signal is the benchmarks' (48 kHz stereo noise from mt19937 seed 7); each
// case runs in 128-frame blocks and again in blocks of uneven sizes, and the
// cases cover the benchmarks' settings plus placements, dynamics laws, keys,
// fades, solo, side-chain filters, look-ahead, mixes, automation, silence
// and a single output. The test also runs with ZENT_ENGINE_KERNELS=generic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/support/bit_hash.h"

namespace zent::dsp {
namespace {

// Pairs a list of cases with a table of pinned hashes by position and renders each case twice, in
// fixed and in uneven blocks. A render creates the processor by key, applies the settings,
// prepares it, then for each block applies the moves that are due, processes the next slice of
// noise and folds the output samples and the drained meters into one running hash. Small builders
// expand equaliser bands into settings and turn ramps and single changes into functions of the
// block number. Cases and table must keep the same order: a different size or label stops the test
// before a hash is held against the wrong row.
constexpr int kFrames = 24000;
// The largest entry of the uneven sizes. The processor is prepared for this many frames and the
// output buffers hold as many, so a larger block size in the list needs a larger value here.
constexpr int kMaxBlock = 512;

struct Setting {
  std::string name;
  double value;
};

// A parameter moved before some blocks: value(block) or NaN to leave it.
struct Move {
  std::string name;
  // Called once per block in both renders of a case, so the result must depend on the block number
  // alone: state kept inside the function would carry over from the first render into the second.
  std::function<double(int block)> value;
};

// Filled by position in cases(), so the order of the fields matters: a trailing "false, true"
// means no key bus but a silent stretch, and "false, false, 1" means a single output.
struct Case {
  std::string label;
  std::string key;
  std::vector<Setting> settings;
  std::vector<Move> moves;
  // Hands the second noise pair to the processor as a second input bus. Without it the bus count
  // passed is 1, although the array still holds both.
  bool keyBus = false;
  bool silentMiddle = false;  // a stretch of digital silence in the input
  // Number of output channels passed to process. The main input stays stereo even when this is 1.
  int outputs = 2;
};

// Returns four channels: 0 and 1 feed the main input, 2 and 3 the key bus. They are drawn one
// after the other from a single generator, so changing kFrames or the channel order changes the
// noise in the later channels and with it the hashes.
std::vector<std::vector<double>> benchSignal(bool silentMiddle) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<std::vector<double>> s(4, std::vector<double>(kFrames));
  for (auto& channel : s) {
    for (double& v : channel) v = dist(gen);
  }
  // Zeroes frames 6000 to 13999 of the main pair only, the key pair keeps its noise. This happens
  // after all the draws, so the samples outside the gap equal those of a case without silence.
  if (silentMiddle) {
    for (int c = 0; c < 2; ++c) {
      for (int i = 6000; i < 14000; ++i) s[static_cast<size_t>(c)][static_cast<size_t>(i)] = 0.0;
    }
  }
  return s;
}

// Each call builds a fresh processor and fresh buffers, so nothing passes between the two renders
// of a case or from one case to the next.
uint64_t render(const Case& c, bool uneven) {
  auto p = createProcessor(c.key.data(), c.key.size());
  // No row in the table holds 0, so a key that the registry does not know shows up as a failed
  // comparison and not as a crash.
  if (!p) return 0;
  auto index = [&p](const std::string& name) { return p->parameterIndex(name.data(), name.size()); };
  for (const Setting& s : c.settings) {
    const int i = index(s.name);
    // A misspelt name gives index -1, which setParameter ignores. Without this check the case
    // would quietly run on defaults and pin the wrong thing.
    EXPECT_GE(i, 0) << s.name;
    p->setParameter(i, s.value);
  }
  // The initial settings are in place before prepare, while moves reach a processor that is
  // already prepared. Swapping the two would test another path through the processor.
  p->prepare(kMaxBlock, 48000.0);
  const auto signal = benchSignal(c.silentMiddle);
  std::vector<std::vector<double>> out(static_cast<size_t>(c.outputs), std::vector<double>(kMaxBlock));
  std::vector<double*> outputs;
  for (auto& o : out) outputs.push_back(o.data());
  // The ten sizes add up to 1244 frames, so a render goes through them 19 times (23636 frames) and
  // ends with 128, 1, 37 and a last block cut to 198. Single frames and the full 512 both occur.
  const int sizes[] = {128, 1, 37, 512, 100, 16, 255, 3, 128, 64};
  // One hash runs through the whole render, so it depends on the order in which bytes are added as
  // well as on their values.
  uint64_t hash = test::kFnvStart;
  int block = 0;
  for (int at = 0; at < kFrames; ++block) {
    // The last block is cut to what remains. With 128 frames there are 188 blocks, numbered 0 to
    // 187, and the last has 64 frames; the uneven run has 194.
    const int n = std::min(kFrames - at, uneven ? sizes[block % std::size(sizes)] : 128);
    // Moves are applied before the block they name is processed, in list order, so block 0 can
    // already override an initial setting. The number counts blocks, not frames: block 20 starts
    // at frame 2560 in the fixed run and at 2488 in the uneven one.
    for (const Move& m : c.moves) {
      const double v = m.value(block);
      if (!std::isnan(v)) p->setParameter(index(m.name), v);
    }
    const double* main[2] = {signal[0].data() + at, signal[1].data() + at};
    const double* second[2] = {signal[2].data() + at, signal[3].data() + at};
    const InputBus inputs[2] = {{main, 2}, {second, 2}};
    p->process(inputs, c.keyBus ? 2 : 1, outputs.data(), c.outputs, n);
    // Hashes the raw bytes of the doubles, so even 0.0 and -0.0 count as different. Only the n
    // frames just written are included, as the rest of each buffer is left from earlier blocks.
    // Channels follow each other block by block, so with two outputs the block size alone changes
    // the hash.
    for (const auto& o : out) hash = test::fnv1a(o.data(), sizeof(double) * static_cast<size_t>(n), hash);
    double meters[64];
    // Reads until the processor reports nothing more, since one call returns at most 64 values.
    // Meter values are hashed after the samples of their block, so a reading that arrives one
    // block later also changes the result.
    for (int k; (k = p->readMeters(meters, 64)) > 0;) hash = test::fnv1a(meters, sizeof(double) * k, hash);
    at += n;
  }
  return hash;
}

// Expands eight bands into six settings each, named by band and field, such as "b2f". The first
// dynamicBands bands get "d" set to 1, the others 0.
std::vector<Setting> eqBands(int dynamicBands, const double shapes[8]) {
  std::vector<Setting> s;
  for (int b = 0; b < 8; ++b) {
    const std::string n = "b" + std::to_string(b);
    // Listed in the order of the field names below; the two arrays must stay in step. The third
    // value grows with the square of the band: 60 for band 0, 540 for band 2 and 3840 for band 7.
    // The fourth alternates between -5 for even bands and 4 for odd ones.
    const double values[6] = {
        1, shapes[b], 60.0 * (b + 1) * (b + 1), b % 2 ? 4.0 : -5.0, 1.2, b < dynamicBands ? 1.0 : 0.0};
    const char* fields[6] = {"on", "s", "f", "g", "q", "d"};
    for (int f = 0; f < 6; ++f) s.push_back({n + fields[f], values[f]});
  }
  return s;
}

// Indexed by band, so the entry at position 4 becomes "b4s" = 5.
const double kBenchShapes[8] = {3, 1, 0, 0, 5, 0, 2, 4};
const double kBells[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// The additions come last and render applies settings in order, so a name that occurs in both
// lists ends with the value from b.
std::vector<Setting> with(std::vector<Setting> a, const std::vector<Setting>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A ramp that restarts every period blocks and stops one step short of from + span. From -6 with
// span 12 and period 10 it gives -6 at block 0, 4.8 at block 9 and -6 again at block 10. It
// returns a value for every block, so it replaces an initial setting of the same name from block 0
// on.
Move sweep(const std::string& name, double from, double span, int period) {
  return {name, [=](int block) { return from + span * ((block % period) / static_cast<double>(period)); }};
}

// Gives the value on one block and NaN on the others, which render takes as no change. NaN is used
// because ordinary numbers, including 0 and -1, are values that the cases really set.
Move at(const std::string& name, int block, double value) {
  return {name, [=](int b) { return b == block ? value : NAN; }};
}

// The order here is the order of kExpected. A new case needs a row at the same position in the
// table, and its block numbers must stay below 188 or the fixed run never reaches them.
std::vector<Case> cases() {
  std::vector<Case> c;
  const auto bench = eqBands(0, kBenchShapes);
  const auto dynamic = eqBands(8, kBenchShapes);
  // The equaliser benchmarks.
  c.push_back({"eq static 8", "zent-eq", bench, {}});
  // Starts at 500 on block 0 in place of the 540 from eqBands, and moves by 6.25 per block.
  c.push_back({"eq automated 8", "zent-eq", bench, {sweep("b2f", 500.0, 400.0, 64)}});
  c.push_back({"eq dynamic 8", "zent-eq", dynamic, {}});
  c.push_back({"eq linear 8", "zent-eq-lin", bench, {}});
  c.push_back({"eq linear automated 8", "zent-eq-lin", bench, {sweep("b2f", 500.0, 400.0, 64)}});
  c.push_back({"eq linear dynamic 8", "zent-eq-lin", dynamic, {}});
  c.push_back({"eq bells 8", "zent-eq", eqBands(0, kBells), {}});
  // Periods of 64, 10 and 7 blocks meet again only after 2240 blocks, so no combination of the
  // three values comes back within a render.
  c.push_back({"eq bells automated",
               "zent-eq",
               eqBands(0, kBells),
               {sweep("b2f", 500.0, 400.0, 64), sweep("b5g", -6.0, 12.0, 10), sweep("b7q", 0.5, 3.0, 7)}});
  c.push_back({"eq cuts automated",
               "zent-eq",
               with(bench, {{"b6sl", 7}}),
               {sweep("b0f", 40.0, 200.0, 9), sweep("b4f", 3000.0, 5000.0, 6), sweep("b6q", 0.4, 2.0, 5)}});
  // Placements, static and dynamic, every law.
  c.push_back({"eq placements",
               "zent-eq",
               with(bench, {{"b0p", 1}, {"b1p", 2}, {"b2p", 3}, {"b3p", 4}, {"b5p", 3}, {"b6p", 1}}),
               {sweep("b3g", -3.0, 9.0, 5)}});
  // The swept "b4dt" runs from -40 towards -20 in nine steps while the other settings stay as they
  // are.
  c.push_back({"eq dynamic placements",
               "zent-eq",
               with(dynamic, {{"b0p", 1},
                              {"b1p", 2},
                              {"b2p", 3},
                              {"b3p", 4},
                              {"b4dlink", 40},
                              {"b5dm", 1},
                              {"b6dk", 1},
                              {"b7df", 3000},
                              {"b1dau", 1},
                              {"b2dnb", 1},
                              {"b2dau", 1}}),
               {sweep("b4dt", -40.0, 20.0, 9)}});
  c.push_back({"eq ratio law",
               "zent-eq",
               with(dynamic, {{"dlaw", 1}, {"b0dlink", 0}, {"b3dlink", 70}, {"b4dkn", 0}, {"b5dra", 30}}),
               {sweep("b0dr", -12.0, 18.0, 13)}});
  // The final true adds the second bus, which carries noise unrelated to the main input, so
  // reading the wrong bus changes the hash.
  c.push_back({"eq key", "zent-eq", with(dynamic, {{"key", 1}, {"b1dk", 2}, {"b4dk", 2}}), {}, true});
  // Band 4 goes off at block 40 and comes back at 60, and "b2d" is on from 80 to 119, so each of
  // these switches is exercised in both directions within one render.
  c.push_back({"eq switches with fades",
               "zent-eq",
               with(bench, {{"fade", 1}, {"auto", 1}, {"gain", 2}}),
               {at("b1s", 20, 0), at("b4on", 40, 0), at("b4on", 60, 1), at("b2d", 80, 1), at("b2d", 120, 0),
                at("inv", 100, 1), at("b6sl", 140, 5), at("gain", 150, -4)}});
  // Moves from one band number to -1 and then to another number, so both kinds of change are
  // covered.
  c.push_back({"eq solo", "zent-eq", bench, {at("solo", 30, 2), at("solo", 90, -1), at("solo", 130, 5)}});
  c.push_back({"eq silence", "zent-eq", dynamic, {}, false, true});
  // Its two hashes in the table are equal: with one channel the samples are hashed in the same
  // order whatever the block size, so equality shows that the block size changed nothing.
  c.push_back({"eq one output", "zent-eq", with(bench, {{"b0p", 4}}), {}, false, false, 1});
  // The compressor benchmarks.
  for (int model : {0, 1, 2, 4}) {
    // Some combinations share their hashes: engines 2 and 3 agree for model 0 but differ for
    // models 1, 2 and 4, and engines 4 and 5 agree for all but model 2. These equalities are
    // pinned too.
    for (int engine : {1, 2, 3, 4, 5}) {
      c.push_back({"comp model " + std::to_string(model) + " engine " + std::to_string(engine),
                   "zent-comp",
                   {{"model", double(model)}, {"engine", double(engine)}, {"thresh", -20}, {"drive", 0.5}},
                   {}});
    }
  }
  for (int ch : {1}) {
    for (int engine : {1, 3}) {
      c.push_back({"comp char " + std::to_string(ch) + " engine " + std::to_string(engine),
                   "zent-comp",
                   {{"char", double(ch)}, {"drive", 0.5}, {"thresh", -20}, {"engine", double(engine)}},
                   {}});
    }
  }
  // The engine follows the mode, so mode 3 runs on engine 3. Only mode 4 gets a range other than
  // 0.
  for (int mode = 1; mode <= 5; ++mode) {
    c.push_back({"comp mode " + std::to_string(mode),
                 "zent-comp",
                 {{"mode", double(mode)}, {"thresh", -24}, {"engine", double(mode)}, {"range", mode == 4 ? 6.0 : 0.0}},
                 {}});
  }
  c.push_back({"comp peer settings", "zent-comp", {{"thresh", -12}, {"ratio", 4}}, {}});
  c.push_back({"comp memory timings",
               "zent-comp",
               {{"model", 2}, {"timing", 1}, {"engine", 5}, {"thresh", -30}},
               {at("timing", 50, 2)}});
  // The sweeps repeat after 11, 17 and 23 blocks and line up again only after 4301, far beyond a
  // render, so the changes keep meeting in new combinations. The 200 set for "hpf" holds during
  // prepare only, as block 0 moves it to 100.
  c.push_back({"comp side chain",
               "zent-comp",
               {{"hpf", 200},
                {"lpf", 5000},
                {"scg", 6},
                {"scf", 2000},
                {"rms", 0.5},
                {"link", 0.4},
                {"auto", 1},
                {"hold", 20},
                {"look", 5},
                {"mix", 0.6},
                {"makeup", 3},
                {"out", -2},
                {"engine", 4}},
               {sweep("hpf", 100.0, 300.0, 11), sweep("thresh", -30.0, 20.0, 17), sweep("drive", 0.0, 1.0, 23),
                at("look", 90, 12), at("mix", 120, 1)}});
  // Listening covers blocks 70 to 109, so the hash includes the way in and the way out.
  c.push_back({"comp key and listen",
               "zent-comp",
               {{"key", 1}, {"knee", 0}, {"ratio", 20}, {"engine", 2}},
               {at("listen", 70, 1), at("listen", 110, 0)},
               true});
  c.push_back({"comp character switched",
               "zent-comp",
               {{"drive", 0.3}, {"engine", 3}, {"pre", 4}},
               {at("char", 40, 1), at("char", 100, 2), at("model", 150, 4)}});
  c.push_back({"comp character switched engine 1",
               "zent-comp",
               {{"engine", 1}, {"thresh", -30}},
               {at("char", 30, 1), sweep("drive", 0.0, 0.5, 40), at("char", 100, 0), at("model", 150, 1)}});
  // Level 1 without the character holds back its stages: steady and
  // gliding pre gains and drives, a look-ahead fade, silence, then the
  // character and engine levels that rebuild the stages.
  c.push_back({"comp stages held back",
               "zent-comp",
               {{"engine", 1}, {"thresh", -30}, {"pre", 2}},
               {at("pre", 20, 5), at("drive", 25, 0.3), at("look", 35, 2), at("look", 42, 0), at("pre", 44, -1),
                at("char", 130, 1), at("pre", 150, -2), at("char", 160, 0), at("engine", 170, 3), at("engine", 175, 1),
                at("model", 180, 1)},
               false,
               true});
  // Turns the character on and off before the pre gain moves at block 100, so the return to the
  // held back state is tested as well as leaving it.
  c.push_back({"comp stages held back then character",
               "zent-comp",
               {{"engine", 1}, {"thresh", -24}, {"drive", 0.4}},
               {at("char", 60, 2), at("char", 90, 0), at("pre", 100, 3), at("engine", 140, 4)}});
  // Block 1 starts at frame 128 in both runs, because the uneven sizes also begin with 128.
  c.push_back({"comp character on early", "zent-comp", {{"engine", 1}, {"drive", 0.4}}, {at("char", 1, 2)}});
  // The engine goes back to 1 at block 120 while the character is still on, and the character goes
  // off only at 160, so the two switches are also tested apart.
  c.push_back({"comp engines switched",
               "zent-comp",
               {{"engine", 1}, {"drive", 0.6}, {"thresh", -26}},
               {at("engine", 40, 3), at("char", 80, 1), at("engine", 120, 1), at("char", 160, 0), at("model", 175, 4)}});
  c.push_back(
      {"comp silence", "zent-comp", {{"model", 1}, {"engine", 5}, {"drive", 0.5}, {"rms", 1}}, {}, false, true});
  c.push_back({"comp one output", "zent-comp", {{"model", 4}, {"engine", 1}, {"link", 0}}, {}, false, false, 1});
  // The limiter: true and sample peaks, quiet and limiting, the detector's
  // state across switches, silence, and the oversampled clip.
  c.push_back({"limiter defaults", "zent-limiter", {}, {}});
  c.push_back({"limiter limiting", "zent-limiter", {{"gain", 9}}, {}});
  c.push_back({"limiter quiet", "zent-limiter", {{"gain", -14}}, {}});
  // Runs from -24 to just above 11 over 37 blocks and then jumps back, so both the slow rise and
  // the sudden drop are covered, five times over.
  c.push_back({"limiter gain swept", "zent-limiter", {{"release", 30}}, {sweep("gain", -24.0, 36.0, 37)}});
  c.push_back({"limiter ceiling swept", "zent-limiter", {{"gain", -6}}, {sweep("ceiling", -14.0, 14.0, 23)}});
  c.push_back({"limiter sample peaks", "zent-limiter", {{"isp", 0}, {"gain", 6}, {"auto", 0}}, {}});
  // Peak detection is switched off and on twice, first at a gain of 2 and then again after the
  // drop to -12 at block 100.
  c.push_back({"limiter peaks switched",
               "zent-limiter",
               {{"gain", 2}},
               {at("isp", 30, 0), at("isp", 70, 1), at("gain", 100, -12), at("isp", 130, 0), at("isp", 160, 1)}});
  c.push_back({"limiter render pass", "zent-limiter", {{"gain", 6}, {"release", 60}, {"look", 3}, {"engine", 3}}, {}});
  c.push_back({"limiter oversampled soft",
               "zent-limiter",
               {{"engine", 2}, {"soft", 1}, {"gain", 6}, {"style", 2}},
               {at("soft", 60, 0), at("soft", 90, 1)}});
  c.push_back({"limiter unlinked",
               "zent-limiter",
               {{"link", 0.3}, {"gain", 7}, {"style", 3}, {"auto", 0}},
               {at("link", 50, 1), at("link", 80, 0), at("style", 120, 5)}});
  c.push_back({"limiter monitors", "zent-limiter", {{"delta", 1}, {"unity", 1}, {"gain", 4}, {"engine", 3}}, {}});
  c.push_back({"limiter bypass switched", "zent-limiter", {{"gain", 6}, {"style", 1}}, {at("bp", 40, 1), at("bp", 90, 0)}});
  c.push_back({"limiter silence", "zent-limiter", {{"gain", 8}, {"style", 4}}, {}, false, true});
  c.push_back({"limiter one output", "zent-limiter", {{"gain", 6}, {"look", 0.5}}, {}, false, false, 1});
  c.push_back({"deess", "zent-deess", {{"thresh", -40}, {"engine", 2}}, {}});
  c.push_back({"deess second band", "zent-deess", {{"on2", 1}, {"thresh", -40}, {"engine", 2}}, {}});
  return c;
}

// Per case: the hash in 128-frame blocks and in uneven blocks.
struct Expected {
  // Compared with the label of the case at the same position, to catch rows that were moved or
  // left out.
  const char* label;
  uint64_t blocks128;
  uint64_t uneven;
};
const Expected kExpected[] = {
    {"eq static 8", 0x32e21876151c5016ull, 0xafe6fddc00f11712ull},
    {"eq automated 8", 0x0807f230aeb39da6ull, 0xda85f3e21a46eaa6ull},
    {"eq dynamic 8", 0x9944dbaab2743522ull, 0x1740601ebcfbae5bull},
    {"eq linear 8", 0x72c4d9c409ec9aa5ull, 0x7fc00f663d38fb6dull},
    {"eq linear automated 8", 0x3a706f6b172189c6ull, 0x19952e8d99335ac7ull},
    {"eq linear dynamic 8", 0x8cc1005cfbe2770bull, 0x2c54be676a0e2abeull},
    {"eq bells 8", 0x1f2de787f781ca0full, 0x466d95676f7894ebull},
    {"eq bells automated", 0x8a153aecdf82f3bdull, 0x3d30a301942ff335ull},
    {"eq cuts automated", 0x76444ec70f10ab6full, 0x4e65d275e4faa0dcull},
    {"eq placements", 0x515a4c3959eafe68ull, 0xe41a9171ad94a313ull},
    {"eq dynamic placements", 0x0061face224ddf83ull, 0x8f216ce1bc236db1ull},
    {"eq ratio law", 0x8f11c3793683ef99ull, 0xa3bbaadf9fd4bea8ull},
    {"eq key", 0x49cf670a6ee3a0d2ull, 0x710f1690ce1af305ull},
    {"eq switches with fades", 0x862e5cf50a36a681ull, 0x886bf30c51757c75ull},
    {"eq solo", 0x859d26e658dc2256ull, 0xb16c4851f607bbdbull},
    {"eq silence", 0xa1c940a8dcbd6482ull, 0x3fb3a9b5ebacb759ull},
    {"eq one output", 0x2f65d67179d02ce3ull, 0x2f65d67179d02ce3ull},
    {"comp model 0 engine 1", 0x67d9625dfb7b89c5ull, 0xe4fe460179f5838cull},
    {"comp model 0 engine 2", 0xd6997218d527c11bull, 0xf0b1c8d893b06db6ull},
    {"comp model 0 engine 3", 0xd6997218d527c11bull, 0xf0b1c8d893b06db6ull},
    {"comp model 0 engine 4", 0x52f874a08d1268f7ull, 0xefcf92ff9a8a7616ull},
    {"comp model 0 engine 5", 0x52f874a08d1268f7ull, 0xefcf92ff9a8a7616ull},
    {"comp model 1 engine 1", 0xf9390e9677f74fdaull, 0x337dab2fde42bcc4ull},
    {"comp model 1 engine 2", 0xae20b100efa26fa5ull, 0x92c0af0bdc023b1eull},
    {"comp model 1 engine 3", 0xd24212b20ea70fa9ull, 0x127b548ed20e619aull},
    {"comp model 1 engine 4", 0x8b237f20812531f0ull, 0xc517c630a2187598ull},
    {"comp model 1 engine 5", 0x8b237f20812531f0ull, 0xc517c630a2187598ull},
    {"comp model 2 engine 1", 0x0bd56fc03cb71010ull, 0xa505f576c249e18bull},
    {"comp model 2 engine 2", 0x8d22020b38ae4368ull, 0x7ca0bd6bba5d720bull},
    {"comp model 2 engine 3", 0xffbdf3a66e90ebb8ull, 0xa1256b12e74dd4f2ull},
    {"comp model 2 engine 4", 0xda702621628cc52cull, 0x9b4acb642ba08e10ull},
    {"comp model 2 engine 5", 0x49bd8f74db52d23dull, 0xf3fab79c98f5262eull},
    {"comp model 4 engine 1", 0x60b57f891b10fb8full, 0x8f3c011dc69a1c86ull},
    {"comp model 4 engine 2", 0x8abb2274b03b3a59ull, 0x0f9e0df1bc1e987eull},
    {"comp model 4 engine 3", 0x43c74fce613b815eull, 0x44a850119821f8deull},
    {"comp model 4 engine 4", 0xe0174a5913b4da9bull, 0x1856e63d95be32dcull},
    {"comp model 4 engine 5", 0xe0174a5913b4da9bull, 0x1856e63d95be32dcull},
    {"comp char 1 engine 1", 0x03d95a193be02948ull, 0xb07bf08d26c26794ull},
    {"comp char 1 engine 3", 0x9ef04266ccb0f871ull, 0xa7b8c991e4b22560ull},
    {"comp mode 1", 0xa8899ebf4f57f647ull, 0xa10c53a55a6a1770ull},
    {"comp mode 2", 0xdb395e80e722fe39ull, 0xa6f5128b75016b5dull},
    {"comp mode 3", 0xa695b4941cdfdaf2ull, 0x1cdb61a70a3ed841ull},
    {"comp mode 4", 0xd174e8ca94115137ull, 0x7360c4b36ea50f56ull},
    {"comp mode 5", 0x00cfcb64801a07cdull, 0x005c121572c26efcull},
    {"comp peer settings", 0x28ee3b9eea52a07eull, 0xa2016b1269fb5a00ull},
    {"comp memory timings", 0xc8dc37c8af589a9dull, 0x382afbbf5eb3c2dcull},
    {"comp side chain", 0x35ec44f2b8b88ab7ull, 0xd6681239a993c8a8ull},
    {"comp key and listen", 0x33746d7566fb572full, 0xfc8cd285ee6ad6e8ull},
    {"comp character switched", 0xc9114126b6ac97ecull, 0xb07a75ca12caad8eull},
    {"comp character switched engine 1", 0x92d170fe396ac16full, 0x7cf82aacdf4d4827ull},
    {"comp stages held back", 0x1585ad85c0861543ull, 0xb4e832d6c2394289ull},
    {"comp stages held back then character", 0x18fb502117b28824ull, 0xc160b06ebf507831ull},
    {"comp character on early", 0x69d8b707ec8beeddull, 0x7f77439f6b3ab888ull},
    {"comp engines switched", 0xcbe30c635e500e97ull, 0x15fc003d84ffdd88ull},
    {"comp silence", 0xf62499c438758a07ull, 0xd4158f51a1c10d05ull},
    {"comp one output", 0xeea7885d2ce52350ull, 0x009ca27dd6f300cfull},
    {"limiter defaults", 0xbaea4c94d4a6d010ull, 0x621db5ce433b2de9ull},
    {"limiter limiting", 0xbf6ded1a2588c1aeull, 0x1532a7e725eb660dull},
    {"limiter quiet", 0x95940862f0681291ull, 0x10b9183ab5387d8cull},
    {"limiter gain swept", 0xcae91b8188a678e4ull, 0x9499f69c7ca738b8ull},
    {"limiter ceiling swept", 0xdf1336597758b142ull, 0xf2ede474d93f2784ull},
    {"limiter sample peaks", 0x51e0d39bd9ac449dull, 0x7f47d06e52c0a9abull},
    {"limiter peaks switched", 0xdcabd24d6c6a61aeull, 0x518e06082e5674f6ull},
    {"limiter render pass", 0x08080b5f95c8ec09ull, 0x9fb3f6b3b0a0c434ull},
    {"limiter oversampled soft", 0x21e7b4858798ec87ull, 0x2afc94aa901cf67bull},
    {"limiter unlinked", 0x7c35ca5b0b69a330ull, 0x0e0a6b06d4506110ull},
    {"limiter monitors", 0xcbfe40bf5bf8f581ull, 0xa94445458b2e4981ull},
    {"limiter bypass switched", 0x9b0aa038d7aa6883ull, 0x6f316bd365defea9ull},
    {"limiter silence", 0x30df6748e7444877ull, 0x5c621fe6aa8af3adull},
    {"limiter one output", 0x9adf6229595b2bddull, 0xfceab459d2595865ull},
    {"deess", 0x34e9607438aba7eaull, 0x8b6a787d3a533b09ull},
    {"deess second band", 0x14ede8705002a231ull, 0xfe1ec6886f9c2b8aull},
};

TEST(ProcessorHashes, OutputsAndMetersKeepTheirBits) {
  const std::vector<Case> all = cases();
  // Must stop the test here, since the loop below indexes the table by the position of the case.
  ASSERT_EQ(all.size(), std::size(kExpected));
  for (size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const Expected& e = kExpected[i];
    // Compares text, as one side is a std::string. It is fatal because after one shifted row the
    // later comparisons would mean nothing.
    ASSERT_EQ(c.label, e.label);
    const uint64_t a = render(c, false);
    const uint64_t b = render(c, true);
    // Not fatal, so one run reports every case that changed.
    EXPECT_EQ(a, e.blocks128) << c.label;
    EXPECT_EQ(b, e.uneven) << c.label;
    // Prints the row in the form the table uses, with both hashes padded to 16 digits, so an
    // intended change of the arithmetic can be pinned by replacing the row.
    if (a != e.blocks128 || b != e.uneven) {
      std::printf("    {\"%s\", 0x%016llxull, 0x%016llxull},\n", c.label.c_str(), static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    }
  }
}

}  // namespace
}  // namespace zent::dsp
