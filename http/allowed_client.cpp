/*
 * Keeps the table of admitted renderers and answers from it, or from the configured address,
 * whether a client may connect and whose stream it asks for. Every access to the table holds one
 * lock. An unknown client, address 0, is admitted by name but never matched to a renderer.
 */
#include "http/allowed_client.h"

#include <algorithm>

#include <arpa/inet.h>

#include "http/renderer_stream.h"

AllowedClient g_strAllowedClient{platform::WString{}};

namespace {

std::mutex s_renderersLock;
std::vector<std::shared_ptr<CRendererStream>> s_renderers;

}  // namespace

void AdmitRenderer(const std::shared_ptr<CRendererStream>& renderer) {
    if (renderer == nullptr) {
        return;
    }
    std::lock_guard lock(s_renderersLock);
    if (std::find(s_renderers.begin(), s_renderers.end(), renderer) == s_renderers.end()) {
        s_renderers.push_back(renderer);
    }
}

void RevokeRenderer(const std::shared_ptr<CRendererStream>& renderer) {
    if (renderer == nullptr) {
        return;
    }
    {
        std::lock_guard lock(s_renderersLock);
        std::erase(s_renderers, renderer);
    }
    // Called after the table lock is released, so the renderer's own work never runs under it.
    renderer->Revoke();
}

std::vector<std::shared_ptr<CRendererStream>> AdmittedRenderers() {
    std::lock_guard lock(s_renderersLock);
    // The copy shares ownership, so its renderers stay alive even if revoked meanwhile.
    return s_renderers;
}

std::shared_ptr<CRendererStream> RendererForClient(std::uint32_t client) {
    std::shared_ptr<CRendererStream> found;
    if (client == 0) {
        return found;
    }
    std::lock_guard lock(s_renderersLock);
    for (const auto& renderer : s_renderers) {
        // The comparison is strict, so on equal start ticks the one admitted earlier wins.
        if (renderer->Client() == client && (found == nullptr || renderer->StartedTick() > found->StartedTick())) {
            found = renderer;
        }
    }
    return found;
}

bool AllowedByName(std::uint32_t client) {
    if (client == 0) {
        return true;
    }
    const platform::WString allowed = g_strAllowedClient.Get();
    if (allowed == u"ALL") {
        return true;
    }
    in_addr parsed{};
    // Both sides are in network order and compare directly; text that is no dotted IPv4 address
    // matches nobody.
    return inet_pton(AF_INET, platform::Narrow(allowed).c_str(), &parsed) == 1 && parsed.s_addr == client;
}

bool ClientAdmitted(std::uint32_t client) {
    return AllowedByName(client) || RendererAt(client);
}

bool RendererAt(std::uint32_t client) {
    if (client == 0) {
        return false;
    }
    std::lock_guard lock(s_renderersLock);
    return std::any_of(s_renderers.begin(), s_renderers.end(),
                       [client](const auto& renderer) { return renderer->Client() == client; });
}
