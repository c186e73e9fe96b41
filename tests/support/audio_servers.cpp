/*
 * Runs a private JACK or PipeWire server for a test as child processes, with its own folder for
 * configuration, logs and recordings. The start methods set environment_ before they spawn or call
 * a tool, because both hand it to the child so that it finds this server and no other. Start-up
 * waits test for a dead child as well as for readiness, and alive, which reaps children, then
 * tells the two apart. Recording needs a running server; the destructor ends the processes,
 * removes what they left and gives the JACK name free last.
 */
#include "tests/support/audio_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; spawn copies the inherited variables from it.
extern char** environ;

namespace zent::test {

namespace {

// The limit of each single wait, not of a whole start: PipeWire has three such waits in a row. The
// error texts below say 10 s in words, so they must change along with it.
constexpr int kStartMs = 10000;
constexpr int kEndMs = 2000;
constexpr int kPollMs = 20;
// JACK keeps at most 8 servers in its registry in /dev/shm, and a jackd
// that is killed leaves its entry there; a server started under the name of
// a dead one takes its entry over. Test servers take their names from this
// many slots, each held by a lock on a file for as long as the server
// lives, so that killed test servers never fill the registry.
constexpr int kJackSlots = 6;
// How long a server waits for a free slot: longer than any test holds one.
constexpr int kSlotWaitMs = 120000;

// PATH is not searched, so the file that installed checks is the very one that spawn and tool run.
std::string binary(const std::string& name) { return "/usr/bin/" + name; }

bool installed(const std::string& name, std::string& error) {
  if (access(binary(name).c_str(), X_OK) == 0) return true;
  error = name + " is not installed (scripts/install-deps.sh installs it)";
  return false;
}

bool writeText(const std::string& path, const std::string& text, std::string& error) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the stream state tested next.
  out.close();
  if (out) return true;
  error = "cannot write " + path;
  return false;
}

// A file that cannot be opened reads as empty text; log relies on this for servers that were not
// started.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The -1 for a missing file lets a result of 0 or more serve as a test of existence, also for
// sockets, whose size is normally 0.
int64_t fileSize(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls done() every kPollMs until it holds or ms pass.
template <typename Done>
bool waitFor(Done done, int ms) {
  // done() runs before the clock is looked at, so it is tried at least once. The wait can overrun
  // ms by one sleep and by the time done() itself takes, such as a tool run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sleepMs(kPollMs);
  }
  return true;
}

// The interleaved float samples of a float32 WAV file's data chunk.
std::vector<float> wavFloats(const std::string& bytes) {
  // Skips the 12 bytes of RIFF, file size and WAVE. From there each chunk is a 4-byte name, a
  // 4-byte size and the content.
  size_t at = 12;
  while (bytes.size() >= 12 && at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // pw-record may leave the size unset when it is ended: take the rest.
      const size_t length = std::min<size_t>(size, bytes.size() - at - 8);
      std::vector<float> samples(length / 4);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 4);
      return samples;
    }
    // RIFF chunks start at even offsets: a chunk of 25 bytes takes 8 + 25 + 1 = 34.
    at += 8 + size + (size & 1);
  }
  return {};
}

// For arecord's raw output, which has no header. Bytes that do not fill a last float are dropped:
// 4099 bytes give 1024 samples.
std::vector<float> rawFloats(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

}  // namespace

AudioServer::AudioServer(Kind kind, const AudioServerSettings& settings) : kind_(kind), settings_(settings) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal. On failure
  // folder_ stays empty, which start checks.
  char pattern[] = "/tmp/zent-audio-server-XXXXXX";
  if (mkdtemp(pattern)) folder_ = pattern;
}

