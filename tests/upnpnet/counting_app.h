// The application with its HTTP server restarts counted, for the tests and benchmarks that run the
// real server and supervisor against renderers. The supervisor's thread restarts; any thread reads.
#pragma once

#include <atomic>

#include "app/sonveller_app.h"

namespace upnpnet_test {

class CountingApp final : public CSonvellerApp {
public:
    bool RestartHttpServer() override {
        ++m_restarts;
        return CSonvellerApp::RestartHttpServer();
    }
    std::atomic<int> m_restarts{0};
};

}  // namespace upnpnet_test
