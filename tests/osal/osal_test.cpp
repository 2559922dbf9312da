// osal_test.cpp: the operating-system abstraction: counted mutexes across threads, events,
// semaphores, thread ends, deadlines, the 27 MHz clock and shared libraries. Tests with
// "Threaded" in their name also run under ThreadSanitizer.
#include "nice.h"
#include "osal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <ctime>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <linux/futex.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The mutex whose futex wakes are watched, and its owner and count at each wake. The suite
// links with --wrap=syscall, so the layer's futex calls pass through here.
static osal_mutex_t* g_watched = nullptr;
static struct WakeSeen {
    int wakes;
    int32_t lockCount;
    uint64_t owner;
} g_wakeSeen;

// A monotonic clock and sleeps that the test controls, for the thread that turns them on: the
// suite links with --wrap for clock_gettime and pthread_cond_clockwait, and the layer's futex
// waits pass through __wrap_syscall. Each wait before its deadline returns at once as a wake
// with nothing changed and moves the clock on by `step`; a wait whose deadline the clock has
// reached times out. Every wait's deadline (absolute, on the monotonic clock) is recorded.
namespace fake {
thread_local bool on = false;
thread_local timespec now;
thread_local int64_t step_ns;
thread_local std::vector<timespec> deadlines;
thread_local void (*at_expiry)() = nullptr;  // runs before a wait times out
constexpr size_t kMostWaits = 1000;           // a deadline never reached: give up, and fail

int64_t ns(const timespec& t)
{
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

timespec of_ns(int64_t v)
{
    return timespec{static_cast<time_t>(v / 1000000000), static_cast<long>(v % 1000000000)};
}

// A wait until `deadline` on clock `id`: 0 for a wake, ETIMEDOUT.
int wait(clockid_t id, const timespec& deadline)
{
    deadlines.push_back(deadline);
    timespec clock = now;
    if (id != CLOCK_MONOTONIC)
        clock_gettime(id, &clock);
    if (ns(clock) >= ns(deadline) || deadlines.size() >= kMostWaits) {
        if (at_expiry)
            at_expiry();
        return ETIMEDOUT;
    }
    now = of_ns(ns(now) + step_ns);
    return 0;
}
}  // namespace fake

extern "C" int __real_clock_gettime(clockid_t id, timespec* t);
extern "C" int __wrap_clock_gettime(clockid_t id, timespec* t)
{
    if (fake::on && id == CLOCK_MONOTONIC) {
        *t = fake::now;
        return 0;
    }
    return __real_clock_gettime(id, t);
}

extern "C" int __real_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                                             const timespec* deadline);
extern "C" int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                                             const timespec* deadline)
{
    if (fake::on)
        return fake::wait(id, *deadline);
    return __real_pthread_cond_clockwait(cond, mutex, id, deadline);
}

extern "C" long __real_syscall(long number, ...);

extern "C" long __wrap_syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6] = {};
    for (int i = 0; i < (number == SYS_futex ? 6 : 5); ++i)  // only a futex call passes six
        a[i] = va_arg(args, long);
    va_end(args);
    const int command = static_cast<int>(a[1]) & FUTEX_CMD_MASK;
    if (fake::on && number == SYS_futex && a[3] && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET)) {
        if (__atomic_load_n(reinterpret_cast<int*>(a[0]), __ATOMIC_RELAXED) != static_cast<int>(a[2])) {
            errno = EAGAIN;
            return -1;
        }
        // FUTEX_WAIT's time-out is a span from now; FUTEX_WAIT_BITSET's a point in time.
        const timespec& t = *reinterpret_cast<const timespec*>(a[3]);
        const clockid_t id = command == FUTEX_WAIT_BITSET && (a[1] & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
        const timespec deadline = command == FUTEX_WAIT ? fake::of_ns(fake::ns(fake::now) + fake::ns(t)) : t;
        if (fake::wait(id, deadline) == ETIMEDOUT) {
            errno = ETIMEDOUT;
            return -1;
        }
        return 0;
    }
    osal_mutex_t* m = __atomic_load_n(&g_watched, __ATOMIC_ACQUIRE);
    if (number == SYS_futex && m && a[0] == reinterpret_cast<long>(&m->word) && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE)
        g_wakeSeen = {g_wakeSeen.wakes + 1, m->lockCount, __atomic_load_n(&m->owner, __ATOMIC_RELAXED)};
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until every thread of `tids` sleeps in a futex wait (where a condition wait or a mutex
// lock sleeps); a thread that has not yet published its id (0) is not. Without a timeoutMs the
// test's own time limit bounds the wait, however long a loaded machine takes.
bool all_asleep_in_futex(const std::vector<std::atomic<pid_t>>& tids, int timeoutMs = -1)
{
    auto asleep = [](pid_t tid) {
        if (tid == 0)
            return false;
        std::string path = "/proc/self/task/" + std::to_string(tid);
        std::ifstream stat(path + "/stat"), syscall(path + "/syscall");
        std::string line, number;
        std::getline(stat, line);
        syscall >> number;
        auto end = line.rfind(')');  // the name may hold spaces; the state follows it
        return end != std::string::npos && line.compare(end, 3, ") S") == 0 &&
               number == std::to_string(SYS_futex);
    };
    for (auto start = Clock::now(); timeoutMs < 0 || ms_since(start) < timeoutMs;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        bool all = true;
        for (const auto& tid : tids)
            all = all && asleep(tid.load());
        if (all)
            return true;
    }
    return false;
}

// Answers what TryLock gives on another thread (releasing it again when it got the lock).
HRESULT try_from_other_thread(osal_mutex_t* mutex)
{
    HRESULT result = E_FAIL;
    std::thread([&] {
        result = osal_MutexTryLock(mutex);
        if (result == S_OK)
            osal_MutexUnlock(mutex);
    }).join();
    return result;
}

class MutexThreaded : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osal_MutexCreate(&m), S_OK); }
    void TearDown() override
    {
        osal_MutexDestroy(&m);
        EXPECT_EQ(m.magic, 0u);
    }
    osal_mutex_t m;
};

