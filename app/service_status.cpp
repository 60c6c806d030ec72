/*
 * Builds the status line from plain facts and passes state changes to the service manager.
 * CServiceNotifier remembers what it has sent, so callers may repeat their calls freely.
 */
#include "app/service_status.h"

#include "platform/service/service_manager.h"

namespace {

std::string Joined(const std::vector<platform::WString>& names) {
    std::string text;
    for (const platform::WString& name : names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += platform::Narrow(name);
    }
    return text;
}

// One line: a name with a line break in it would end the assignment early.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

std::string StatusText(const StreamingFacts& facts) {
    if (facts.renderer.empty()) {
        return facts.waiting.empty() ? "searching for renderers" : "waiting for " + Joined(facts.waiting);
    }
    const std::string name = platform::Narrow(facts.renderer);
    std::string text;
    // Sound is tested first, so a renderer that still takes the stream while nothing plays is
    // shown as idle.
    if (!facts.sound) {
        text = "idle: no sound (" + name + ")";
    } else if (facts.streaming) {
        text = "streaming to " + name;
    } else {
        text = "starting " + name;
    }
    // Streaming to Kitchen with Den missing gives "streaming to Kitchen; waiting for Den".
    if (!facts.waiting.empty()) {
        text += "; waiting for " + Joined(facts.waiting);
    }
    return text;
}

void CServiceNotifier::Ready() {
    if (!m_bReady) {
        m_bReady = true;
        platform::ServiceManager().Notify("READY=1");
    }
}

void CServiceNotifier::Status(const std::string& text) {
    const std::string line = OneLine(text);
    // Compares the cleaned line, the form in which it was stored. An empty first text sends
    // nothing, as m_lastStatus starts empty.
    if (line != m_lastStatus) {
        m_lastStatus = line;
        platform::ServiceManager().Notify("STATUS=" + line);
    }
}

void CServiceNotifier::Stopping() {
    if (!m_bStopping) {
        m_bStopping = true;
        platform::ServiceManager().Notify("STOPPING=1");
    }
}