std::unique_ptr<AudioServer> AudioServer::start(Kind kind, const AudioServerSettings& settings, std::string& error) {
  // The half-started server is owned from here on, so every failing return runs the destructor and
  // ends the processes that did start.
  std::unique_ptr<AudioServer> server(new AudioServer(kind, settings));
  if (server->folder_.empty()) {
    error = "cannot make a folder for the audio server";
    return nullptr;
  }
  const bool started = kind == kJack ? server->startJack(error) : server->startPipeWire(error);
  if (!started) {
    error = server->title() + " did not start: " + error;
    // The logs must be read before the return, because the destructor deletes the folder they are
    // in.
    const std::string printed = server->log();
    if (!printed.empty()) error += "\n" + printed;
    return nullptr;
  }
  return server;
}

// Ends clients before the servers they are connected to, and the bus last, in the reverse of the
// starting order. end accepts a process that never ran or has already gone.
AudioServer::~AudioServer() {
  end(recorderPid_, SIGTERM);
  end(managerPid_, SIGTERM);
  end(serverPid_, SIGTERM);
  end(busPid_, SIGTERM);
  // The name is empty when no slot was taken, and an empty name would match every entry of
  // /dev/shm, so the removal must not run then.
  if (kind_ == kJack && !serverName_.empty()) {
    // A killed jackd leaves its shared memory and semaphores behind.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
      // A match anywhere in the file name is enough because slot numbers have one digit; from
      // eleven slots on, zent-test-1 would also match the files of zent-test-10.
      if (entry.path().filename().string().find(serverName_) != std::string::npos) {
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
    std::filesystem::remove_all("/dev/shm/jack-" + std::to_string(getuid()) + "/" + serverName_, ignored);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Closing the descriptor releases the lock, and another test may take the name at once. Done
  // before the clean-up above, it could cost that test's server its shared memory.
  if (slotLock_ >= 0) close(slotLock_);
}

std::string AudioServer::title() const { return kind_ == kJack ? "JACK" : "PipeWire"; }

bool AudioServer::startJack(std::string& error) {
  if (!installed("jackd", error) || !installed("jack_lsp", error) || !installed("jack_disconnect", error)) {
    return false;
  }
  if (access("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_jack.so", R_OK) != 0) {
    error = "ALSA's jack plug-in is not installed (libasound2-plugins; scripts/install-deps.sh installs it)";
    return false;
  }
  // Tests run side by side can hold every slot at once: wait for one.
  const auto takeSlot = [this] {
    // Takes the first slot whose lock is free, without blocking on a busy one. The lock files stay
    // on disk: if they were deleted, two processes could hold locks on different files of the same
    // path.
    for (int slot = 0; slot < kJackSlots && slotLock_ < 0; ++slot) {
      const std::string path = "/tmp/zent-test-jack-" + std::to_string(slot) + ".lock";
      // O_CLOEXEC keeps the descriptor out of the started programs; a server that outlived the
      // test would otherwise go on holding the lock.
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        slotLock_ = fd;
        serverName_ = "zent-test-" + std::to_string(slot);
      } else if (fd >= 0) {
        close(fd);
      }
    }
    return slotLock_ >= 0;
  };
  if (!waitFor(takeSlot, kSlotWaitMs)) {
    error = "all " + std::to_string(kJackSlots) + " JACK server names of the tests stayed in use for " +
            std::to_string(kSlotWaitMs / 1000) + " s";
    return false;
  }
  pcm_ = "zent_jack";
  // ALSA reads the system configuration first and then this server's asoundrc. The JACK variables
  // send clients to this server by name and keep them from launching one of their own when it is
  // gone.
  environment_ = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + folder_ + "/asoundrc",
                  "JACK_DEFAULT_SERVER=" + serverName_, "JACK_NO_START_SERVER=1"};
  // Until a recording starts, the engine plays into these ports of jackd itself.
  std::vector<std::string> system;
  for (int c = 1; c <= settings_.channels; ++c) system.push_back("system:playback_" + std::to_string(c));
  if (!writeAlsaConfig(system, error)) return false;
  const std::string channels = std::to_string(settings_.channels);
  serverPid_ = spawn("jackd",
                     {"-n", serverName_, "-d", "dummy", "-r", std::to_string(settings_.rate), "-p",
                      std::to_string(settings_.period), "-C", channels, "-P", channels},
                     "jackd.log");
  if (serverPid_ < 0) {
    error = "cannot run jackd";
    return false;
  }
  // Waits for the last playback port, system:playback_2 with two channels. A dead jackd also ends
  // the wait with true, which is why alive is asked again before the result is used.
  const bool serving = waitFor(
      [&] {
        if (!alive(serverPid_)) return true;
        const ProgramResult ports = tool("jack_lsp", {});
        return ports.exitStatus == 0 && ports.output.find(system.back()) != std::string::npos;
      },
      kStartMs);
  if (!alive(serverPid_)) {
    error = "jackd ended";
    return false;
  }
  if (!serving) {
    error = "jackd did not list its ports within 10 s";
    return false;
  }
  return true;
}

