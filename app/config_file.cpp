/*
 * Finds, reads and parses the config file, stopping at the first thing that is wrong.
 * ReadConfigFile takes the whole file into memory under a size limit and gives it to
 * ParseConfigText, which runs a Parser over it line by line. The Parser writes straight into the
 * caller's settings and remembers which section it is in and which keys and sections it has seen,
 * so each line is judged by those before it. A failure leaves the settings half filled, with a
 * message for the user in the error string.
 */
#include "app/config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "http/stream_form.h"

namespace {

// Returns a view into the same characters, valid as long as they are. Text made up of blanks comes
// back empty.
std::string_view Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Folds A to Z only, independent of the locale. The bytes of other letters pass unchanged, so the
// result is still UTF-8, but "KÜCHE" becomes "kÜche" and does not match "küche".
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            // ASCII needs no further bytes. The lead bytes below start at 0xC2, since 0xC0 and
            // 0xC1 could only begin overlong forms.
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            extra = 1;
            code = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            extra = 2;
            code = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            extra = 3;
            code = byte & 0x07;
        } else {
            return false;
        }
        // The last byte of the character is at i + extra and must lie inside the text: a lone 0xC3
        // at the end gives 0 + 1 >= 1 and is refused, while 0xC3 0xA9 gives 1 >= 2 and goes on.
        if (i + extra >= text.size()) {
            return false;  // cut short
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Catches what the lead byte alone cannot. E0 80 80 decodes to 0, below 0x800, so it is
        // overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the end
        // of Unicode.
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// A value without the double quotes around it, if it has them.
std::string_view Unquoted(std::string_view value) {
    // The size test keeps a single quote character from counting as both ends. One pair is
    // removed, and quotes further inside stay.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value.remove_prefix(1);
        value.remove_suffix(1);
    }
    return value;
}

std::optional<std::uint32_t> ParseDelay(std::string_view text) {
    // Four digits at most keep the sum at 9999 or less, so it cannot overflow. Leading zeros count
    // towards the length: "0100" is 100, "00100" is refused. Signs, blanks and units fail the
    // digit test.
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > kMaxRendererDelayMs) {
        return std::nullopt;
    }
    return value;
}

// Where each key of one place (the top, or one section) was first given.
using KeyLines = std::map<std::string, std::size_t>;

// Made for one pass over one text. It holds references to the file name and the settings, so both
// must outlive it.
class Parser {
public:
    Parser(const std::string& fileName, ProgramSettings& settings)
        : m_fileName(fileName), m_settings(settings) {}

    bool Parse(std::string_view text, std::string& error) {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") {
            text.remove_prefix(3);  // a byte order mark some editors write
        }
        std::size_t lineNumber = 0;
        while (!text.empty()) {
            ++lineNumber;
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // A last line without a newline is taken whole, and a newline at the very end does not
            // produce another empty line. Each round removes at least one character, so the loop
            // ends.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            // Accepts files with CRLF line ends.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            std::string what;
            if (!ParseLine(line, lineNumber, what)) {
                error = m_fileName + ":" + std::to_string(lineNumber) + ": " + what;
                return false;
            }
        }
        return true;
    }

