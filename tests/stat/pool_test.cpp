// The thread pool on its own: tasks from many threads, order with one worker,
// failing tasks, stopping while tasks run and wait, bounded stops, start and
// stop repeated without leaving threads or handles behind, and the stack an
// idle worker gives back (with nq::ReleaseUnusedStack on its own).
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "nqpublic/nqbase/nqhandle.h"
#include "nqpublic/nqbase/nqstack.h"
#include "nqpublic/nqbase/pool/nqthreadpool.h"

namespace {

using namespace std::chrono_literals;

// Polls `cond` every 5 ms for up to `limit`.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::Sleep(5);
    }
    return true;
}

std::shared_ptr<EasyTask0> Task(std::function<void()> fn) { return std::make_shared<EasyTask0>(std::move(fn)); }

// A manual-reset event the test opens and tasks wait on.
class Gate {
public:
    Gate() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Open() { ::SetEvent(event_.get()); }
    void Wait() { ::WaitForSingleObject(event_.get(), 60000); }

private:
    nq::unique_handle event_;
};

// A task that records whether it ran and whether it was cancelled.
class Probe final : public IThreadTask {
public:
    explicit Probe(std::function<void()> body = {}) : body_(std::move(body)) {}
    void SetOwnerPool(IThreadPool* pool) override { owner = pool; }
    void CancelTask() override { cancelled = true; }
    void RunTask() override {
        started = true;
        if (body_) body_();
        finished = true;
    }
    IThreadPool* owner = nullptr;
    std::atomic<bool> started{false}, finished{false}, cancelled{false};

private:
    std::function<void()> body_;
};

int CountThreads() {
    nq::unique_hfile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap) return -1;
    THREADENTRY32 te = {sizeof te};
    int count = 0;
    for (BOOL ok = ::Thread32First(snap.get(), &te); ok; ok = ::Thread32Next(snap.get(), &te))
        if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    return count;
}

// The threads of this process, counted after one pool has run once (the
// first COM and OLE set-up may leave threads of the system behind).
int ThreadsOfThisProcess() {
    static const bool warm = [] {
        ThreadPoolImpl pool;
        pool.StartWorkers();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        pool.PostTask(std::make_shared<EasyTask0>([ran] { *ran = true; }));
        WaitFor([&] { return ran->load(); });
        return pool.StopWorkers();
    }();
    (void)warm;
    return CountThreads();
}

// The handles this process holds, from the system's handle list
// (GetProcessHandleCount answers 0 under Wine). -1 when unavailable.
int HandlesOfThisProcess() {
    struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO
        USHORT pid;
        USHORT creatorBackTraceIndex;
        UCHAR objectType;
        UCHAR attributes;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using QueryFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    auto query = reinterpret_cast<QueryFn>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
    if (!query) return -1;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ULONG len = 0;
        const LONG status = query(kSystemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &len);
        if (status == kInfoLengthMismatch && buf.size() < (64u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (status != 0) return -1;
        break;
    }
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    int count = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].pid == static_cast<USHORT>(::GetCurrentProcessId())) ++count;
    return count;
}

// Pages of [low, high) (whole pages inside it) that are in memory.
int ResidentPages(uintptr_t low, uintptr_t high) {
    low = (low + 4095) & ~uintptr_t{4095};
    high &= ~uintptr_t{4095};
    if (high <= low) return 0;
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages((high - low) / 4096);
    for (size_t i = 0; i < pages.size(); ++i) pages[i].VirtualAddress = reinterpret_cast<void*>(low + i * 4096);
    if (!::QueryWorkingSetEx(::GetCurrentProcess(), pages.data(),
                             static_cast<DWORD>(pages.size() * sizeof(pages[0]))))
        return -1;
    int n = 0;
    for (const auto& page : pages) n += page.VirtualAttributes.Valid ? 1 : 0;
    return n;
}