TEST_F(MutexThreaded, OwnerLocksTwiceAndOnlyTheLastUnlockReleases)
{
    EXPECT_EQ(m.magic, OSAL_MUTEX_MAGIC);
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    EXPECT_EQ(m.lockCount, 2);
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    EXPECT_EQ(try_from_other_thread(&m), E_FAIL);
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    EXPECT_EQ(m.lockCount, 0);
    EXPECT_EQ(try_from_other_thread(&m), S_OK);
}

// Try lock and timed lock by the owner count like Lock and need their own unlocks.
TEST_F(MutexThreaded, RelockByTheOwnerCountsOnEveryPath)
{
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    EXPECT_EQ(osal_MutexTryLock(&m), S_OK);
    EXPECT_EQ(osal_MutexTimedLock(&m, 10), S_OK);
    EXPECT_EQ(osal_MutexLockAtNice(&m, osal_getThreadNice()), S_OK);
    EXPECT_EQ(m.lockCount, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
        EXPECT_EQ(try_from_other_thread(&m), E_FAIL) << "after unlock " << i + 1;
    }
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    EXPECT_EQ(try_from_other_thread(&m), S_OK);
}

TEST_F(MutexThreaded, UnlockByANonOwnerIsRefusedAndNotCounted)
{
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    HRESULT foreign = S_OK;
    testing::internal::CaptureStdout();
    std::thread([&] { foreign = osal_MutexUnlock(&m); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "osal_MutexUnlock: the mutex is held by another thread; not unlocked\n");
    EXPECT_EQ(foreign, E_FAIL);
    EXPECT_EQ(m.lockCount, 1);
    EXPECT_EQ(try_from_other_thread(&m), E_FAIL);
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    EXPECT_EQ(try_from_other_thread(&m), S_OK);
}

TEST_F(MutexThreaded, TimedLockExpiresOrGetsTheLockWhenReleased)
{
    std::atomic<bool> held{false};
    osal_event_t release;
    osal_EventCreate(&release);
    std::thread holder([&] {
        osal_MutexLock(&m);
        held = true;
        osal_EventWait(&release, -1);
        osal_MutexUnlock(&m);
    });
    while (!held)
        osal_Sleep(1);

    testing::internal::CaptureStdout();
    auto start = Clock::now();
    EXPECT_EQ(osal_MutexTimedLock(&m, 100), S_FALSE);
    EXPECT_GE(ms_since(start), 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MutexTimedLock timeout\n");

    std::thread releaser([&] {
        osal_Sleep(30);
        osal_EventSet(&release);
    });
    EXPECT_EQ(osal_MutexTimedLock(&m, 10000), S_OK);
    EXPECT_EQ(m.lockCount, 1);
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    holder.join();
    releaser.join();
    osal_EventDestroy(&release);
}

// Threads taking the mutex every way at once, with sleepers on it most of the time: each is
// alone inside, every lock is counted once, and no sleeper is left behind by an unlock (a
// lost wake-up hangs the test) nor by a timed lock giving up beside it.
TEST_F(MutexThreaded, ContendersExcludeEachOtherAndEveryUnlockWakesASleeper)
{
    constexpr int kThreads = 6, kRounds = 4000;
    std::atomic<int> inside{0}, overlaps{0}, timeouts{0};
    long counted = 0;  // changed only under the mutex
    auto critical = [&] {
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        ++counted;
        if (osal_MutexLock(&m) == S_OK)  // the owner's re-lock counts and needs its own unlock
            osal_MutexUnlock(&m);
        inside.fetch_sub(1);
    };
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                switch ((t + i) % 4) {
                case 0:
                    ASSERT_EQ(osal_MutexLock(&m), S_OK);
                    break;
                case 1:
                    ASSERT_EQ(osal_MutexTimedLock(&m, 60000), S_OK);
                    break;
                case 2:
                    while (osal_MutexTryLock(&m) != S_OK)
                        std::this_thread::yield();
                    break;
                case 3:  // a short wait that often gives up while others sleep on the mutex
                    while (osal_MutexTimedLock(&m, 1) != S_OK)
                        timeouts.fetch_add(1);
                    break;
                }
                critical();
                ASSERT_EQ(osal_MutexUnlock(&m), S_OK);
            }
        });
    for (auto& t : threads)
        t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counted, long(kThreads) * kRounds);
    EXPECT_EQ(m.lockCount, 0);
    EXPECT_EQ(try_from_other_thread(&m), S_OK);
}