bool AudioServer::startPipeWire(std::string& error) {
  for (const char* name : {"dbus-daemon", "pipewire", "wireplumber", "wpctl", "pw-record"}) {
    if (!installed(name, error)) return false;
  }
  if (access("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so", R_OK) != 0) {
    error = "PipeWire's ALSA plug-in is not installed (pipewire-alsa; scripts/install-deps.sh installs it)";
    return false;
  }
  const std::string run = folder_ + "/run";
  const std::string config = folder_ + "/config";
  std::error_code made;
  std::filesystem::create_directories(config + "/pipewire/pipewire.conf.d", made);
  std::filesystem::create_directories(folder_ + "/state", made);
  // The runtime folder holds the sockets and must be open to its owner alone, as XDG_RUNTIME_DIR
  // requires.
  if (mkdir(run.c_str(), 0700) != 0 || made) {
    error = "cannot make the server's folders in " + folder_;
    return false;
  }
  const std::string rate = std::to_string(settings_.rate);
  const std::string quantum = std::to_string(settings_.period);
  std::string positions;
  static const char* const kPositions[] = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
  for (int c = 0; c < settings_.channels; ++c) {
    // The first eight channels get speaker names and later ones AUX with their index: ten channels
    // end in SL SR AUX8 AUX9.
    positions += std::string(c ? " " : "") + (c < 8 ? kPositions[c] : "AUX" + std::to_string(c));
  }
  // The machine's pipewire.conf with this fragment over it: one rate, one
  // quantum, and a null sink that drives the graph.
  const std::string fragment =
      "context.properties = {\n"
      "  default.clock.rate = " +
      rate + "\n  default.clock.allowed-rates = [ " + rate +
      " ]\n"
      "  default.clock.quantum = " +
      quantum + "\n  default.clock.min-quantum = " + quantum +
      "\n"
      "  default.clock.max-quantum = " +
      quantum +
      "\n}\n"
      "context.objects = [\n"
      "  { factory = adapter\n    args = {\n"
      "      factory.name = support.null-audio-sink\n      node.name = zent_sink\n"
      "      node.description = \"Zent test sink\"\n      media.class = Audio/Sink\n"
      "      audio.position = [ " +
      positions +
      " ]\n      priority.driver = 2000\n      object.linger = true\n"
      "    }\n  }\n]\n";
  if (!writeText(config + "/pipewire/pipewire.conf.d/zent.conf", fragment, error)) return false;
  pcm_ = "zent_pipewire";
  const std::string bus = "unix:path=" + run + "/bus";
  // Every folder a client or the session manager looks in lies inside folder_, so the user's own
  // PipeWire, its saved state and its session bus stay out of the test.
  environment_ = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + folder_ + "/asoundrc",
                  "XDG_RUNTIME_DIR=" + run,
                  "PIPEWIRE_RUNTIME_DIR=" + run,
                  "XDG_CONFIG_HOME=" + config,
                  "XDG_STATE_HOME=" + folder_ + "/state",
                  "DBUS_SESSION_BUS_ADDRESS=" + bus,
                  "JACK_NO_START_SERVER=1"};
  if (!writeAlsaConfig({}, error)) return false;

  // The bus comes first because the programs after it are given its address. With --nofork the
  // daemon stays the process that was spawned, so busPid_ keeps naming it.
  busPid_ = spawn("dbus-daemon", {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--address=" + bus},
                  "dbus.log");
  // The wait ends when the socket file appears or the process dies; the last alive call turns the
  // second case into a failure. The pipewire check below works the same way.
  if (busPid_ < 0 || !waitFor([&] { return !alive(busPid_) || fileSize(run + "/bus") >= 0; }, kStartMs) ||
      !alive(busPid_)) {
    error = "the D-Bus session bus did not start";
    return false;
  }
  serverPid_ = spawn("pipewire", {}, "pipewire.log");
  if (serverPid_ < 0 || !waitFor([&] { return !alive(serverPid_) || fileSize(run + "/pipewire-0") >= 0; }, kStartMs) ||
      !alive(serverPid_)) {
    error = "pipewire did not open its socket";
    return false;
  }
  managerPid_ = spawn("wireplumber", {}, "wireplumber.log");
  // The session manager is ready once it has made the null sink the default.
  const bool ready = managerPid_ > 0 &&
                     waitFor(
                         [&] {
                           if (!alive(managerPid_) || !alive(serverPid_)) return true;
                           const ProgramResult sink = tool("wpctl", {"inspect", "@DEFAULT_AUDIO_SINK@"});
                           return sink.exitStatus == 0 && sink.output.find("zent_sink") != std::string::npos;
                         },
                         kStartMs);
  // Asked before ready, because a process that died also makes the wait return true.
  if (!alive(serverPid_) || managerPid_ < 0 || !alive(managerPid_)) {
    error = "pipewire or wireplumber ended";
    return false;
  }
  if (!ready) {
    error = "wireplumber did not make the null sink the default within 10 s";
    return false;
  }
  return true;
}