// Fills 512 KiB of stack below the caller with `fill`, checks it reads back,
// and records where it was. False when the bytes read back differ.
constexpr size_t kDeep = 512 * 1024;
struct StackSpan {
    uintptr_t low = 0, high = 0;
};
__attribute__((noinline)) bool WriteDeep(StackSpan& span, unsigned char fill) {
    volatile unsigned char block[kDeep];
    for (size_t i = 0; i < kDeep; ++i) block[i] = static_cast<unsigned char>(fill + i);
    for (size_t i = 0; i < kDeep; ++i)
        if (block[i] != static_cast<unsigned char>(fill + i)) return false;
    span.low = reinterpret_cast<uintptr_t>(&block[0]);
    span.high = reinterpret_cast<uintptr_t>(&block[kDeep - 1]) + 1;
    return true;
}

TEST(ThreadStack, UnusedPartGoesBackAndTheThreadGrowsIntoItAgain) {
    struct Outcome {
        bool wrote = false, wroteAgain = false, frameKept = false;
        int residentBefore = -1, residentAfter = -1;
        size_t released = 0, span = 0;
    } out;
    std::thread thread([&out] {
        // A value in this frame: above the released part, it must survive.
        volatile unsigned frameValue = 0x5EED1234u;
        StackSpan span;
        out.wrote = WriteDeep(span, 7);
        out.span = span.high - span.low;
        out.residentBefore = ResidentPages(span.low, span.high);
        out.released = nq::ReleaseUnusedStack();
        // All but the top of the block, which is within the margin kept
        // below this frame.
        out.residentAfter = ResidentPages(span.low, span.high - 2 * nq::kStackReleaseMargin);
        out.frameKept = frameValue == 0x5EED1234u;
        StackSpan again;
        out.wroteAgain = WriteDeep(again, 91);
    });
    thread.join();
    ASSERT_TRUE(out.wrote);
    ASSERT_EQ(out.span, kDeep);
    // Written: in memory (the check itself must be able to see pages).
    EXPECT_GE(out.residentBefore, static_cast<int>(kDeep / 4096) - 1);
    EXPECT_GE(out.released, kDeep - 2 * nq::kStackReleaseMargin);
    EXPECT_EQ(out.residentAfter, 0);
    EXPECT_TRUE(out.frameKept);
    EXPECT_TRUE(out.wroteAgain);
}

TEST(ThreadStack, IdleWorkerGivesBackWhatItsTaskWrote) {
    ThreadPoolImpl pool;
    pool.StartWorkers();
    auto span = std::make_shared<StackSpan>();
    auto wrote = std::make_shared<std::atomic<int>>(0);
    pool.PostTask(Task([span, wrote] { *wrote = WriteDeep(*span, 3) ? 1 : -1; }));
    ASSERT_TRUE(WaitFor([&] { return wrote->load() != 0; }));
    ASSERT_EQ(wrote->load(), 1);
    // The lower half of the block is far below the worker's waiting frame.
    const uintptr_t low = span->low, high = span->low + kDeep / 2;
    EXPECT_TRUE(WaitFor([&] { return ResidentPages(low, high) == 0; }, 10s))
        << ResidentPages(low, high) << " pages of the task's stack still in memory while the worker waits";
    // The worker still runs tasks that need that stack.
    pool.PostTask(Task([span, wrote] { *wrote = WriteDeep(*span, 5) ? 2 : -2; }));
    ASSERT_TRUE(WaitFor([&] { return wrote->load() != 1; }));
    EXPECT_EQ(wrote->load(), 2);
    EXPECT_TRUE(pool.StopWorkers());
}

TEST(ThreadPool, TasksFromManyThreadsRunOnceEach) {
    // One worker: every poster's tasks also run in its order.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        constexpr int kPosters = 8, kEach = 400;
        ThreadPoolImpl pool;
        pool.SetThreadCount(workers);
        pool.StartWorkers();
        std::vector<std::atomic<int>> runs(kPosters * kEach);
        std::mutex orderLock;
        std::vector<std::vector<int>> order(kPosters);
        std::atomic<int> done{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i)
                    EXPECT_TRUE(pool.PostTask(Task([&, p, i] {
                        ++runs[p * kEach + i];
                        {
                            std::lock_guard<std::mutex> hold(orderLock);
                            order[p].push_back(i);
                        }
                        ++done;
                    })));
            });
        for (auto& t : posters) t.join();
        ASSERT_TRUE(WaitFor([&] { return done == kPosters * kEach; })) << done;
        EXPECT_TRUE(pool.StopWorkers());
        for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "task " << i;
        if (workers == 1) {
            for (int p = 0; p < kPosters; ++p) {
                for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[p][i], i) << "poster " << p;
            }
        }
    }
}

