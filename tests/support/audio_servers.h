// Private audio servers for end-to-end tests of the ALSA backend through the
// servers' ALSA plug-ins: a JACK server (jackd with its dummy driver) or a
// PipeWire server (pipewire and wireplumber on a D-Bus session bus of their
// own, a null sink as the graph's driver), each with its own server name or
// XDG_RUNTIME_DIR and its own ALSA configuration that names a PCM on it.
// Nothing of the machine's changes: its default PCM, its JACK server and its
// PipeWire session stay as they were, and every process started here is
// ended by its pid (also when the test process dies: they get SIGKILL then).
//
// A test:
//   std::string error;
//   auto server = test::AudioServer::start(test::AudioServer::kJack, {48000, 256}, error);
//   ASSERT_TRUE(server) << error;                  // fails, never skips
//   ASSERT_TRUE(server->startRecording(error)) << error;  // before the engine starts
//   runProgramInPieces(programPath("zent-engine"),
//                      {"live", "--device", "alsa", "--name", server->pcm(), ...}, pieces, 0,
//                      server->environment());
//   const std::vector<float> heard = server->stopRecording(error);  // interleaved
// and may end the server mid-session from a piece's act with
// server->kill(SIGKILL), or run the server's own tools with server->tool().
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace zent::test {

struct AudioServerSettings {
  int rate = 48000;  // the server's rate (jackd -r, PipeWire's clock rate)
  int period = 256;  // jackd -p, PipeWire's quantum (its only one)
  int channels = 2;  // the PCM's channels each way, the recorder's
};

class AudioServer {
 public:
  enum Kind { kJack, kPipeWire };

  // Starts the server and waits (at most 10 s) until it serves; null with
  // the reason in `error` (a tool not installed, the server's own last
  // lines) when it cannot, after ending what it started.
  static std::unique_ptr<AudioServer> start(Kind kind, const AudioServerSettings& settings, std::string& error);

  // Ends the recorder and the server's processes by pid: SIGTERM, then
  // SIGKILL after 2 s; removes the private folder.
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  Kind kind() const { return kind_; }
  const AudioServerSettings& settings() const { return settings_; }
  // "JACK" or "PipeWire", for messages.
  std::string title() const;

  // The PCM to run zent-engine on: `--device alsa --name <pcm()>`. On JACK
  // its playback ports go to system:playback_1... (or to the recorder's,
  // once it runs) and its capture ports come from system:capture_1...; on
  // PipeWire it is a `type pipewire` PCM that wireplumber links to the
  // null sink (playback) and to the sink's monitor (capture).
  const std::string& pcm() const { return pcm_; }

  // Environment entries ("NAME=value") to run zent-engine and the server's
  // tools with: ALSA_CONFIG_PATH (the machine's configuration, then this
  // server's file), JACK_DEFAULT_SERVER and JACK_NO_START_SERVER, or
  // XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS.
  const std::vector<std::string>& environment() const { return environment_; }

  // The private folder (for the test's own files if it likes).
  const std::string& folder() const { return folder_; }

  // Starts recording what the server receives from pcm(), in float32 at
  // the server's rate with settings().channels channels: on JACK a
  // recorder client (arecord through the jack plug-in) whose input ports
  // pcm()'s playback ports then name, so call it before the engine opens
  // pcm(); on PipeWire pw-record of the null sink's monitor. Returns once
  // the recorder receives audio.
  bool startRecording(std::string& error);

  // Ends the recorder and returns what it recorded, interleaved, frames of
  // settings().channels samples; the recording starts before the engine's
  // first period, with silence. Empty with `error` when nothing came.
  std::vector<float> stopRecording(std::string& error);

  // Sends the signal to the server's own process (jackd, or pipewire: the
  // session manager and the bus keep running); a piece's act may call it
  // to end the server mid-session. The destructor still cleans up.
  void kill(int signal);
  pid_t serverPid() const { return serverPid_; }
  // Whether the server's own process has ended within ms milliseconds.
  bool ended(int ms);

  // Runs one of the server's tools (jack_connect, jack_lsp, pw-cli,
  // pw-link, pw-top, wpctl...) from /usr/bin in the server's environment.
  ProgramResult tool(const std::string& name, const std::vector<std::string>& args) const;

  // What the server's processes printed so far (for failure messages).
  std::string log() const;

 private:
  AudioServer(Kind kind, const AudioServerSettings& settings);
  bool startJack(std::string& error);
  bool startPipeWire(std::string& error);
  bool writeAlsaConfig(const std::vector<std::string>& playbackPorts, std::string& error);
  pid_t spawn(const std::string& tool, const std::vector<std::string>& args, const std::string& logName);
  void end(pid_t& pid, int signal);
  bool alive(pid_t pid);

  Kind kind_;
  AudioServerSettings settings_;
  std::string folder_;
  std::string pcm_;
  std::vector<std::string> environment_;
  std::string serverName_;  // JACK's server name, from a slot of the tests' own
  int slotLock_ = -1;       // the lock that holds the slot while the server lives
  pid_t busPid_ = -1;
  pid_t serverPid_ = -1;
  pid_t managerPid_ = -1;
  pid_t recorderPid_ = -1;
  std::string recording_;
};

}  // namespace zent::test
