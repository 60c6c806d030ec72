// The program's entry: the Qt application, the command line and the config file, then the
// application object's start and end (or, for --list, one search).
#include <csignal>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QCoreApplication>

#include "app/command_line.h"
#include "app/renderer_list.h"
#include "app/shutdown_signals.h"
#include "app/sonveller_app.h"
#include "app/speaker_guardian.h"

namespace {

// Without any display the dialog still runs, offscreen: the program streams all the same.
void UseOffscreenWithoutDisplay() {
    const char* platformName = std::getenv("QT_QPA_PLATFORM");
    const bool platformChosen = platformName != nullptr && platformName[0] != '\0';
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool haveDisplay = (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    if (!platformChosen && !haveDisplay) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const std::optional<int> guardianEnd = RunSpeakerGuardianIfAsked(argc, argv)) {
        return *guardianEnd;
    }
    BlockShutdownSignals();
    // A write to a connection whose other end is gone (the display's socket when the X server dies
    // while the dialog is drawn) fails with EPIPE instead of killing the process: the lost display
    // then ends the program through exit(), whose handler puts the speakers back.
    std::signal(SIGPIPE, SIG_IGN);

    // Without a display (--headless, --list) Qt's GUI is never set up: no platform plugin, no
    // display connection, nothing a display's loss could end.
    const bool noDisplay = CommandLineWantsNoDisplay(argc, argv);
    std::unique_ptr<QCoreApplication> application;
    if (noDisplay) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        UseOffscreenWithoutDisplay();
        application = std::make_unique<QApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("Sonvelle"));
    CommandLine commandLine;
    if (const std::optional<int> answered = ReadCommandLine(QCoreApplication::arguments(), commandLine)) {
        return *answered;
    }
    ProgramSettings settings;
    if (const std::optional<int> failed = ReadSettings(commandLine, settings)) {
        return *failed;
    }
    if (commandLine.list) {
        return ListRenderers();
    }
    StartSpeakerGuardian(argc > 0 ? argv[0] : nullptr);
    if (!noDisplay) {
        // The dialog's modal run is the program's life; hiding it in the tray must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    CSonvellerApp theApp;
    theApp.m_bHeadless = commandLine.headless;
    theApp.m_settings = std::move(settings);
    int exitCode = 0;
    {
        CShutdownSignals shutdownSignals([&theApp] { theApp.EndMainDialog(); });
        theApp.InitInstance();
    }
    exitCode = theApp.ExitInstance();
    return exitCode;
}
