/*
 * Starts and stops a sound server for tests through a shell script, and plays test tones. Launch
 * runs the script, reads the export lines it prints and sets those variables in this process, so
 * that Pactl and other child processes inherit them. The value a variable had before its first
 * change is kept until Stop restores it. Start makes the directory that Restart reuses and Stop
 * deletes.
 */
#include "sound_server.h"

#include <pulse/error.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace test_audio {
namespace {

// Reads to the end before pclose, so the command cannot block on a full pipe. The read ends only
// when no process holds the write end, so a server left in the background must not keep this
// output open. The status is -1 when popen fails or the command does not exit normally.
std::string Run(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int raw = ::pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::string Script() {
    return std::string(SONVELLE_SOURCE_DIR) + "/scripts/soundserver.sh";
}

}  // namespace

SoundServer::~SoundServer() {
    Stop();
}

void SoundServer::SetEnv(const std::string& name, const std::string& value) {
    const char* now = ::getenv(name.c_str());
    if (now != nullptr && value == now) {
        return;
    }
    // Only the first change saves the old value: a variable that was unset, then set by Start and
    // changed by Restart, still has nullopt here, so Stop unsets it.
    if (m_savedEnv.find(name) == m_savedEnv.end()) {
        const char* old = ::getenv(name.c_str());
        m_savedEnv[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

SoundServer::Outcome SoundServer::Start(const std::string& kind, unsigned channels, const std::string& format,
                                        const std::string& options) {
    char dir[] = "/tmp/sonvelle-test.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return Outcome::Failed;
    }
    m_dir = dir;
    return Launch(kind, channels, format, options);
}

// Keeps the directory and the saved environment, so a later Stop still cleans up both.
SoundServer::Outcome SoundServer::Restart() {
    if (m_dir.empty()) {
        return Outcome::Failed;
    }
    int status = 0;
    test_audio::Run("bash '" + Script() + "' stop '" + m_dir + "' 2>&1", &status);
    return Launch(m_kind, m_channels, m_format, m_options);
}

SoundServer::Outcome SoundServer::Launch(const std::string& kind, unsigned channels, const std::string& format,
                                      const std::string& options) {
    m_kind = kind;
    m_channels = channels;
    m_format = format;
    m_options = options;
    std::string command =
        "bash '" + Script() + "' start " + kind + " '" + m_dir + "' --channels " + std::to_string(channels);
    if (!format.empty()) {
        command += " --format " + format;
    }
    if (!options.empty()) {
        command += " " + options;
    }
    int status = 0;
    const std::string out = Run(command + " 2>&1", &status);
    if (status == 2) {
        return Outcome::Missing;
    }
    if (status != 0) {
        m_log = out;
        for (const char* name : {"pulseaudio.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}) {
            int ignored = 0;
            m_log += Run("tail -n 20 '" + m_dir + "/" + name + "' 2>/dev/null", &ignored);
        }
        return Outcome::Failed;
    }
    // "export NAME='value'" lines.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string prefix = "export ";
        const auto eq = line.find('=');
        if (line.compare(0, prefix.size(), prefix) != 0 || eq == std::string::npos || line.size() < eq + 3) {
            continue;
        }
        // For export A='xy' the '=' is at 8 and the size is 13, so the name is substr(7, 1) and
        // the value substr(10, 2), without its quotes.
        SetEnv(line.substr(prefix.size(), eq - prefix.size()), line.substr(eq + 2, line.size() - eq - 3));
    }
    return Outcome::Started;
}

// The script needs the directory, so it runs before the removal. Clearing m_dir and the saved
// values leaves a second call, such as the destructor's, nothing to do.
void SoundServer::Stop() {
    if (!m_dir.empty()) {
        int status = 0;
        Run("bash '" + Script() + "' stop '" + m_dir + "' 2>&1", &status);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        m_dir.clear();
    }
    for (const auto& [name, value] : m_savedEnv) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    m_savedEnv.clear();
}

std::string Pactl(const std::string& args) {
    int status = 0;
    return Run("pactl " + args + " 2>/dev/null", &status);
}

bool TonePlayer::Start(unsigned channels, unsigned mask, double hz, double peak, const char* device) {
    m_player.Stop();
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
        return false;
    }
    if (channels == 1) {
        pa_channel_map_init_mono(&map);
    }
    PcmPlayer::Stream stream;
    stream.channels = channels;
    // The map is local, so this pointer is valid only until this method returns. The lambda is
    // handed to the player and captures by value for the same reason.
    stream.map = &map;
    stream.targetUs = 100000;  // slack for a busy machine
    stream.device = device;
    return m_player.Start(stream, [mask, hz, peak](std::uint64_t frame, unsigned channel) {
        if (((mask >> channel) & 1) == 0) {
            return 0.0f;
        }
        // Assumes 48000 frames a second: a 1000 Hz tone repeats every 48 frames.
        return static_cast<float>(peak * std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / 48000.0));
    });
}

}  // namespace test_audio
