/*
 * Covers the Windows-style events, threads, COM initialisation and critical sections of the
 * platform layer. Events drive the thread test: the thread blocks on one until the test sets it.
 * Failures are provoked with a ScopedFault.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/com.h"
#include "platform/fault_injection.h"
#include "platform/sync.h"

using namespace platform;

TEST(Event, ManualResetStaysSignalledUntilReset) {
    HANDLE e = CreateEventW(true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // An infinite wait returns here only because the event stays signalled; had the wait before
    // consumed the signal, the test would hang.
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Event, UnsupportedRequestsFail) {
    // The first argument asks for manual reset; an event without it is refused.
    EXPECT_EQ(CreateEventW(false, false), nullptr);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    HANDLE e = CreateEventW(true, false);
    // A timeout of 10 fails at once as a request, whereas 0 and INFINITE are accepted.
    EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_FAILED);
    CloseHandle(e);
    ScopedFault fault(Fault::CreateEvent);
    EXPECT_EQ(CreateEventW(true, false), nullptr);
    // The fault is still in scope but was used up by the previous call.
    HANDLE again = CreateEventW(true, false);
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
}

namespace {
std::uint32_t WaitForStop(void* parameter) {
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 42;
}
}  // namespace

TEST(Thread, WaitJoinsAndReportsExitCode) {
    HANDLE stop = CreateEventW(true, false);
    HANDLE thread = CreateThread(WaitForStop, stop);
    ASSERT_NE(thread, nullptr);
    std::uint32_t code = 0;
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    // No exit code is given while the thread is still blocked on `stop`.
    EXPECT_FALSE(GetExitCodeThread(thread, &code));
    SetEvent(stop);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
    CloseHandle(stop);
}

TEST(Thread, CreationFailureGivesNull) {
    ScopedFault fault(Fault::CreateThread);
    EXPECT_EQ(CreateThread(WaitForStop, nullptr), nullptr);
}

TEST(Com, NestedInitialisationAndInjectedFailure) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE still counts as a success, so it needs its own CoUninitialize: two calls bring the
    // depth back to 0.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeDepth(), 0);
    ScopedFault fault(Fault::CoInitialize);
    EXPECT_TRUE(Failed(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
}

TEST(CriticalSection, IsRecursive) {
    CriticalSection cs;
    CriticalSectionLock outer(cs);
    // Would block forever on a lock that its own thread cannot re-enter.
    CriticalSectionLock inner(cs);
    SUCCEED();
}
