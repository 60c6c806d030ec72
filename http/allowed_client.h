// Who may open a connection to the stream server, and whose a stream request is.
//
// The current renderers are admitted each at the address its stream requests come from: the control
// point admits a renderer's stream side (renderer_stream.h) when the renderer becomes current and
// revokes it when it no longer is. A stream request is attributed, when its session opens, to the
// admitted renderer at the client's address (of several at one address, the one started last).
// g_strAllowedClient admits one more address besides, or "ALL" every client; it starts empty
// (nobody but the current renderers), and only tools and tests set it.
//
// Threads: AllowedClient's Set on any thread, Get/Admits on the daemon's threads; a read never
// overlaps a replacement (an immutable string swapped under a small mutex). The renderer table is
// changed by the control point (any thread) and read by the daemon's threads, under its own small
// lock, held only to copy or change the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text.h"

class CRendererStream;

class AllowedClient {
public:
    explicit AllowedClient(platform::WString initial) : m_value(std::make_shared<const platform::WString>(std::move(initial))) {}

    void Set(platform::WString value) {
        auto next = std::make_shared<const platform::WString>(std::move(value));
        std::lock_guard lock(m_mutex);
        m_value.swap(next);
    }
    platform::WString Get() const {
        std::lock_guard lock(m_mutex);
        return *m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const platform::WString> m_value;
};

// Starts empty: nobody is admitted by it.
extern AllowedClient g_strAllowedClient;

// The renderer is admitted at its Client() address until RevokeRenderer (which also revokes it).
void AdmitRenderer(const std::shared_ptr<CRendererStream>& renderer);
void RevokeRenderer(const std::shared_ptr<CRendererStream>& renderer);
// The admitted renderers, in the order they were admitted.
std::vector<std::shared_ptr<CRendererStream>> AdmittedRenderers();
// The admitted renderer a stream request from `client` (IPv4, network order) belongs to: of those at
// that address, the one started last; null when none is there.
std::shared_ptr<CRendererStream> RendererForClient(std::uint32_t client);
// Whether g_strAllowedClient admits `client` ("ALL", or its dotted address); 0 (unknown) counts as
// admitted.
bool AllowedByName(std::uint32_t client);
// Whether a current renderer answers from `client`.
bool RendererAt(std::uint32_t client);
// Whether a connection from `client` is admitted: by g_strAllowedClient or by a current renderer.
bool ClientAdmitted(std::uint32_t client);
