// Preloaded into the program by program_speakers_test: SIGUSR1 ends the process through _exit, the
// way a display plugin ends it when its Wayland connection is lost (no exit handler runs).
#include <signal.h>
#include <unistd.h>

namespace {

void EndNow(int /*signal*/) {
    _exit(3);
}

__attribute__((constructor)) void InstallHandler() {
    struct sigaction action {};
    action.sa_handler = &EndNow;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace
