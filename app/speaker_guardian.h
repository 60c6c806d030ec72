// A small process that puts the user's speakers back when the program ends without doing it
// itself: killed (SIGKILL, the OOM killer), crashed, or ended by _exit (the display's plugin does
// that when its Wayland connection is lost), so that no new start is needed to get the sound back.
//
// StartSpeakerGuardian, in main once the command line asks for the program, runs the program's own
// executable (/proc/self/exe) again (posix_spawn: a fresh process image, never a copy of the threaded one) with an internal first argument, which the new process
// recognises in RunSpeakerGuardianIfAsked before anything else is set up. The guardian gets the
// read end of a pipe whose write end only the program holds (close-on-exec, never closed by hand):
// the kernel closes it when the program's process ends, however it ends. The guardian sits in its
// own session (a terminal's Ctrl+C or hangup ends only the program, which restores by itself), with
// stdin and stdout on /dev/null, and waits for that. Then it applies the program's durable record
// (speaker_keeper.h) exactly like the next start would, treating the program's redirects as left
// behind, and exits. After a normal end the record is gone and it exits at once; when the sound
// server is gone the record stays for the next start.
//
// Threads: StartSpeakerGuardian once, on the main thread (it sets the child's signal mask and
// dispositions itself); RunSpeakerGuardianIfAsked first thing in main.
#pragma once

#include <optional>

// True when the guardian runs (or a guardian was not wanted); false when it could not be started
// (said on stderr: the next start still repairs).
bool StartSpeakerGuardian(const char* argv0);

// When this process was started as the guardian (argv[1] is the internal argument): does the
// guardian's work and returns its exit code. Nothing for a normal start.
std::optional<int> RunSpeakerGuardianIfAsked(int argc, char* argv[]);
