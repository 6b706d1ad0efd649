// The product's run lock: a second holder waits, bounded; the lock is free
// again when the first one ends; an object of that name made by somebody
// else is not trusted by an elevated run.
#include "utility/base/qvrrunlock.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <thread>

#include "qvrinstaller/appinstance.h"

namespace {

using qvrrunlock::RunLock;

std::wstring UniqueName(const wchar_t* tag) {
    return std::wstring(L"Local\\qvr-runlock-test-") + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount());
}

TEST(RunLock, NameFollowsTheInstanceNameOfTheProduct) {
    EXPECT_STREQ(qvrrunlock::kDefaultBaseName, kDefaultInstanceMutex);
    EXPECT_EQ(qvrrunlock::NameFor(L"", 123), std::wstring(kDefaultInstanceMutex) + L"123-run");
    EXPECT_EQ(qvrrunlock::NameFor(L"Global\\{X}", 123), L"Global\\{X}-run");
}

// A mutex belongs to a thread: each holder here is a thread of its own.
TEST(RunLock, SecondHolderWaitsBoundedAndGetsItWhenTheFirstEnds) {
    const std::wstring name = UniqueName(L"wait");
    HANDLE holding = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RunLock::Result firstResult = RunLock::Result::kUnavailable;
    std::thread first([&] {
        RunLock lock;
        firstResult = lock.Acquire(name, 0);
        ::SetEvent(holding);
        ::WaitForSingleObject(release, 30000);
    });
    ASSERT_EQ(::WaitForSingleObject(holding, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(firstResult, RunLock::Result::kAcquired);

    RunLock::Result busy = RunLock::Result::kAcquired, later = RunLock::Result::kBusy;
    DWORD busyTook = 0, laterTook = 0;
    std::thread second([&] {
        RunLock lock;
        DWORD t0 = ::GetTickCount();
        busy = lock.Acquire(name, 300);
        busyTook = ::GetTickCount() - t0;
        t0 = ::GetTickCount();
        later = lock.Acquire(name, 20000);  // the first lets go after 500 ms
        laterTook = ::GetTickCount() - t0;
        EXPECT_TRUE(lock.Held());
    });
    ::Sleep(800);
    ::SetEvent(release);
    first.join();
    second.join();
    EXPECT_EQ(busy, RunLock::Result::kBusy);
    EXPECT_GE(busyTook, 250u);
    EXPECT_EQ(later, RunLock::Result::kAcquired);
    EXPECT_LT(laterTook, 15000u);
    ::CloseHandle(holding);
    ::CloseHandle(release);
}

// Released with its holder: the next one gets it at once.
TEST(RunLock, FreeAgainOnceReleased) {
    const std::wstring name = UniqueName(L"release");
    std::thread([&] {
        RunLock lock;
        EXPECT_EQ(lock.Acquire(name, 0), RunLock::Result::kAcquired);
    }).join();
    std::thread([&] {
        RunLock lock;
        EXPECT_EQ(lock.Acquire(name, 0), RunLock::Result::kAcquired);
    }).join();
}

// A standard user who made the name first (its owner is that user): an
// elevated run does not wait on it.
TEST(RunLock, ElevatedRunDoesNotTrustANameMadeBySomebodyElse) {
    if (!qvrrunlock::RunsElevated()) GTEST_SKIP() << "the run is not elevated";
    const std::wstring name = UniqueName(L"squat");
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Owner: the Users group; everyone may use it.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    HANDLE squatter = ::CreateMutexW(&sa, TRUE, name.c_str());
    ::LocalFree(sd);
    if (!squatter) GTEST_SKIP() << "the system refuses to make an object owned by the Users group: error "
                                << ::GetLastError();
    std::thread([&] {
        RunLock lock;
        const DWORD t0 = ::GetTickCount();
        EXPECT_EQ(lock.Acquire(name, 5000), RunLock::Result::kUntrusted);
        EXPECT_LT(::GetTickCount() - t0, 4000u) << "did not wait on it";
        EXPECT_FALSE(lock.Held());
    }).join();
    ::CloseHandle(squatter);
}

}  // namespace
