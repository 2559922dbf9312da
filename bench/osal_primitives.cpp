// osal_primitives.cpp: bench_osal: the OS layer's primitives against the standard library's in
// the same run: an osal mutex lock/unlock pair, uncontended (in a process with more than one
// thread, as every user of the layer is) and with four threads contending (against
// std::mutex); semaphore gives and takes between two threads and event posts answered by a
// waiter (against std::mutex + std::condition_variable doing the same). Each figure is the
// best of several alternating rounds; the closing ratio is the uncontended mutex pair (goal 1.1
// at most). bench_osal [pairs] [handoffs]; --smoke runs a few of each and checks that both
// sides counted the same.
#include "bench_support.h"
#include "osal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::seconds_since;

constexpr int kContenders = 4;
constexpr int kRounds = 5;

// The osal mutex and std::mutex behind one face.
struct OsalMutex {
    osal_mutex_t m;
    OsalMutex() { osal_MutexCreate(&m); }
    ~OsalMutex() { osal_MutexDestroy(&m); }
    void lock() { osal_MutexLock(&m); }
    void unlock() { osal_MutexUnlock(&m); }
};

// Pairs on one thread; answers the seconds taken, counts into *count.
template <class M>
double pairs(long n, long* count)
{
    M m;
    volatile long c = 0;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        m.lock();
        c = c + 1;
        m.unlock();
    }
    const double s = seconds_since(start);
    *count = c;
    return s;
}

// n pairs on each of kContenders threads around one shared counter.
template <class M>
double contended(long n, long* count)
{
    M m;
    long c = 0;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kContenders; ++t)
        threads.emplace_back([&] {
            for (long i = 0; i < n; ++i) {
                m.lock();
                ++c;
                m.unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    const double s = seconds_since(start);
    *count = c;
    return s;
}

// A bounded counting semaphore from std::mutex + std::condition_variable, as osal_sem_t works.
struct StdSem {
    std::mutex m;
    std::condition_variable cv;
    unsigned count = 0, max;
    explicit StdSem(unsigned maxCount) : max(maxCount) {}
    bool give()
    {
        std::lock_guard<std::mutex> lock(m);
        if (count >= max)
            return false;
        ++count;
        cv.notify_one();
        return true;
    }
    void take()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return count > 0; });
        --count;
    }
};

// One thread gives n times (again when the semaphore is full), another takes n times.
double sem_osal(long n, long* taken)
{
    osal_sem_t sem;
    osal_SemCreate(64, 0, &sem);
    long t = 0;
    const auto start = Clock::now();
    std::thread giver([&] {
        for (long i = 0; i < n; ++i)
            while (osal_SemGive(&sem) != S_OK)
                std::this_thread::yield();
    });
    for (long i = 0; i < n; ++i)
        if (osal_SemTake(&sem, -1) == S_OK)
            ++t;
    giver.join();
    const double s = seconds_since(start);
    osal_SemDestroy(&sem);
    *taken = t;
    return s;
}

double sem_std(long n, long* taken)
{
    StdSem sem(64);
    long t = 0;
    const auto start = Clock::now();
    std::thread giver([&] {
        for (long i = 0; i < n; ++i)
            while (!sem.give())
                std::this_thread::yield();
    });
    for (long i = 0; i < n; ++i) {
        sem.take();
        ++t;
    }
    giver.join();
    const double s = seconds_since(start);
    *taken = t;
    return s;
}

// Event posts answered: the poster sets "ping" and waits for "pong", the waiter answers; each
// side resets the event it waited for. n round trips.
double events_osal(long n, long* trips)
{
    osal_event_t ping, pong;
    osal_EventCreate(&ping);
    osal_EventCreate(&pong);
    long t = 0;
    const auto start = Clock::now();
    std::thread waiter([&] {
        for (long i = 0; i < n; ++i) {
            osal_EventWait(&ping, -1);
            osal_EventReset(&ping);
            osal_EventSet(&pong);
        }
    });
    for (long i = 0; i < n; ++i) {
        osal_EventSet(&ping);
        if (osal_EventWait(&pong, -1) == S_OK)
            ++t;
        osal_EventReset(&pong);
    }
    waiter.join();
    const double s = seconds_since(start);
    osal_EventDestroy(&ping);
    osal_EventDestroy(&pong);
    *trips = t;
    return s;
}

struct StdEvent {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void post()
    {
        std::lock_guard<std::mutex> lock(m);
        if (!set) {
            set = true;
            cv.notify_all();
        }
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return set; });
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(m);
        set = false;
    }
};

double events_std(long n, long* trips)
{
    StdEvent ping, pong;
    long t = 0;
    const auto start = Clock::now();
    std::thread waiter([&] {
        for (long i = 0; i < n; ++i) {
            ping.wait();
            ping.reset();
            pong.post();
        }
    });
    for (long i = 0; i < n; ++i) {
        ping.post();
        pong.wait();
        ++t;
        pong.reset();
    }
    waiter.join();
    const double s = seconds_since(start);
    *trips = t;
    return s;
}

struct Figure {
    double project = 1e30, reference = 1e30;
    bool agree = true;
};

// The best of kRounds alternating rounds of each side; both must count the same every round.
Figure measure(int rounds, long n, double (*project)(long, long*), double (*reference)(long, long*))
{
    Figure f;
    for (int r = 0; r < rounds; ++r) {
        long a = 0, b = 0;
        f.project = std::min(f.project, project(n, &a));
        f.reference = std::min(f.reference, reference(n, &b));
        f.agree = f.agree && a == b;
    }
    return f;
}

void print(const char* what, const Figure& f, long operations)
{
    printf("%-28s osal %8.1f ns  std %8.1f ns  osal/std %.2f\n", what, f.project * 1e9 / double(operations),
           f.reference * 1e9 / double(operations), f.project / f.reference);
}

}  // namespace

int main(int argc, char** argv)
{
    long nPairs = 20000000, nHandoffs = 200000;
    const bool smoke = bench::parse_args(argc, argv,
                                         "usage: bench_osal [pairs] [handoffs] | --smoke\n"
                                         "  pairs: mutex lock/unlock pairs per round (default 20000000)\n"
                                         "  handoffs: semaphore gives and event round trips per round (default 200000)\n",
                                         {&nPairs, &nHandoffs});
    const int rounds = smoke ? 1 : kRounds;
    if (smoke) {
        nPairs = 1000;
        nHandoffs = 200;
    }
    const bench::IdleThread idle;  // both sides lock as in a threaded process
    const Figure mutexPair = measure(rounds, nPairs, pairs<OsalMutex>, pairs<std::mutex>);
    const Figure mutexContended =
        measure(rounds, nPairs / 10, contended<OsalMutex>, contended<std::mutex>);
    const Figure sem = measure(rounds, nHandoffs, sem_osal, sem_std);
    const Figure event = measure(rounds, nHandoffs / 4, events_osal, events_std);
    if (!mutexPair.agree || !mutexContended.agree || !sem.agree || !event.agree) {
        fprintf(stderr, "bench_osal: osal and std counted differently\n");
        return 1;
    }
    print("mutex pair, uncontended", mutexPair, nPairs);
    print("mutex pair, 4 threads", mutexContended, nPairs / 10 * kContenders);
    print("semaphore give/take", sem, nHandoffs);
    print("event post round trip", event, nHandoffs / 4);
    if (smoke) {
        printf("smoke: osal and std counted the same\n");
        return 0;
    }
    bench::print_ratio("osal mutex pair (uncontended) / std::mutex", mutexPair.project, mutexPair.reference, 1.1);
    return 0;
}