// Drops CAP_SYS_NICE from the calling thread's effective set (capabilities are per thread).
void drop_cap_sys_nice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

bool has_cap_sys_nice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Sets RLIMIT_NICE's soft limit for one scope (the limit is the process's).
struct ScopedNiceLimit {
    explicit ScopedNiceLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NICE, &saved);
        rlimit wanted = saved;
        wanted.rlim_cur = soft;
        if (wanted.rlim_max != RLIM_INFINITY && wanted.rlim_max < soft)
            wanted.rlim_max = soft;  // only a process with CAP_SYS_RESOURCE may raise it
        applied = setrlimit(RLIMIT_NICE, &wanted) == 0;
    }
    ~ScopedNiceLimit() { setrlimit(RLIMIT_NICE, &saved); }
    rlimit saved;
    bool applied;
};

// The waiting thread runs at the requested nice value where it can get its own back, else at
// its own; either way it has its own value afterwards. Where a thread can come back down is
// told apart by trying it on a thread made for the purpose, under the same conditions. Inside
// the player sandbox (no CAP_SYS_NICE) the value is left alone; outside it both ways run.
TEST_F(MutexThreaded, LockAtNiceWaitsAtThatNiceOnlyWhereItCanBeRestored)
{
    struct Case {
        const char* what;
        bool dropCap;
        rlim_t limit;  // RLIMIT_NICE's soft limit for the case; RLIM_SAVED_CUR: as it is
    };
    std::vector<Case> cases = {{"as the thread is", false, RLIM_SAVED_CUR}};
    bool capable = false;
    std::thread([&] { capable = has_cap_sys_nice(); }).join();
    if (capable) {
        cases.push_back({"without CAP_SYS_NICE", true, 0});
        cases.push_back({"without CAP_SYS_NICE, RLIMIT_NICE 20", true, 20});
    }
    int refused = 0;
    for (const Case& c : cases) {
        std::unique_ptr<ScopedNiceLimit> limit;
        if (c.limit != RLIM_SAVED_CUR) {
            limit = std::make_unique<ScopedNiceLimit>(c.limit);
            if (!limit->applied)
                continue;  // not this process's to change
        }
        auto apply = [&] {
            if (c.dropCap)
                drop_cap_sys_nice();
        };
        bool restorable = false;
        std::thread([&] {
            apply();
            const int own = osal_getThreadNice();
            restorable = own < 19 && osal_setThreadNice(19) && osal_setThreadNice(own);
        }).join();
        refused += !restorable;

        ASSERT_EQ(osal_MutexLock(&m), S_OK);
        std::vector<std::atomic<pid_t>> tid(1);
        int before = 0, after = 0;
        HRESULT locked = E_FAIL;
        testing::internal::CaptureStderr();
        std::thread waiter([&] {
            apply();
            before = osal_getThreadNice();
            tid[0] = gettid();
            locked = osal_MutexLockAtNice(&m, 19);
            after = osal_getThreadNice();
            osal_MutexUnlock(&m);
        });
        EXPECT_TRUE(all_asleep_in_futex(tid)) << c.what;
        const int waiting = getpriority(PRIO_PROCESS, static_cast<id_t>(tid[0].load()));
        osal_MutexUnlock(&m);
        waiter.join();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(locked, S_OK) << c.what;
        EXPECT_EQ(waiting, restorable ? 19 : before) << c.what;
        EXPECT_EQ(after, before) << c.what;
        if (restorable) {
            EXPECT_EQ(said, "") << c.what;
        } else {  // said at most once in the process, with the value kept
            const std::string told = "osal: nice values are left as they are: a thread could not get its nice value " +
                                     std::to_string(before) + " back (no CAP_SYS_NICE, RLIMIT_NICE too low)\n";
            EXPECT_TRUE(said.empty() || said == told) << c.what << ": " << said;
            testing::internal::CaptureStderr();
            int again = 0;
            std::thread([&] {
                apply();
                EXPECT_EQ(osal_MutexLockAtNice(&m, 19), S_OK);
                again = osal_getThreadNice();
                osal_MutexUnlock(&m);
            }).join();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
            EXPECT_EQ(again, before) << c.what;
        }
    }
    if (getenv("OSAL_EXPECT_NO_NICE_RESTORE")) {  // set for the run inside the player sandbox
        EXPECT_GT(refused, 0) << "inside the player a lowered nice value cannot be restored";
    }
}