private:
    bool ParseLine(std::string_view raw, std::size_t lineNumber, std::string& what) {
        // This and the UTF-8 test come before comments are skipped, so a comment line has to pass
        // them too. They also ensure that the text quoted in later messages is valid.
        if (raw.find('\0') != std::string_view::npos) {
            what = "a NUL byte: this is not a text file";
            return false;
        }
        if (!IsUtf8(raw)) {
            what = "not UTF-8 text";
            return false;
        }
        const std::string_view line = Trimmed(raw);
        if (line.empty() || line.front() == '#') {
            return true;
        }
        if (line.front() == '[') {
            return ParseSection(line, lineNumber, what);
        }
        // The first equals sign splits the line, so a value may contain more of them: "renderer =
        // A=B" names "A=B".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            what = "expected 'key = value' or '[NAME]', not '" + std::string(line) + "'";
            return false;
        }
        const std::string key = Lower(Trimmed(line.substr(0, equals)));
        // Blanks go before the quotes do, which is how blanks inside the quotes survive. A # after
        // the value is not a comment but part of the value.
        const std::string_view value = Unquoted(Trimmed(line.substr(equals + 1)));
        return ParseKey(key, value, lineNumber, what);
    }

    bool ParseSection(std::string_view line, std::size_t lineNumber, std::string& what) {
        // A line of just "[" fails here, so the line has at least two characters when the brackets
        // are cut off below.
        if (line.back() != ']') {
            what = "a section line is '[NAME]', with the renderer's name between the brackets";
            return false;
        }
        const std::string_view name = Trimmed(line.substr(1, line.size() - 2));
        if (name.empty()) {
            what = "a section needs a renderer's name, UDN or address between the brackets";
            return false;
        }
        // The folded name serves the search for duplicates, so [Den] and [DEN] clash; the settings
        // get the name as written.
        const std::string folded = Lower(name);
        if (const auto seen = m_sectionLines.find(folded); seen != m_sectionLines.end()) {
            what = "section [" + std::string(name) + "] is given twice (first on line " +
                   std::to_string(seen->second) + ")";
            return false;
        }
        m_sectionLines.emplace(folded, lineNumber);
        m_settings.sections.emplace_back(platform::Widen(name), RendererSettings{});
        // Keys are counted per section, so each section may give its own format. No line leads
        // back to the top level, which is why m_inSection is never reset.
        m_keyLines.clear();
        m_inSection = true;
        return true;
    }

    bool ParseKey(const std::string& key, std::string_view value, std::size_t lineNumber, std::string& what) {
        // The key is already in lower case. It is checked for being known, then for its place,
        // then for repetition, and its value comes last, so the message names the most basic
        // mistake.
        const bool known = key == "renderer" || key == "format" || key == "rate" || key == "delay";
        if (!known) {
            what = "unknown key '" + key +
                   "' (known: renderer, format and rate; in a [NAME] section: format, rate and delay)";
            return false;
        }
        if (key == "renderer" && m_inSection) {
            what = "renderer = belongs before the first [NAME] section";
            return false;
        }
        if (key == "delay" && !m_inSection) {
            what = "delay belongs in a renderer's [NAME] section";
            return false;
        }
        // Only renderer may be repeated; each such line adds one to the list.
        if (key != "renderer") {
            if (const auto seen = m_keyLines.find(key); seen != m_keyLines.end()) {
                what = key + " is given twice " +
                       (m_inSection ? "in this section" : "before the first section") + " (first on line " +
                       std::to_string(seen->second) + ")";
                return false;
            }
            m_keyLines.emplace(key, lineNumber);
        }
        // m_inSection is set after a section has been added, so back() always has an element here.
        RendererSettings& target = m_inSection ? m_settings.sections.back().second : m_settings.global;
        if (key == "renderer") {
            if (value.empty()) {
                what = "renderer = needs a renderer's friendly name, UDN or IPv4 address";
                return false;
            }
            m_settings.renderers.push_back(platform::Widen(value));
        } else if (key == "format") {
            target.format = ParseStreamFormat(value);
            if (!target.format) {
                what = "format '" + std::string(value) + "' is not one of wav, flac, l16";
                return false;
            }
        } else if (key == "rate") {
            target.rate = ParseStreamRate(value);
            if (!target.rate) {
                what = "rate '" + std::string(value) + "' is not one of 32000, 44100, 48000";
                return false;
            }
        } else {
            target.delayMs = ParseDelay(value);
            if (!target.delayMs) {
                what = "delay '" + std::string(value) + "' is not a whole number of milliseconds from 0 to " +
                       std::to_string(kMaxRendererDelayMs);
                return false;
            }
        }
        return true;
    }

    const std::string& m_fileName;
    ProgramSettings& m_settings;
    bool m_inSection = false;
    KeyLines m_keyLines;
    std::map<std::string, std::size_t> m_sectionLines;  // by name folded to lower case
};

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // Used when HOME is unset or not absolute. The entry is in storage owned by the C library, so
    // the path is copied out by the return.
    const passwd* entry = getpwuid(getuid());
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return entry->pw_dir;
    }
    return {};
}

}  // namespace

std::string DefaultConfigPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, because it would make the file depend on the current
    // directory.
    if (configHome != nullptr && configHome[0] == '/') {
        base = configHome;
    } else {
        const std::string home = HomeDirectory();
        if (home.empty()) {
            return {};
        }
        base = home + "/.config";
    }
    return base + "/sonvelle/sonvelle.conf";
}

bool ParseConfigText(std::string_view text, const std::string& fileName, ProgramSettings& settings,
                     std::string& error) {
    // Renderers and sections are appended to what `settings` already holds, so callers should pass
    // an empty one.
    Parser parser(fileName, settings);
    return parser.Parse(text, error);
}

ConfigRead ReadConfigFile(const std::string& path, ProgramSettings& settings, std::string& error) {
    // Non-blocking, so that a FIFO put where the file belongs cannot hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Just this error means that there is no file. One that exists but may not be opened is a
        // failure, so its settings are not silently passed over.
        if (errno == ENOENT) {
            return ConfigRead::Missing;
        }
        error = path + ": cannot read it: " + std::strerror(errno);
        return ConfigRead::Failed;
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the file checked is the very one that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return ConfigRead::Failed;
    }
    std::string text;
    // One byte more than allowed tells a full file from one that is too large: 65536 bytes pass,
    // while 65537 fill the buffer and are refused without reading the rest.
    text.resize(kMaxConfigFileBytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before close(), which could change errno.
            error = path + ": cannot read it: " + std::strerror(errno);
            ::close(fd);
            return ConfigRead::Failed;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxConfigFileBytes) {
        error = path + ": larger than " + std::to_string(kMaxConfigFileBytes / 1024) +
                " KiB; is it the right file?";
        return ConfigRead::Failed;
    }
    // Cuts off the unused zero bytes, which the parser would otherwise refuse as NULs.
    text.resize(got);
    return ParseConfigText(text, path, settings, error) ? ConfigRead::Read : ConfigRead::Failed;
}
