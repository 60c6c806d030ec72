// What a service manager is told: the status line for each state of the run, and each message sent
// once (READY=1, STOPPING=1) or only when it changed (STATUS=).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service_status.h"
#include "platform/service/fake_service_manager.h"

namespace {

struct StatusCase {
    StreamingFacts facts;
    std::string text;
};

TEST(StatusText, SaysWhatARunDoesAndWhom) {
    const StatusCase cases[] = {
        {{u"", {}, true, false}, "searching for renderers"},
        {{u"", {u"Kitchen", u"Den"}, true, false}, "waiting for Kitchen, Den"},
        {{u"Kitchen", {}, true, false}, "starting Kitchen"},
        {{u"Kitchen", {}, true, true}, "streaming to Kitchen"},
        // Silence wins over a stream still open.
        {{u"Kitchen", {}, false, true}, "idle: no sound (Kitchen)"},
        {{u"K\u00fcche", {u"Den"}, true, true},
         "streaming to K\xC3\xBC"
         "che; waiting for Den"},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(StatusText(c.facts), c.text);
    }
}

TEST(ServiceNotifier, SendsReadyAndStoppingOnceAndAStatusOnlyWhenItChanged) {
    platform::FakeServiceManager manager;
    platform::ScopedServiceManager scoped(manager);
    CServiceNotifier notifier;
    notifier.Ready();
    notifier.Status("waiting for Kitchen");
    notifier.Status("waiting for Kitchen");
    notifier.Ready();
    notifier.Status("streaming to Kitchen");
    // A line break would end the assignment: the status stays one line.
    notifier.Status("streaming to Bad\nName");
    notifier.Stopping();
    notifier.Stopping();
    EXPECT_EQ(manager.Messages(), (std::vector<std::string>{"READY=1", "STATUS=waiting for Kitchen",
                                                            "STATUS=streaming to Kitchen",
                                                            "STATUS=streaming to Bad Name", "STOPPING=1"}));
}

}  // namespace