// A thread that ends holding a mutex leaves it held: the threads created after it, which glibc
// gives its stack and thread-local storage again, never pass for its owner.
TEST(MutexOwnerThreaded, AMutexLeftHeldByAnEndedThreadStaysHeldForEveryLaterThread)
{
    // On the heap: a mutex left held must not lie where a later test's stack puts its own
    // (ThreadSanitizer would still take it for held).
    auto held = std::make_unique<osal_mutex_t>();
    osal_mutex_t& m = *held;
    osal_MutexCreate(&m);
    osal_thread_t holder;
    ASSERT_EQ(osal_ThreadBegin([](void* p) { osal_MutexLock(static_cast<osal_mutex_t*>(p)); }, &m, 0, 0, &holder), S_OK);
    ASSERT_EQ(osal_ThreadEnd(&holder, -1), S_OK);

    constexpr int kLater = 200;
    testing::internal::CaptureStdout();
    int wrong = 0;
    for (int i = 0; i < kLater; ++i) {
        HRESULT tried = S_OK, timed = S_OK, unlocked = S_OK;
        osal_thread_t later;
        struct Run {
            osal_mutex_t* m;
            HRESULT *tried, *timed, *unlocked;
        } run{&m, &tried, &timed, &unlocked};
        ASSERT_EQ(osal_ThreadBegin(
                      [](void* p) {
                          auto* r = static_cast<Run*>(p);
                          *r->tried = osal_MutexTryLock(r->m);
                          *r->timed = osal_MutexTimedLock(r->m, 1);
                          *r->unlocked = osal_MutexUnlock(r->m);
                      },
                      &run, 0, 0, &later),
                  S_OK);
        ASSERT_EQ(osal_ThreadEnd(&later, -1), S_OK);
        if (tried != E_FAIL || timed != S_FALSE || unlocked != E_FAIL) {
            ADD_FAILURE() << "thread " << i << ": try " << std::hex << tried << ", timed " << timed << ", unlock "
                          << unlocked;
            if (++wrong == 3)
                break;
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.lockCount, 1);
    EXPECT_EQ(try_from_other_thread(&m), E_FAIL);
    EXPECT_EQ(osal_MutexTryLock(&m), E_FAIL);
    if (wrong == 0) {
        std::string each = "MutexTimedLock timeout\nosal_MutexUnlock: the mutex is held by another thread; not unlocked\n";
        std::string all;
        for (int i = 0; i < kLater; ++i)
            all += each;
        EXPECT_EQ(out, all);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_MutexDestroy(&m), E_FAIL);  // held by a thread that is gone: not destroyed
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "osal_MutexDestroy: the mutex is held by another thread; not destroyed\n");
    EXPECT_EQ(m.magic, OSAL_MUTEX_MAGIC);
}

