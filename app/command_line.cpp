/*
 * Turns the arguments into the settings the program runs with, in three steps of rising cost.
 * CommandLineWantsNoDisplay scans the raw argv for the choice of Qt application, ReadCommandLine
 * checks everything with Qt's parser and fills a CommandLine, and ReadSettings lays that
 * CommandLine's flags over the config file. The last two return an exit code when the program must
 * end and nothing when it may go on, and they write their output argument just before that
 * successful return.
 */
#include "app/command_line.h"

#include <cstdio>
#include <cstring>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include "app/config_file.h"
#include "http/stream_form.h"
#include "platform/log.h"
#include "sonvelle_version.h"

namespace {

constexpr int kExitUsage = 2;

// The options that take a value, as they are spelled on the command line.
constexpr const char* kValueOptions[] = {"--renderer", "--config", "--format", "--rate"};

// Converts to the locale's encoding and writes by length. The flush gets the text out of stdio's
// buffer before the caller goes on to end the program.
void Print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void SayError(const QString& text) {
    platform::LogLine(platform::LogPriority::Error, text.toLocal8Bit().toStdString());
}

}  // namespace

// Compares whole arguments with the exact spellings, without Qt's parser, and stops at the first
// match. Wrong options are passed over here, since ReadCommandLine reports them later.
bool CommandLineWantsNoDisplay(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // After "--" everything is positional, so a later --headless is not an option.
        if (std::strcmp(argument, "--") == 0) {
            return false;
        }
        if (std::strcmp(argument, "--headless") == 0 || std::strcmp(argument, "--list") == 0) {
            return true;
        }
        for (const char* option : kValueOptions) {
            if (std::strcmp(argument, option) == 0) {
                // Together with the loop's own step this jumps over the value: for "--renderer
                // --list", i goes from 1 to 2 here and to 3 in the loop, so "--list" is never
                // compared. The form "--renderer=--list" is a single argument that equals none of
                // the spellings and needs no skip.
                ++i;  // its value
            }
        }
    }
    return false;
}

