/*
 * Checks the machine's IPv4 address list and host look-ups in two settings. The first tests
 * install a FakeSockets through ScopedSockets, so results, failures and call counts are scripted.
 * The later ones build network namespaces with the ip command and run the real service on a thread
 * moved inside them. Those need root and skip without it. A Namespace must report m_ok before its
 * results mean anything, because a failed set-up command stops the ones after it.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/host_services.h"
#include "platform/net/fake_sockets.h"
#include "platform/net/sockets.h"

using platform::WString;

namespace {

std::vector<std::string> Narrowed(const std::vector<WString>& list) {
    std::vector<std::string> out;
    for (const WString& s : list) {
        out.push_back(platform::Narrow(s));
    }
    return out;
}

}  // namespace

TEST(LocalAddresses, AreWhatTheHostsOwnNameResolvesTo) {
    struct Case {
        const char* name;
        int startupResult;
        bool hostNameFails;
        bool resolves;
        std::vector<std::string> resolved;
        std::vector<std::string> expected;
        // Tells apart the cases that end in an empty list: 1 when the resolver was asked and gave
        // nothing, 0 when start-up or the host name failed first.
        int lookUps;
    };
    const Case cases[] = {
        {"two addresses in the resolver's order",
         0,
         false,
         true,
         {"192.168.1.20", "10.0.0.5"},
         {"192.168.1.20", "10.0.0.5"},
         1},
        {"nothing filtered or merged",
         0,
         false,
         true,
         {"127.0.1.1", "169.254.3.4", "10.0.0.5", "10.0.0.5"},
         {"127.0.1.1", "169.254.3.4", "10.0.0.5", "10.0.0.5"},
         1},
        {"widest dotted form",
         0,
         false,
         true,
         {"255.255.255.255", "0.0.0.0"},
         {"255.255.255.255", "0.0.0.0"},
         1},
        {"name resolves to no address", 0, false, true, {}, {}, 1},
        {"name does not resolve", 0, false, false, {}, {}, 1},
        {"no host name", 0, true, true, {"10.0.0.5"}, {}, 0},
        {"start-up fails", platform::WSAVERNOTSUPPORTED, false, true, {"10.0.0.5"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeSockets sockets;
        sockets.m_startupResult = c.startupResult;
        sockets.m_bHostNameFails = c.hostNameFails;
        // Without SetHost the fake does not know its own name at all, which is a different case
        // from a known name with an empty address list.
        if (c.resolves) {
            sockets.SetHost(sockets.m_hostName, c.resolved);
        }
        platform::ScopedSockets scoped(sockets);
        EXPECT_EQ(Narrowed(EnumerateLocalIPv4()), c.expected);
        EXPECT_EQ(sockets.m_lookUps.load(), c.lookUps);
        // Must be an ASSERT, because the next line reads element 0.
        ASSERT_EQ(sockets.m_requestedVersions.size(), 1u);
        EXPECT_EQ(sockets.m_requestedVersions[0], 0x0101);
        EXPECT_EQ(sockets.m_cleanups.load(), sockets.m_startups.load()) << "every start-up is cleaned up";
    }
}

TEST(Sockets, HostEntryAndDottedText) {
    platform::FakeSockets sockets;
    sockets.SetHost("box", {"10.1.2.3", "192.168.0.200"});
    platform::ScopedSockets scoped(sockets);
    EXPECT_EQ(platform::gethostbyname(nullptr), nullptr);
    EXPECT_EQ(platform::gethostbyname("other"), nullptr);
    const platform::HOSTENT* host = platform::gethostbyname("box");
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host->h_name, "box");
    EXPECT_EQ(host->h_length, 4);
    std::vector<std::string> dotted;
    // The address list ends with a null pointer, and each entry points to 4 raw bytes rather than
    // text.
    for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
        platform::IN_ADDR address;
        // Copied bytewise because a char pointer promises no alignment for a 32-bit integer.
        std::memcpy(&address.s_addr, *entry, 4);
        dotted.emplace_back(platform::inet_ntoa(address));
    }
    EXPECT_EQ(dotted, (std::vector<std::string>{"10.1.2.3", "192.168.0.200"}));
    char name[4];
    // "longer" takes 7 bytes with its terminator and the buffer has 4, so the call has to fail.
    sockets.m_hostName = "longer";
    EXPECT_EQ(platform::gethostname(name, sizeof(name)), platform::SOCKET_ERROR) << "too small a buffer";
}

// The real service, run inside network namespaces made by the test (root, as in CI).
namespace {

// True only when the shell command exits with status 0; its output is discarded, so callers learn
// just success or failure.
bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Owns one named network namespace from constructor to destructor. Copying is deleted because two
// owners would both delete the same name.
class Namespace {
public:
    // The process id keeps test processes running side by side apart: tag "lookups" in process
    // 4321 gives "sv-lookups-4321". Loopback starts down in a new namespace, so it is brought up
    // here.
    explicit Namespace(const std::string& tag) : m_name("sv-" + tag + "-" + std::to_string(::getpid())) {
        m_ok = Run("ip netns add " + m_name);
        Do("link set lo up");
    }
    ~Namespace() { Run("ip netns del " + m_name); }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool Do(const std::string& ipArguments) {
        // Failure sticks: once m_ok is false no further command runs, and every later Do returns
        // false.
        m_ok = m_ok && Run("ip -n " + m_name + " " + ipArguments);
        return m_ok;
    }
    // A veth pair with both ends in this namespace; `address` on the first end.
    bool AddVeth(const std::string& name, const std::string& address, bool up = true) {
        // Name "va" creates the pair va and vap. The peer is brought up even when `up` is false,
        // as a veth end has a carrier only while both ends are up; `up` thus decides the state of
        // the addressed end alone.
        return Do("link add " + name + " type veth peer name " + name + "p") &&
               Do("addr add " + address + " dev " + name) && (!up || Do("link set " + name + " up")) &&
               Do("link set " + name + "p up");
    }

    // Runs `work` on a thread that has entered this namespace.
    void RunInside(const std::function<void()>& work) {
        // setns moves only the calling thread, so a separate thread leaves the test's own thread
        // in its original namespace.
        std::thread inside([&] {
            const int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            // A failed ASSERT returns from this lambda only: `work` is then not run and the
            // caller's variables keep their initial values.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            work();
        });
        // Joining before returning lets `work` capture the caller's locals by reference and lets
        // the caller read them without a lock.
        inside.join();
    }

    bool m_ok = false;

private:
    std::string m_name;
};

}  // namespace

TEST(LocalAddressesOnThisMachine, InterfaceAddressesWithTheDefaultRouteFirst) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make network namespaces";
    }
    struct Case {
        const char* tag;
        std::function<bool(Namespace&)> build;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"only-lo", [](Namespace&) { return true; }, {}},
        {"default-second",
         [](Namespace& ns) {
             return ns.AddVeth("va", "10.78.1.1/24") && ns.AddVeth("vb", "10.78.2.1/24") &&
                    ns.Do("route add default via 10.78.2.254 dev vb");
         },
         {"10.78.2.1", "10.78.1.1"}},
        {"default-first",
         [](Namespace& ns) {
             return ns.AddVeth("va", "10.78.1.1/24") && ns.AddVeth("vb", "10.78.2.1/24") &&
                    ns.Do("route add default via 10.78.1.254 dev va");
         },
         {"10.78.1.1", "10.78.2.1"}},
        {"no-default",
         [](Namespace& ns) { return ns.AddVeth("va", "10.78.1.1/24") && ns.AddVeth("vb", "10.78.2.1/24"); },
         {"10.78.1.1", "10.78.2.1"}},
        {"down-and-loopback",
         [](Namespace& ns) {
             return ns.AddVeth("va", "10.78.1.1/24", false) && ns.AddVeth("vb", "10.78.2.1/24") &&
                    ns.Do("addr add 10.78.3.1/24 dev vb") && ns.Do("addr add 127.0.0.9/8 dev lo") &&
                    ns.Do("route add default via 10.78.2.254 dev vb");
         },
         {"10.78.2.1", "10.78.3.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        Namespace ns(c.tag);
        // m_ok is tested first, so nothing is built on a namespace that could not be created.
        ASSERT_TRUE(ns.m_ok && c.build(ns)) << "could not build the namespace";
        std::vector<std::string> found;
        ns.RunInside([&] { found = Narrowed(EnumerateLocalIPv4()); });
        EXPECT_EQ(found, c.expected);
    }
}

TEST(LocalAddressesOnThisMachine, OwnNameInAnyCaseNumbersAsThemselves) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make network namespaces";
    }
    Namespace ns("lookups");
    ASSERT_TRUE(ns.m_ok && ns.AddVeth("va", "10.79.0.1/24"));
    ns.RunInside([&] {
        // Zero-filled and one byte longer than the size passed on, so the text is terminated even
        // if all 255 bytes are used.
        char own[256] = {};
        ASSERT_EQ(platform::gethostname(own, 255), 0);
        std::string upper = own;
        for (char& ch : upper) {
            // toupper is undefined for negative values other than EOF, which a plain char can
            // hold, hence the unsigned char step.
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        // The empty name is expected to give the machine's own address too, just like the two
        // spellings of its name.
        for (const std::string& name : {std::string(own), upper, std::string()}) {
            SCOPED_TRACE(name);
            std::vector<std::uint32_t> addresses;
            ASSERT_TRUE(platform::RealSockets().LookUpHost(name, &addresses));
            ASSERT_EQ(addresses.size(), 1u);
            EXPECT_STREQ(platform::inet_ntoa(platform::IN_ADDR{addresses[0]}), "10.79.0.1");
        }
        std::vector<std::uint32_t> numeric;
        ASSERT_TRUE(platform::RealSockets().LookUpHost("192.0.2.7", &numeric));
        ASSERT_EQ(numeric.size(), 1u);
        EXPECT_STREQ(platform::inet_ntoa(platform::IN_ADDR{numeric[0]}), "192.0.2.7");
    });
}

// A host on two networks with the default route on the second: each peer is reached from the
// address on its own network, an address with no route from nowhere.
TEST(LocalAddressesOnThisMachine, TheAddressThatReachesAPeerIsTheOneOnItsNetwork) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make network namespaces";
    }
    Namespace ns("toward");
    ASSERT_TRUE(ns.m_ok && ns.AddVeth("va", "10.78.1.1/24") && ns.AddVeth("vb", "10.78.2.1/24") &&
                ns.Do("route add default via 10.78.2.254 dev vb"))
        << "could not build the namespace";
    Namespace isolated("toward-lo");
    ASSERT_TRUE(isolated.m_ok);
    struct Case {
        // Points to one of the two namespaces above, which outlive the table.
        Namespace* ns;
        const char* remote;
        bool found;
        const char* local;
    };
    const Case cases[] = {
        {&ns, "10.78.1.20", true, "10.78.1.1"},     // the renderer's network, not the default route's
        {&ns, "10.78.2.20", true, "10.78.2.1"},
        {&ns, "192.0.2.7", true, "10.78.2.1"},      // elsewhere: through the default route
        {&ns, "127.0.0.1", true, "127.0.0.1"},
        {&isolated, "10.78.1.20", false, ""},       // no route at all
        {&ns, "renderer.lan", false, ""},           // not an address
        {&ns, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        bool found = false;
        std::string local;
        c.ns->RunInside([&] { found = platform::LocalAddressToward(c.remote, &local); });
        EXPECT_EQ(found, c.found);
        // After a failed look-up only the return value is checked, not what `local` holds.
        if (c.found) {
            EXPECT_EQ(local, c.local);
        }
    }
}