// The owner's re-locks stop at the most the count holds: every kind of lock is refused there,
// and the count stays right for the unlocks.
TEST(Mutex, RelockPastTheCountsMaximumIsRefused)
{
    osal_mutex_t m;
    osal_MutexCreate(&m);
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    m.lockCount = INT32_MAX - 1;  // as after that many locks
    EXPECT_EQ(osal_MutexLock(&m), S_OK);
    EXPECT_EQ(m.lockCount, INT32_MAX);
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_MutexLock(&m), E_FAIL);
    EXPECT_EQ(osal_MutexTryLock(&m), E_FAIL);
    EXPECT_EQ(osal_MutexTimedLock(&m, 10), E_FAIL);
    EXPECT_EQ(osal_MutexLockAtNice(&m, osal_getThreadNice()), E_FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("osal mutex: the owner holds the most locks a mutex counts (2147483647); not locked again\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(m.lockCount, INT32_MAX);
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    EXPECT_EQ(m.lockCount, INT32_MAX - 1);
    m.lockCount = 1;
    EXPECT_EQ(osal_MutexUnlock(&m), S_OK);
    EXPECT_EQ(try_from_other_thread(&m), S_OK);
    EXPECT_EQ(osal_MutexDestroy(&m), S_OK);
}

// The holder's destroy frees the mutex with its owner and count already cleared; another
// thread's destroy of a held mutex is refused and changes nothing.
TEST_F(MutexThreaded, DestroyByTheHolderFreesItAndByAnotherThreadIsRefused)
{
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    ASSERT_EQ(osal_MutexLock(&m), S_OK);
    HRESULT foreign = S_OK;
    testing::internal::CaptureStdout();
    std::thread([&] { foreign = osal_MutexDestroy(&m); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "osal_MutexDestroy: the mutex is held by another thread; not destroyed\n");
    EXPECT_EQ(foreign, E_FAIL);
    EXPECT_EQ(m.magic, OSAL_MUTEX_MAGIC);
    EXPECT_EQ(m.lockCount, 2);
    EXPECT_EQ(try_from_other_thread(&m), E_FAIL);

    EXPECT_EQ(osal_MutexDestroy(&m), S_OK);
    EXPECT_EQ(m.magic, 0u);
    EXPECT_EQ(m.lockCount, 0);
    EXPECT_EQ(m.owner, 0u);
    EXPECT_EQ(m.word, 0u);
    osal_MutexCreate(&m);  // for the fixture's own destroy
}

// Every release of the word by the holder (the last unlock inline or not, the holder's
// destroy) clears the owner and the count first: when a sleeper is woken, the word is free
// and another thread may take it at once, so nothing of the old hold may be written after.
// Word 2 stands for a sleeper that marked it; the wake then shows the mutex as it is freed.
TEST(MutexReleaseThreaded, OwnerAndCountAreClearWhenTheWordIsFreed)
{
    const struct {
        const char* what;
        int locks;
        HRESULT (*release)(osal_mutex_t*);
        int releases;
    } cases[] = {
        {"the one unlock", 1, osal_MutexUnlock, 1},
        {"the last of three unlocks", 3, osal_MutexUnlock, 3},  // two counted down, then the last
        {"destroy by the holder of one lock", 1, osal_MutexDestroy, 1},
        {"destroy by the holder of two locks", 2, osal_MutexDestroy, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        osal_mutex_t m;
        osal_MutexCreate(&m);
        for (int i = 0; i < c.locks; ++i)
            ASSERT_EQ(osal_MutexLock(&m), S_OK);
        __atomic_store_n(&m.word, 2u, __ATOMIC_RELAXED);
        g_wakeSeen = {};
        __atomic_store_n(&g_watched, &m, __ATOMIC_RELEASE);
        for (int i = 0; i < c.releases; ++i)
            EXPECT_EQ(c.release(&m), S_OK);
        __atomic_store_n(&g_watched, nullptr, __ATOMIC_RELEASE);
        ASSERT_EQ(g_wakeSeen.wakes, 1);
        EXPECT_EQ(g_wakeSeen.lockCount, 0);
        EXPECT_EQ(g_wakeSeen.owner, 0u);
        EXPECT_EQ(m.word, 0u);
        if (m.magic)
            osal_MutexDestroy(&m);
    }
}

TEST(EventThreaded, ManualResetEventStaysSetUntilReset)
{
    osal_event_t e;
    ASSERT_EQ(osal_EventCreate(&e), S_OK);
    EXPECT_EQ(e.magic, OSAL_EVENT_MAGIC);
    auto start = Clock::now();
    EXPECT_EQ(osal_EventWait(&e, 0), E_FAIL);
    EXPECT_LT(ms_since(start), 2000);  // at once; the bound leaves room for a loaded machine
    start = Clock::now();
    EXPECT_EQ(osal_EventWait(&e, 60), E_FAIL);
    EXPECT_GE(ms_since(start), 60);

    EXPECT_EQ(osal_EventSet(&e), S_OK);
    EXPECT_EQ(osal_EventSet(&e), S_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(osal_EventWait(&e, 0), S_OK);
    EXPECT_EQ(osal_EventWait(&e, -1), S_OK);
    EXPECT_EQ(osal_EventReset(&e), S_OK);
    EXPECT_EQ(osal_EventWait(&e, 0), E_FAIL);
    osal_EventDestroy(&e);
    EXPECT_EQ(e.magic, 0u);
}

// Waiters with no limit, with a negative time-out other than -1 and with the largest
// time-out (whose nanoseconds overflow 32 bits) are all woken by one set.
TEST(EventThreaded, SetWakesEveryWaiter)
{
    osal_event_t e;
    osal_EventCreate(&e);
    const int32_t timeouts[] = {-1, -7, INT32_MAX, 5000};
    std::vector<HRESULT> results(std::size(timeouts), E_FAIL);
    std::vector<std::atomic<pid_t>> tids(std::size(timeouts));
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < std::size(timeouts); ++i)
        waiters.emplace_back([&, i] {
            tids[i] = gettid();
            results[i] = osal_EventWait(&e, timeouts[i]);
        });
    EXPECT_TRUE(all_asleep_in_futex(tids)) << "a waiter never went to sleep";
    osal_EventSet(&e);
    for (auto& t : waiters)
        t.join();
    for (size_t i = 0; i < std::size(timeouts); ++i)
        EXPECT_EQ(results[i], S_OK) << "time-out " << timeouts[i];
    osal_EventDestroy(&e);
}

TEST(Semaphore, CountsBetweenZeroAndItsMaximum)
{
    osal_sem_t s;
    ASSERT_EQ(osal_SemCreate(1, 1, &s), S_OK);
    EXPECT_EQ(s.magic, OSAL_SEM_MAGIC);
    EXPECT_EQ(osal_SemGive(&s), E_FAIL);  // already at its maximum
    EXPECT_EQ(osal_SemTake(&s, 0), S_OK);
    EXPECT_EQ(osal_SemTake(&s, 0), E_FAIL);
    auto start = Clock::now();
    EXPECT_EQ(osal_SemTake(&s, 40), E_FAIL);
    EXPECT_GE(ms_since(start), 40);
    EXPECT_EQ(osal_SemGive(&s), S_OK);
    EXPECT_EQ(osal_SemGive(&s), E_FAIL);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(osal_SemSetCount(&s, 0), S_OK);
    EXPECT_EQ(osal_SemTake(&s, 0), E_FAIL);
    osal_SemDestroy(&s);
    EXPECT_EQ(s.magic, 0u);
}

TEST(SemaphoreThreaded, EveryGiveReachesAWaitingTaker)
{
    osal_sem_t s;
    osal_SemCreate(0x7fffffff, 0, &s);
    constexpr int kTakers = 4, kEach = 200;
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i)
        takers.emplace_back([&] {
            for (int n = 0; n < kEach; ++n)
                if (osal_SemTake(&s, -3) == S_OK)
                    ++taken;
        });
    for (int n = 0; n < kTakers * kEach; ++n)
        ASSERT_EQ(osal_SemGive(&s), S_OK);
    for (auto& t : takers)
        t.join();
    EXPECT_EQ(taken, kTakers * kEach);
    EXPECT_EQ(s.count, 0u);
    osal_SemDestroy(&s);
}

// A new count of 3 serves three sleeping takers, not one.
TEST(SemaphoreThreaded, SetCountWakesAsManyTakersAsItAllows)
{
    osal_sem_t s;
    osal_SemCreate(10, 0, &s);
    std::vector<HRESULT> results(3, E_FAIL);
    std::vector<std::atomic<pid_t>> tids(3);
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; ++i)
        takers.emplace_back([&, i] {
            tids[i] = gettid();
            results[i] = osal_SemTake(&s, 60000);
        });
    EXPECT_TRUE(all_asleep_in_futex(tids)) << "a taker never went to sleep";
    auto start = Clock::now();
    osal_SemSetCount(&s, 3);
    for (auto& t : takers)
        t.join();
    EXPECT_LT(ms_since(start), 30000) << "a taker slept until its time-out";
    for (HRESULT r : results)
        EXPECT_EQ(r, S_OK);
    EXPECT_EQ(s.count, 0u);
    osal_SemDestroy(&s);
}

TEST(OsalDeath, WrongUseEndsTheProcess)
{
    osal_sem_t s;
    EXPECT_DEATH(osal_SemCreate(0, 0, &s), "maxCount > 0 && initialCount <= maxCount");
    EXPECT_DEATH(osal_SemCreate(2, 3, &s), "maxCount > 0 && initialCount <= maxCount");
    osal_SemCreate(2, 0, &s);
    EXPECT_DEATH(osal_SemSetCount(&s, 3), "pThis->count <= pThis->max");
    osal_SemDestroy(&s);
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    timespec deadline{0, 0};
    EXPECT_DEATH(posix_cond_wait(&cond, &mutex, 0, &deadline), "millisecondsTimeout != 0");
    // More unlocks than locks: never created as held, and a second unlock after the last.
    osal_mutex_t m;
    osal_MutexCreate(&m);
    EXPECT_DEATH(osal_MutexUnlock(&m), "pThis->lockCount >= 0");
    osal_MutexLock(&m);
    osal_MutexLock(&m);
    osal_MutexUnlock(&m);
    osal_MutexUnlock(&m);
    EXPECT_DEATH(osal_MutexUnlock(&m), "pThis->lockCount >= 0");
    osal_MutexDestroy(&m);
}

struct Gate {
    osal_event_t go;
    std::atomic<bool> returned{false};
    std::atomic<bool> after_exit{false};
};

TEST(ThreadThreaded, EndWithTimeOutZeroOrMinusOne)
{
    Gate gate;
    osal_EventCreate(&gate.go);
    osal_thread_t t;
    auto entry = [](void* p) {
        auto* g = static_cast<Gate*>(p);
        osal_EventWait(&g->go, -1);
        osal_Sleep(30);
        g->returned = true;
    };
    ASSERT_EQ(osal_ThreadBegin(entry, &gate, 0, 0, &t), S_OK);
    EXPECT_EQ(t.magic, OSAL_THREAD_MAGIC);
    EXPECT_EQ(osal_ThreadEnd(&t, 0), E_FAIL);
    EXPECT_EQ(osal_ThreadEnd(&t, 20), E_FAIL);
    EXPECT_EQ(t.magic, OSAL_THREAD_MAGIC);
    osal_EventSet(&gate.go);
    EXPECT_EQ(osal_ThreadEnd(&t, -1), S_OK);
    EXPECT_TRUE(gate.returned);
    EXPECT_EQ(t.magic, 0u);
    osal_EventDestroy(&gate.go);
}

TEST(ThreadThreaded, EndWithTimeOutSeesAThreadThatReturnedOrExited)
{
    Gate gate;
    osal_thread_t returns, exits;
    ASSERT_EQ(osal_ThreadBegin([](void* p) { static_cast<Gate*>(p)->returned = true; }, &gate, 0, 0, &returns), S_OK);
    ASSERT_EQ(osal_ThreadBegin(
                  [](void* p) {
                      osal_ThreadExit();
                      static_cast<Gate*>(p)->after_exit = true;
                  },
                  &gate, 0, 0, &exits),
              S_OK);
    EXPECT_EQ(osal_ThreadEnd(&returns, 5000), S_OK);
    EXPECT_EQ(osal_ThreadEnd(&exits, 5000), S_OK);
    EXPECT_TRUE(gate.returned);
    EXPECT_FALSE(gate.after_exit);
    EXPECT_EQ(exits.magic, 0u);
}

TEST(ThreadThreaded, DetachedThreadRunsToItsEnd)
{
    static osal_thread_t t;
    static std::atomic<bool> ran{false};
    ASSERT_EQ(osal_ThreadBegin([](void*) { ran = true; }, nullptr, 0, 0, &t), S_OK);
    EXPECT_EQ(osal_ThreadDetach(&t), S_OK);
    EXPECT_EQ(osal_EventWait(&t.endEvent, 5000), S_OK);
    EXPECT_TRUE(ran);
}

TEST(Clock, GetTimeCountsMicrosecondsOfTheDayTimes27)
{
    timeval before, after;
    gettimeofday(&before, nullptr);
    int64_t ticks = osal_GetTime();
    gettimeofday(&after, nullptr);
    auto to_ticks = [](const timeval& tv) { return (int64_t{tv.tv_sec} * 1000000 + tv.tv_usec) * 27; };
    EXPECT_GE(ticks, to_ticks(before));
    EXPECT_LE(ticks, to_ticks(after));
    EXPECT_EQ(ticks % 27, 0);
}

TEST(Clock, SleepLastsAtLeastItsMilliseconds)
{
    auto start = Clock::now();
    EXPECT_EQ(osal_Sleep(30), 0);
    EXPECT_GE(ms_since(start), 30);
}

TEST(Timeout, NegativeNeverExpiresZeroAtOnceLargeNotYet)
{
    const struct {
        int32_t timeout;
        bool expired;
    } cases[] = {{-1, false}, {-1000, false}, {0, true}, {10000, false}, {INT32_MAX, false}};
    for (const auto& c : cases) {
        CTimeout t(c.timeout, 10);
        EXPECT_EQ(t.IsExpired(), c.expired) << "time-out " << c.timeout;
    }
}

TEST(Timeout, ExpiresAfterItsTimeOutAndNotEarlier)
{
    auto start = Clock::now();
    CTimeout t(1500, 10);
    int polls = 0;
    while (!t.IsExpired()) {
        ASSERT_LT(ms_since(start), 10000) << "never expired";
        t.Sleep();
        ++polls;
    }
    int64_t elapsed = ms_since(start);
    EXPECT_GE(elapsed, 1500);
    // Each poll sleeps its whole period (at most 150 fit before the end), and the time-out
    // is polled in those steps rather than slept through.
    EXPECT_LE(polls, 151);
    EXPECT_GT(polls, 10);
}

// A timed take, event wait or mutex lock woken again and again with nothing to take before
// its deadline ends at the deadline set when it began: the test's clock moves on 350 ms at
// each wake, so a wait of 1400 ms is woken four times and times out at the fifth, every time
// with the same deadline. (A wait whose deadline moved on at each wake would never end.) A
// mutex that comes free just as the lock's last wait times out is taken.
TEST(TimeoutThreaded, TimedWaitsWokenWithNothingToTakeEndAtTheirFirstDeadline)
{
    osal_sem_t sem;
    osal_SemCreate(1, 0, &sem);
    osal_event_t event, release, released;
    osal_EventCreate(&event);
    osal_EventCreate(&release);
    osal_EventCreate(&released);
    osal_mutex_t mutex;
    osal_MutexCreate(&mutex);
    std::thread holder([&] {
        osal_MutexLock(&mutex);
        osal_EventSet(&event);
        osal_EventWait(&release, -1);
        osal_MutexUnlock(&mutex);
        osal_EventSet(&released);
    });
    ASSERT_EQ(osal_EventWait(&event, -1), S_OK);  // the mutex is held
    osal_EventReset(&event);
    static osal_event_t* release_at_expiry;
    static osal_event_t* released_at_expiry;
    release_at_expiry = &release;
    released_at_expiry = &released;

    struct Case {
        const char* what;
        std::function<HRESULT()> wait;
        HRESULT answer;
        void (*at_expiry)();
    };
    const Case cases[] = {
        {"semaphore take", [&] { return osal_SemTake(&sem, 1400); }, E_FAIL, nullptr},
        {"event wait", [&] { return osal_EventWait(&event, 1400); }, E_FAIL, nullptr},
        {"timed lock", [&] { return osal_MutexTimedLock(&mutex, 1400); }, S_FALSE, nullptr},
        {"timed lock, released as it expires", [&] { return osal_MutexTimedLock(&mutex, 1400); }, S_OK,
         [] {
             fake::at_expiry = nullptr;
             osal_EventSet(release_at_expiry);
             osal_EventWait(released_at_expiry, -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const timespec start{1000, 800000000};
        fake::now = start;
        fake::step_ns = 350000000;
        fake::deadlines.clear();
        fake::at_expiry = c.at_expiry;
        testing::internal::CaptureStdout();
        fake::on = true;
        const HRESULT answer = c.wait();
        fake::on = false;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.answer);
        ASSERT_EQ(fake::deadlines.size(), 5u);
        for (const timespec& d : fake::deadlines)
            EXPECT_EQ(fake::ns(d), fake::ns(start) + 1400000000);
    }
    EXPECT_EQ(mutex.lockCount, 1);
    EXPECT_EQ(osal_MutexUnlock(&mutex), S_OK);
    holder.join();
    osal_MutexDestroy(&mutex);
    osal_EventDestroy(&released);
    osal_EventDestroy(&release);
    osal_EventDestroy(&event);
    osal_SemDestroy(&sem);
}

TEST(Library, OpensLooksUpAndCloses)
{
    void* lib = osal_LibraryOpen("libm.so.6", 1);
    ASSERT_NE(lib, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(osal_LibrarySymbol(lib, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(osal_LibrarySymbol(lib, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(osal_LibraryClose(lib), S_OK);

    EXPECT_EQ(osal_LibraryOpen("libno-such-library.so", 0), nullptr);
    EXPECT_EQ(osal_LibraryClose(nullptr), E_FAIL);
}

}  // namespace