// Errors in the syntax are looked for first, then --help and --version, then the values of the
// options. So "--help --rate 5" prints the help and returns 0, while "--help" beside an unknown
// option is an error and returns 2.
std::optional<int> ReadCommandLine(const QStringList& arguments, CommandLine& commandLine) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays this computer's sound on UPnP media players on the local network. It records the mix\n"
        "of the default playback device, serves it as an endless stream over HTTP (port 8989,\n"
        "/as.wav), finds media renderers on the network and keeps the chosen one playing while the\n"
        "computer plays and stopped while it is silent. The computer's own speakers are turned down\n"
        "while it runs and restored when it ends.\n"
        "\n"
        "Settings are read from $XDG_CONFIG_HOME/sonvelle/sonvelle.conf (~/.config/sonvelle/\n"
        "sonvelle.conf) when it exists; the options below override it (man sonvelle lists its keys).\n"
        "With the dialog, Qt's standard options (-platform, -display, ...) are accepted too."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption renderer(
        QStringLiteral("renderer"),
        QStringLiteral(
            "Play on this renderer: its friendly name (any case; an exact name wins over a part of "
            "one), its UDN (uuid:...) or its IPv4 address. Waited for until a search finds it. "
            "Repeatable."),
        QStringLiteral("NAME"));
    const QCommandLineOption list(
        QStringLiteral("list"),
        QStringLiteral("Search the network once, print one line per renderer found (friendly name, UDN, "
                       "address, separated by tabs), then exit: 0, or 1 when none answered."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run without the dialog and the tray icon: no display needed (for a service)."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read this config file instead of the default one."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("The stream's format: wav (the default), flac or l16."),
                                    QStringLiteral("wav|flac|l16"));
    const QCommandLineOption rate(
        QStringLiteral("rate"),
        QStringLiteral("The stream's sample rate: 32000 (the default), 44100 or 48000."),
        QStringLiteral("HZ"));
    parser.addOptions({renderer, list, headless, config, format, rate});

    // parse() reports back, where process() would print and end the program by itself; the exit
    // code has to travel through the return value instead.
    if (!parser.parse(arguments)) {
        SayError(parser.errorText());
        Print(stderr, QStringLiteral("\n%1").arg(parser.helpText()));
        return kExitUsage;
    }
    if (!parser.positionalArguments().isEmpty()) {
        SayError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
        Print(stderr, QStringLiteral("\n%1").arg(parser.helpText()));
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        Print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        Print(stdout, QStringLiteral("sonvelle " SONVELLE_VERSION "\n"));
        return 0;
    }

    // Filled aside and moved out at the end, so that the caller's object stays as it was on every
    // early return.
    CommandLine read;
    read.headless = parser.isSet(headless);
    read.list = parser.isSet(list);
    // Two config files are refused rather than merged or the last one taken, unlike the form
    // options below.
    const QStringList configs = parser.values(config);
    if (configs.size() > 1) {
        SayError(QStringLiteral("--config is given more than once"));
        return kExitUsage;
    }
    if (!configs.isEmpty()) {
        if (configs.first().isEmpty()) {
            SayError(QStringLiteral("--config needs a file name"));
            return kExitUsage;
        }
        // The path goes to the file system as bytes, hence the locale's encoding here and not the
        // UTF-8 that the renderer names get from toStdString().
        read.configFile = configs.first().toLocal8Bit().toStdString();
    }
    for (const QString& name : parser.values(renderer)) {
        // Trimming serves this test alone; a name that passes is stored with the spaces it was
        // given.
        if (name.trimmed().isEmpty()) {
            SayError(QStringLiteral("--renderer needs a renderer's friendly name, UDN or IPv4 address"));
            return kExitUsage;
        }
        read.flags.renderers.push_back(platform::Widen(name.toStdString()));
    }
    // A form option given twice takes the last, as most programs do.
    if (parser.isSet(format)) {
        const QString text = parser.values(format).last();
        // The parsed value is stored before it is checked. That does no harm, because a refused
        // one leaves the function without reaching the caller.
        read.flags.global.format = ParseStreamFormat(text.toStdString());
        if (!read.flags.global.format) {
            SayError(QStringLiteral("--format '%1' is not one of wav, flac, l16").arg(text));
            return kExitUsage;
        }
    }
    if (parser.isSet(rate)) {
        const QString text = parser.values(rate).last();
        read.flags.global.rate = ParseStreamRate(text.toStdString());
        if (!read.flags.global.rate) {
            SayError(QStringLiteral("--rate '%1' is not one of 32000, 44100, 48000").arg(text));
            return kExitUsage;
        }
    }
    commandLine = std::move(read);
    return std::nullopt;
}

// Starts from the file's settings and overwrites what the flags give, so a setting that no flag
// names keeps the file's value.
std::optional<int> ReadSettings(const CommandLine& commandLine, ProgramSettings& settings) {
    ProgramSettings fromFile;
    const std::string path = commandLine.configFile.value_or(DefaultConfigPath());
    // The path is empty when no --config is given and no home directory is known. The program then
    // runs on the built-in defaults plus the flags.
    if (!path.empty()) {
        std::string error;
        switch (ReadConfigFile(path, fromFile, error)) {
            case ConfigRead::Read:
                break;
            case ConfigRead::Missing:
                // A missing file is an error if the user named it, but normal for the default
                // path, where the defaults take its place.
                if (commandLine.configFile) {
                    platform::LogLine(platform::LogPriority::Error, path + ": no such file");
                    return kExitUsage;
                }
                fromFile = ProgramSettings{};
                break;
            case ConfigRead::Failed:
                platform::LogLine(platform::LogPriority::Error, error);
                return kExitUsage;
        }
    }
    const ProgramSettings& flags = commandLine.flags;
    if (!flags.renderers.empty()) {
        // The whole list is replaced, not extended: with Den and Bath in the file, "--renderer
        // Attic" leaves Attic alone.
        fromFile.renderers = flags.renderers;
    }
    if (flags.global.format) {
        fromFile.global.format = flags.global.format;
        // A section's own format would still stand beside the new global one, so it is cleared for
        // the flag to hold for every renderer. With "--rate 48000" the loop below does the same: a
        // section with rate 32000 and delay 200 loses its rate and keeps its delay.
        for (auto& section : fromFile.sections) {
            section.second.format.reset();
        }
    }
    if (flags.global.rate) {
        fromFile.global.rate = flags.global.rate;
        for (auto& section : fromFile.sections) {
            section.second.rate.reset();
        }
    }
    settings = std::move(fromFile);
    return std::nullopt;
}
