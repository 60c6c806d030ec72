// A private sound server for one test, started with scripts/soundserver.sh, and a tone player on it.
//
// SoundServer::Start points this process (its environment) at a fresh server in a directory of its
// own; the destructor stops that server, removes the directory and puts the environment back.
// TonePlayer plays a sine to the default sink from a thread of its own until Stop (or destruction).
//
// Threads: SoundServer on the test's thread only; TonePlayer's Start/Stop likewise.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pcm_player.h"

namespace test_audio {

class SoundServer {
public:
    enum class Outcome { Started, Missing, Failed };

    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // `kind` "pulseaudio" or "pipewire"; `format` empty for the server's own; `options` more options
    // of scripts/soundserver.sh (such as --no-module-loading).
    Outcome Start(const std::string& kind, unsigned channels, const std::string& format = "",
                  const std::string& options = "");
    void Stop();
    // Kills the server and starts it again in the same place (the same address: the environment
    // is not written again, so threads that read it meanwhile are left alone).
    Outcome Restart();
    const std::string& Log() const { return m_log; }

private:
    void SetEnv(const std::string& name, const std::string& value);

    Outcome Launch(const std::string& kind, unsigned channels, const std::string& format, const std::string& options);

    std::string m_dir;
    std::string m_log;
    std::string m_kind, m_format, m_options;
    unsigned m_channels = 2;
    std::map<std::string, std::optional<std::string>> m_savedEnv;
};

// Runs `pactl` with `args` against the server this process points at; its standard output.
std::string Pactl(const std::string& args);

class TonePlayer {
public:
    // A 48000 Hz float stream of `channels` channels (standard speaker order for the count), with a
    // sine of `hz` and peak `peak` on the channels in `mask` (bit c = channel c), to `device` (null:
    // the default sink). False when the stream could not be opened.
    bool Start(unsigned channels, unsigned mask, double hz = 1000.0, double peak = 0.5,
               const char* device = nullptr);
    // Ends the stream at once (no drain): its sink input goes away.
    void Stop() { m_player.Stop(); }

private:
    PcmPlayer m_player;
};

}  // namespace test_audio