TEST(ThreadPool, TasksPostedBeforeTheStartRunOnceItStarts) {
    ThreadPoolImpl pool;
    EXPECT_TRUE(pool.IsStopped());
    auto probe = std::make_shared<Probe>();
    EXPECT_TRUE(pool.PostTask(probe));
    EXPECT_FALSE(pool.PostTask(nullptr));
    EXPECT_EQ(probe->owner, &pool);
    ::Sleep(50);
    EXPECT_FALSE(probe->started);
    pool.StartWorkers();
    pool.StartWorkers();  // a second start changes nothing
    EXPECT_FALSE(pool.IsStopped());
    EXPECT_TRUE(WaitFor([&] { return probe->finished.load(); }));
    EXPECT_TRUE(pool.StopWorkers());
    EXPECT_TRUE(pool.IsStopped());
}

TEST(ThreadPool, AFailingTaskDoesNotTakeItsWorkerDown) {
    ThreadPoolImpl pool;
    pool.StartWorkers();
    std::vector<DWORD> workers;
    std::mutex lock;
    auto note = [&] {
        std::lock_guard<std::mutex> hold(lock);
        workers.push_back(::GetCurrentThreadId());
    };
    pool.PostTask(Task([&] {
        note();
        throw std::runtime_error("task failure");
    }));
    pool.PostTask(Task([&] {
        note();
        throw 42;
    }));
    pool.PostTask(std::make_shared<EasyTask0>(std::function<void()>()));  // std::bad_function_call
    auto last = std::make_shared<Probe>(note);
    pool.PostTask(last);
    ASSERT_TRUE(WaitFor([&] { return last->finished.load(); }));
    pool.StopWorkers();
    ASSERT_EQ(workers.size(), 3u);
    EXPECT_EQ(workers[0], workers[1]);
    EXPECT_EQ(workers[0], workers[2]);
    EXPECT_NE(workers[0], ::GetCurrentThreadId());
}

TEST(ThreadPool, TasksMayPostTasks) {
    ThreadPoolImpl pool;
    pool.StartWorkers();
    std::atomic<int> depth{0};
    std::function<void()> step = [&] {
        if (++depth < 50) pool.PostTask(Task(step));
    };
    pool.PostTask(Task(step));
    EXPECT_TRUE(WaitFor([&] { return depth == 50; }));
    pool.StopWorkers();
}

// The running task is told and runs to its end; the queued ones are dropped,
// never run and are let go; the worker is gone afterwards.
TEST(ThreadPool, StopLetsTheRunningTaskEndAndDropsTheQueued) {
    const int baseline = ThreadsOfThisProcess();
    ThreadPoolImpl pool;
    pool.StartWorkers();
    Gate gate;
    auto running = std::make_shared<Probe>([&] { gate.Wait(); });
    auto queuedA = std::make_shared<Probe>(), queuedB = std::make_shared<Probe>();
    std::weak_ptr<Probe> weakA = queuedA, weakB = queuedB;
    pool.PostTask(running);
    pool.PostTask(std::move(queuedA));
    pool.PostTask(std::move(queuedB));
    ASSERT_TRUE(WaitFor([&] { return running->started.load(); }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_TRUE(pool.StopWorkers());
        stopped = true;
    });
    ASSERT_TRUE(WaitFor([&] { return running->cancelled.load(); }));
    EXPECT_TRUE(pool.IsStopped());
    ::Sleep(100);
    EXPECT_FALSE(stopped) << "the stop did not wait for the running task";
    gate.Open();
    stopper.join();
    EXPECT_TRUE(running->finished);
    EXPECT_TRUE(weakA.expired() && weakB.expired()) << "queued tasks are still held";
    EXPECT_EQ(pool.QueuedTasks(), 0u);
    EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == baseline; }, 5s));

    EXPECT_TRUE(pool.StopWorkers());  // again: nothing to do
    ThreadPoolImpl never;
    EXPECT_TRUE(never.StopWorkers());  // never started: nothing to do
}

