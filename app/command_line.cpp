#include "app/command_line.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include "sonvelle_version.h"

namespace {

constexpr int kExitUsage = 2;

void Print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

std::optional<int> AnswerCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays this computer's sound on a UPnP media player on the local network. It records the mix of\n"
        "the default playback device, serves it as an endless WAV stream over HTTP (port 8989, /as.wav),\n"
        "finds media renderers on the network and keeps the chosen one playing while the computer plays\n"
        "and stopped while it is silent. The computer's own speakers are turned down while it runs and\n"
        "restored when it ends. Qt's standard options (-platform, -display, ...) are accepted too."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    if (!parser.parse(arguments)) {
        Print(stderr, QStringLiteral("sonvelle: %1\n\n%2").arg(parser.errorText(), parser.helpText()));
        return kExitUsage;
    }
    if (!parser.positionalArguments().isEmpty()) {
        Print(stderr, QStringLiteral("sonvelle: unexpected argument '%1'\n\n%2")
                          .arg(parser.positionalArguments().first(), parser.helpText()));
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
    return std::nullopt;
}