// For JACK, maps channel numbers to port names, as in 0 "system:playback_1" 1 "system:playback_2".
// It runs once at the start with the server's own ports and again in startRecording with the
// recorder's inputs; for PipeWire the port list is not used.
bool AudioServer::writeAlsaConfig(const std::vector<std::string>& playbackPorts, std::string& error) {
  std::string text;
  if (kind_ == kJack) {
    const auto ports = [](const std::vector<std::string>& names) {
      std::string list;
      for (size_t i = 0; i < names.size(); ++i) list += " " + std::to_string(i) + " \"" + names[i] + "\"";
      return list;
    };
    std::vector<std::string> capture;
    for (int c = 1; c <= settings_.channels; ++c) capture.push_back("system:capture_" + std::to_string(c));
    text = "pcm." + pcm_ + " {\n  type jack\n  playback_ports {" + ports(playbackPorts) + " }\n  capture_ports {" +
           ports(capture) + " }\n  hint { show on description \"Zent test JACK\" }\n}\n" +
           "pcm.zent_jack_recorder {\n  type jack\n  capture_ports {" + ports(capture) + " }\n  hint { show off }\n}\n";
  } else {
    text = "pcm." + pcm_ +
           " {\n  type pipewire\n  playback_node \"-1\"\n  capture_node \"-1\"\n"
           "  hint { show on description \"Zent test PipeWire\" }\n}\n";
  }
  // Written whole under another name first: an engine may be reading it.
  const std::string path = folder_ + "/asoundrc";
  if (!writeText(path + ".tmp", text, error)) return false;
  // A rename within one folder replaces the file in a single step, so a reader sees either the old
  // text or the new one.
  if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// Returns only once audio is arriving in the file. With JACK the recorder has to run first, since
// its port names contain its pid; only then can the ALSA configuration point at them.
bool AudioServer::startRecording(std::string& error) {
  if (recorderPid_ > 0) {
    error = "the recorder already runs";
    return false;
  }
  const std::string rate = std::to_string(settings_.rate);
  const std::string channels = std::to_string(settings_.channels);
  if (kind_ == kJack) {
    if (!installed("arecord", error)) return false;
    recording_ = folder_ + "/recording.f32";
    recorderPid_ =
        spawn("arecord",
              {"-q", "-D", "zent_jack_recorder", "-f", "FLOAT_LE", "-c", channels, "-r", rate, "-t", "raw", recording_},
              "arecord.log");
    // Its client is named after the program and its pid; it connects its
    // inputs to system:capture_N (silent), which are taken away again so
    // that only the engine's ports feed them.
    const std::string client = "arecord.C." + std::to_string(recorderPid_) + ".";
    std::vector<std::string> inputs;
    waitFor(
        [&] {
          if (recorderPid_ < 0 || !alive(recorderPid_)) return true;
          // One poll may see only some of the ports, so the list is built anew each time and not
          // added to.
          inputs.clear();
          std::istringstream lines(tool("jack_lsp", {}).output);
          for (std::string line; std::getline(lines, line);) {
            // Tests for a prefix. The dot that closes client keeps pid 123 from matching the ports
            // of pid 1234.
            if (line.rfind(client, 0) == 0) inputs.push_back(line);
          }
          return static_cast<int>(inputs.size()) == settings_.channels;
        },
        kStartMs);
    if (static_cast<int>(inputs.size()) != settings_.channels) {
      error = "the recorder's JACK ports did not appear: " + readText(folder_ + "/arecord.log");
      return false;
    }
    for (int c = 0; c < settings_.channels; ++c) {
      tool("jack_disconnect", {"system:capture_" + std::to_string(c + 1), inputs[c]});
    }
    // From here on the playback PCM leads into the recorder, so the engine has to open its stream
    // after this call to be recorded.
    if (!writeAlsaConfig(inputs, error)) return false;
  } else {
    recording_ = folder_ + "/recording.wav";
    // Records what the sink plays, so unlike with JACK the playback side needs no new
    // configuration.
    recorderPid_ = spawn("pw-record",
                         {"--target", "zent_sink", "-P", "{ stream.capture.sink = true }", "--format", "f32", "--rate",
                          rate, "--channels", channels, "--latency", std::to_string(settings_.period), recording_},
                         "pw-record.log");
  }
  // Receiving: the file grows by a few periods.
  const int64_t enough = 4LL * settings_.period * settings_.channels * 4 + 1024;
  // With a period of 256 and two channels, enough is 4 * 256 * 2 * 4 + 1024 = 9216 bytes; the
  // extra 1024 keep a WAV header from passing for audio.
  if (recorderPid_ < 0 || !waitFor([&] { return !alive(recorderPid_) || fileSize(recording_) > enough; }, kStartMs) ||
      !alive(recorderPid_)) {
    error = "the recorder received no audio within 10 s";
    return false;
  }
  return true;
}

std::vector<float> AudioServer::stopRecording(std::string& error) {
  if (recorderPid_ < 0) {
    error = "no recorder runs";
    return {};
  }
  // end returns after the recorder has exited, so the file is read when nothing writes to it any
  // more.
  end(recorderPid_, kind_ == kJack ? SIGTERM : SIGINT);
  const std::string bytes = readText(recording_);
  std::vector<float> samples = kind_ == kJack ? rawFloats(bytes) : wavFloats(bytes);
  const std::string printed = readText(folder_ + (kind_ == kJack ? "/arecord.log" : "/pw-record.log"));
  // After an overrun samples are missing in the middle, so the recording is refused as a whole.
  if (printed.find("overrun") != std::string::npos) error = "the recorder lost audio: " + printed;
  if (samples.empty()) error = "the recorder wrote nothing: " + printed;
  // Cuts an incomplete last frame: 7 samples of two channels become 6.
  samples.resize(samples.size() - samples.size() % static_cast<size_t>(settings_.channels));
  // Text that is already in error when the call begins also empties the result, so it should come
  // in empty.
  return error.empty() ? samples : std::vector<float>{};
}

void AudioServer::kill(int signal) {
  // Once alive has reaped the server the field is negative, and kill with a negative number would
  // signal a process group.
  if (serverPid_ > 0) ::kill(serverPid_, signal);
}

bool AudioServer::ended(int ms) {
  // Each poll goes through alive, which reaps the server, so later calls of kill do nothing.
  return waitFor([&] { return !alive(serverPid_); }, ms);
}

ProgramResult AudioServer::tool(const std::string& name, const std::vector<std::string>& args) const {
  return runProgram(binary(name), args, {}, environment_);
}

std::string AudioServer::log() const {
  std::string text;
  // One list serves both kinds of server, as logs that do not exist are skipped.
  for (const char* name : {"jackd.log", "dbus.log", "pipewire.log", "wireplumber.log"}) {
    const std::string printed = readText(folder_ + "/" + name);
    if (!printed.empty()) text += std::string(name) + ":\n" + printed;
  }
  return text;
}

pid_t AudioServer::spawn(const std::string& name, const std::vector<std::string>& args, const std::string& logName) {
  // Everything the child needs is made before the fork: it only calls
  // async-signal-safe functions.
  std::vector<std::string> argStore = {name};
  // argv points into these strings, so the vector must be complete before the pointers are taken;
  // growing it later could move them. The same holds for envStore and envp.
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = environment_;
  if (kind_ == kPipeWire) envStore.push_back("HOME=" + folder_);
  const auto given = [&](const char* entry) {
    const char* equals = std::strchr(entry, '=');
    // The equals sign is part of the comparison: HOME= compares five characters and so does not
    // match HOMEPAGE=.
    const size_t length = equals ? static_cast<size_t>(equals - entry) + 1 : std::strlen(entry);
    for (const std::string& e : envStore) {
      if (e.compare(0, length, entry, length) == 0) return true;
    }
    return false;
  };
  // Inherited variables are added only where the test sets none of that name, so no name appears
  // with two competing values.
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) {
    if (!given(*e)) inherited.emplace_back(*e);
  }
  envStore.insert(envStore.end(), inherited.begin(), inherited.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = binary(name);
  const std::string logPath = folder_ + "/" + logName;
  // Both descriptors close by themselves at execve, while the copies that dup2 makes as 0, 1 and 2
  // stay open.
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child dies with the thread that started it, so that a test that
    // crashes leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would not come; a changed
    // parent pid shows this, and the child leaves.
    if (getppid() != parent) _exit(127);
    // In a group of its own the server does not get the Ctrl-C typed at the test's terminal, so
    // the destructor can end it in order.
    setpgid(0, 0);
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; the parent then sees a child that ended. _exit runs no exit
    // handlers and does not flush stdio buffers copied from the parent.
    _exit(127);
  }
  close(logFd);
  close(nullFd);
  return pid;
}

// Asks and reaps in one step, so it can change the pid fields. An ended process leaves its number
// negated there, which the checks for a positive pid take as not running.
bool AudioServer::alive(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == 0) return true;
  // Reaped (or not ours): forget it so that nothing signals a reused pid.
  for (pid_t* p : {&busPid_, &serverPid_, &managerPid_, &recorderPid_}) {
    if (*p == pid) *p = -pid;
  }
  return false;
}

// Works on the field itself and leaves it at -1. An ended or unstarted process gets no signal.
void AudioServer::end(pid_t& pid, int signal) {
  if (pid <= 0) {
    pid = -1;
    return;
  }
  ::kill(pid, signal);
  // A copy, because alive changes the field that pid refers to as soon as the process is reaped.
  const pid_t target = pid;
  const bool ended = waitFor([&] { return !alive(target); }, kEndMs);
  if (!ended) {
    ::kill(target, SIGKILL);
    // SIGKILL cannot be caught, so this wait without a time limit is expected to be short; it also
    // keeps a zombie from staying behind.
    waitpid(target, nullptr, 0);
  }
  pid = -1;
}

}  // namespace zent::test