// A bounded stop gives up on a task that does not end; the worker it leaves
// ends by itself later, also when the pool is long gone.
TEST(ThreadPool, BoundedStopLeavesAStuckWorkerBehind) {
    const int baseline = ThreadsOfThisProcess();
    Gate gate;
    auto stuck = std::make_shared<Probe>([&] { gate.Wait(); });
    {
        ThreadPoolImpl pool;
        pool.StartWorkers();
        pool.PostTask(stuck);
        auto queued = std::make_shared<Probe>();
        pool.PostTask(queued);
        ASSERT_TRUE(WaitFor([&] { return stuck->started.load(); }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(pool.StopWorkers(300));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(pool.IsStopped());
        EXPECT_EQ(pool.QueuedTasks(), 0u);

        // A new start gets a fresh worker; the stuck one stays out of it.
        auto fresh = std::make_shared<Probe>();
        pool.PostTask(fresh);
        pool.StartWorkers();
        EXPECT_TRUE(WaitFor([&] { return fresh->finished.load(); }));
        EXPECT_TRUE(pool.StopWorkers(5000));
        EXPECT_FALSE(queued->started);
    }
    EXPECT_EQ(ThreadsOfThisProcess(), baseline + 1);
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return stuck->finished.load(); }));
    EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == baseline; }, 5s));
}

TEST(ThreadPool, AWorkerCannotStopItsOwnPool) {
    ThreadPoolImpl pool;
    pool.StartWorkers();
    std::atomic<int> code{0};
    auto task = std::make_shared<Probe>([&] {
        try {
            pool.StopWorkers();
        } catch (const std::system_error& e) {
            code = e.code() == std::errc::resource_deadlock_would_occur ? 1 : 2;
        }
    });
    pool.PostTask(task);
    ASSERT_TRUE(WaitFor([&] { return task->finished.load(); }));
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(pool.IsStopped());
    auto after = std::make_shared<Probe>();
    pool.PostTask(after);
    EXPECT_TRUE(WaitFor([&] { return after->finished.load(); }));
    EXPECT_TRUE(pool.StopWorkers());
}

// Destroying a running pool stops it: the running task ends, queued ones are dropped.
TEST(ThreadPool, DestructionStopsThePool) {
    Gate gate;
    auto running = std::make_shared<Probe>([&] { gate.Wait(); });
    auto queued = std::make_shared<Probe>();
    auto pool = std::make_unique<ThreadPoolImpl>();
    pool->StartWorkers();
    pool->PostTask(running);
    pool->PostTask(queued);
    ASSERT_TRUE(WaitFor([&] { return running->started.load(); }));
    std::thread opener([&] {
        ::Sleep(200);
        gate.Open();
    });
    pool.reset();
    opener.join();
    EXPECT_TRUE(running->finished);
    EXPECT_FALSE(queued->started);
}

TEST(ThreadPool, StartAndStopRepeatedLeaveNoThreadsOrHandles) {
    auto cycle = [](ThreadPoolImpl& pool) {
        pool.StartWorkers();
        std::atomic<int> ran{0};
        for (int i = 0; i < 5; ++i) pool.PostTask(Task([&] { ++ran; }));
        EXPECT_TRUE(WaitFor([&] { return ran == 5; }));
        EXPECT_TRUE(pool.StopWorkers());
    };
    ThreadPoolImpl pool;
    pool.SetThreadCount(3);
    for (int i = 0; i < 5; ++i) cycle(pool);  // first uses: the runtime's own one-time set-up
    {
        ThreadPoolImpl other;
        cycle(other);
    }
    const int threads = ThreadsOfThisProcess();
    const int handles = HandlesOfThisProcess();
    ASSERT_GT(threads, 0);
    for (int i = 0; i < 40; ++i) cycle(pool);
    for (int i = 0; i < 10; ++i) {
        ThreadPoolImpl other;
        other.SetThreadCount(2);
        cycle(other);
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == threads; }, 5s)) << ThreadsOfThisProcess();
    // Fifty cycles: a handle lost per start or per thread would show as 50 or
    // more. The threading runtime may make a lock's event once, on its first
    // contention, whenever that happens: a few of those are not a leak.
    ASSERT_GT(handles, 0);
    EXPECT_TRUE(WaitFor([&] { return HandlesOfThisProcess() <= handles + 3; }, 5s))
        << HandlesOfThisProcess() << " handles, " << handles << " before";
}

}  // namespace
