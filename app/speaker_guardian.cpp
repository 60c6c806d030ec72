#include "app/speaker_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/speaker_keeper.h"
#include "platform/log.h"

extern char** environ;

namespace {

constexpr const char* kGuardianArgument = "--sonvelle-speaker-guardian";
constexpr int kPipeFd = 3;  // where the guardian finds the read end of the pipe

// The program's signals do not reach the guardian as ends of its own: it ends when its work is done.
void IgnoreEndingSignals() {
    for (int signal : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGPIPE}) {
        ::signal(signal, SIG_IGN);
    }
}

// Blocks until the program's process has ended (the pipe's only write end is closed).
void AwaitProgramEnd() {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(kPipeFd, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
    }
    ::close(kPipeFd);
}

}  // namespace

bool StartSpeakerGuardian(const char* argv0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        platform::LogLinef(platform::LogPriority::Warning, "cannot start the speaker guardian: %s", std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], kPipeFd);  // the copy loses close-on-exec
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGPIPE}) {
        sigaddset(&ending, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ending);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string self = "/proc/self/exe";
    std::string name = argv0 != nullptr ? argv0 : "sonvelle";
    std::string argument = kGuardianArgument;
    std::string program = std::to_string(::getpid());
    char* arguments[] = {name.data(), argument.data(), program.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        platform::LogLinef(platform::LogPriority::Warning, "cannot start the speaker guardian: %s", std::strerror(rc));
        return false;
    }
    // fds[1] stays open for the life of the process: its end is the guardian's signal. The
    // guardian's exit status is not wanted; the kernel reaps it once this process is gone, and
    // while this process runs the guardian does not end.
    return true;
}

std::optional<int> RunSpeakerGuardianIfAsked(int argc, char* argv[]) {
    if (argc != 3 || std::strcmp(argv[1], kGuardianArgument) != 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long program = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || program <= 0 || ::fcntl(kPipeFd, F_GETFD) < 0) {
        return 2;
    }
    IgnoreEndingSignals();
    if (::chdir("/") != 0) {
        // Staying in the program's directory only keeps its file system busy a little longer.
    }
    AwaitProgramEnd();
    CRealSpeakerDevice device;
    CSpeakerKeeper keeper(device, CSpeakerRecord::DefaultDirectory());
    keeper.RepairAfterEnd(static_cast<pid_t>(program));
    return 0;
}
