// transport.cpp: the RPC devices and the client side of the transport: writing requests,
// the per-thread reply state, waiting for a reply and handing replies to waiting threads.
//
// A waiting thread blocks SIGUSR1 before its request leaves, so that a reply that comes back
// before it sleeps stays pending; it then sleeps with SIGUSR1 unblocked until the server
// thread that delivered its reply signals exactly that thread. The context word of the
// request is a token for the reply buffer, never a pointer.
#include "rpc_private.h"
#include "rpc_proxy.h"

#include "devio.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Handles in kRpcDevices order: four written, four read.
std::atomic<int> g_devices[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::mutex g_openLock;
bool g_writeOpen = false;
bool g_readOpen = false;
bool g_stateReady = false;  // key made and SIGUSR1 handler installed (once per process)
pthread_key_t g_stateKey;

enum ReplyStatus { kIdle, kPending, kDelivered, kRefused };

// The reply state of one calling thread. The routing fields are guarded by Waiters::lock;
// the masks and `armed` belong to the thread itself.
struct RPC_TASK_STATE {
    sigset_t blockSet;
    sigset_t savedMask;
    sigset_t sleepMask;
    bool armed = false;  // a call was written and its reply not yet awaited
    uint32_t taskID = 0;
    bool waiting = false;
    void* buffer = nullptr;
    uint32_t size = 0;
    uint32_t token = 0;
    uint32_t delivered = 0;  // result bytes of the last reply copied into the buffer
    std::atomic<int> status{kIdle};
};

// Every thread's reply state by task id. Never destroyed: threads may end after exit starts.
struct Waiters {
    std::mutex lock;
    std::unordered_map<uint32_t, RPC_TASK_STATE*> byTask;
};

Waiters& waiters()
{
    static Waiters* w = new Waiters;
    return *w;
}

thread_local RPC_TASK_STATE* t_state = nullptr;
std::atomic<uint32_t> g_nextToken{0};
std::atomic<int32_t> g_replyTimeout{10000};

void freeTaskState(void* p)
{
    RPC_TASK_STATE* state = static_cast<RPC_TASK_STATE*>(p);
    {
        Waiters& w = waiters();
        std::lock_guard<std::mutex> guard(w.lock);
        auto it = w.byTask.find(state->taskID);
        if (it != w.byTask.end() && it->second == state)
            w.byTask.erase(it);
    }
    t_state = nullptr;
    delete state;
}

// The calling thread's reply state, made on first use; null before rpcstubapi::openRPC.
RPC_TASK_STATE* taskState()
{
    if (t_state)
        return t_state;
    {
        std::lock_guard<std::mutex> guard(g_openLock);
        if (!g_stateReady)
            return nullptr;
    }
    RPC_TASK_STATE* state = new (std::nothrow) RPC_TASK_STATE;
    if (!state)
        return nullptr;
    state->taskID = getTaskID();
    pthread_setspecific(g_stateKey, state);
    {
        Waiters& w = waiters();
        std::lock_guard<std::mutex> guard(w.lock);
        w.byTask[state->taskID] = state;
    }
    t_state = state;
    return state;
}

// First step of waiting: block SIGUSR1 (saving the caller's mask) before the request leaves.
void prepareReply(RPC_TASK_STATE* state)
{
    sigemptyset(&state->blockSet);
    sigaddset(&state->blockSet, SIGUSR1);
    // A call written and never awaited keeps the mask saved before it.
    pthread_sigmask(SIG_BLOCK, &state->blockSet, state->armed ? nullptr : &state->savedMask);
    {
        std::lock_guard<std::mutex> guard(waiters().lock);
        state->waiting = true;
        state->delivered = 0;
        state->status.store(kPending);
    }
    state->armed = true;
}

// Ends the call's waiting: no reply is taken for it any more, and the caller's mask is back.
int finishReply(RPC_TASK_STATE* state)
{
    int status;
    {
        std::lock_guard<std::mutex> guard(waiters().lock);
        status = state->status.load();
        state->waiting = false;
        state->buffer = nullptr;
        state->size = 0;
        state->token = 0;
        state->status.store(kIdle);
    }
    state->armed = false;
    pthread_sigmask(SIG_SETMASK, &state->savedMask, nullptr);
    return status;
}

timespec monotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int64_t nanosecondsUntil(const timespec& deadline)
{
    timespec now = monotonicNow();
    return (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
}

void openDevices(int first, int flags, const char* prefix)
{
    for (int i = first; i < first + 4; ++i) {
        int fd = devio_open(kRpcDevices[i], flags | O_CLOEXEC);
        if (fd < 0) {
            printf("ERROR; return code from open() is %d\n", fd);
            fflush(stdout);
            perror(prefix);
            exit(-1);
        }
        g_devices[i].store(fd);
    }
}

void closeDevices(int first)
{
    for (int i = first; i < first + 4; ++i) {
        int fd = g_devices[i].exchange(-1);
        if (fd >= 0)
            devio_close(fd);
    }
}

}  // namespace

namespace rpcapi {

int openRPC()
{
    std::lock_guard<std::mutex> guard(g_openLock);
    if (g_readOpen)
        return 0;
    openDevices(4, O_RDONLY, "rpcapi::openRPC");
    g_readOpen = true;
    return 0;
}

void closeRPC()
{
    std::lock_guard<std::mutex> guard(g_openLock);
    closeDevices(4);
    g_readOpen = false;
}

}  // namespace rpcapi

namespace rpcstubapi {

int openRPC()
{
    std::lock_guard<std::mutex> guard(g_openLock);
    if (g_writeOpen)
        return 0;
    openDevices(0, O_WRONLY, "rpcstubapi::openRPC");
    if (!g_stateReady) {
        int rc = pthread_key_create(&g_stateKey, freeTaskState);
        if (rc != 0) {
            printf("ERROR; return code from pthread_key_create() is %d\n", rc);
            closeDevices(0);
            exit(-1);
        }
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = sig_none;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        g_stateReady = true;
    }
    g_writeOpen = true;
    return 0;
}

void closeRPC()
{
    std::lock_guard<std::mutex> guard(g_openLock);
    closeDevices(0);
    g_writeOpen = false;
}

}  // namespace rpcstubapi

ssize_t writeRPC(uint32_t options, const void* buffer, size_t length)
{
    int fd = g_devices[rpcWriteDevice(options)].load();
    RPC_TASK_STATE* state = nullptr;
    if (options & RPC_WAIT_REPLY) {
        state = taskState();
        if (!state) {
            printf("[RPC] no reply state for task %u: request not sent\n", getTaskID());
            errno = ENOMEM;
            return -1;
        }
        prepareReply(state);
    }
    ssize_t count = devio_write(fd, buffer, length);
    if (state && count != static_cast<ssize_t>(length)) {
        int error = errno;
        finishReply(state);
        errno = error;
    }
    return count;
}

ssize_t readRPC(uint32_t options, void* buffer, size_t length)
{
    int fd = g_devices[rpcReadDevice(options)].load();
    if (options & RPC_SECOND_RING) {
        int nonBlocking = (options & RPC_WAIT_REPLY) ? 0 : 1;
        devio_ioctl(fd, FIONBIO, &nonBlocking);
    }
    return devio_read(fd, buffer, length);
}

int rpcMessageLeft(uint32_t options, int* left)
{
    return devio_ioctl(g_devices[rpcReadDevice(options)].load(), RPC_REQ_MESSAGE_LEFT, left) == 0 ? 0 : -1;
}

uint32_t rpcReplyContext(void* buffer, uint32_t size)
{
    RPC_TASK_STATE* state = taskState();
    if (!state)
        return 0;
    uint32_t token;
    do
        token = g_nextToken.fetch_add(1) + 1;
    while (token == 0);
    std::lock_guard<std::mutex> guard(waiters().lock);
    state->buffer = buffer;
    state->size = buffer ? size : 0;
    state->token = token;
    return token;
}

int sendRPC(RPC_STRUCT* header, uint32_t procedure, uint32_t options, xdrproc_t argRoutine, void* arg,
            uint32_t argSize)
{
    header->procedureID = procedure;
    size_t total = static_cast<size_t>(argSize) + RPC_HEADER_SIZE;
    char* message = static_cast<char*>(calloc(1, total));
    if (!message) {
        printf("[RPC] no memory for a %zu-byte request\n", total);
        return 1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, message + RPC_HEADER_SIZE, argSize, XDR_ENCODE);
    if (!argRoutine(&xdrs, arg)) {
        printf("XDR error \n");
        exit(1);
    }
    header->parameterSize = XDR_GETPOS(&xdrs);
    xdrmem_create(&xdrs, message, RPC_HEADER_SIZE, XDR_ENCODE);
    if (!xdr_RPC_STRUCT(&xdrs, header)) {
        printf(" XDR_RPC_STRUCT error \n");
        exit(1);
    }
    int expected = static_cast<int>(RPC_HEADER_SIZE + header->parameterSize);
    ssize_t count = writeRPC(options, message, static_cast<size_t>(expected));
    free(message);
    if (count == expected)
        return 0;
    printf("cnt: %d, size_ToShm: %d\n", static_cast<int>(count), expected);
    return 1;
}

int waitReply()
{
    RPC_TASK_STATE* state = t_state;
    if (!state || !state->armed) {
        printf("**********Error in waitReply**********\n");
        return 0;
    }
    state->sleepMask = state->savedMask;
    sigdelset(&state->sleepMask, SIGUSR1);
    int32_t timeout = g_replyTimeout.load();
    timespec deadline = monotonicNow();
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    while (state->status.load() == kPending) {
        if (timeout < 0) {
            sigsuspend(&state->sleepMask);
            continue;
        }
        int64_t left = nanosecondsUntil(deadline);
        if (left <= 0)
            break;
        timespec wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        ppoll(nullptr, 0, &wait, &state->sleepMask);  // sigsuspend with a deadline
    }
    int status = finishReply(state);
    if (status == kPending)
        printf("[RPC] task %u: no reply within %d ms\n", state->taskID, static_cast<int>(timeout));
    return status == kDelivered ? 1 : 0;
}

uint32_t rpcReplyLength()
{
    RPC_TASK_STATE* state = t_state;
    if (!state)
        return 0;
    std::lock_guard<std::mutex> guard(waiters().lock);
    return state->delivered;
}

void rpcSetReplyTimeout(int32_t milliseconds)
{
    g_replyTimeout.store(milliseconds);
}

void signalReply(uint32_t taskID)
{
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(taskID), SIGUSR1);
}

void sig_none(int)
{
    if (!t_state) {
        int error = errno;
        static const char message[] = "**********Error in sig_none**********\n";
        ssize_t ignored = write(STDOUT_FILENO, message, sizeof message - 1);
        (void)ignored;
        errno = error;
    }
}

void deliverReply(uint32_t taskID, uint32_t context, const char* result, uint32_t length)
{
    Waiters& w = waiters();
    std::lock_guard<std::mutex> guard(w.lock);
    auto it = w.byTask.find(taskID);
    RPC_TASK_STATE* state = it == w.byTask.end() ? nullptr : it->second;
    if (!state || !state->waiting) {
        printf("[RPC] reply for task %u refused: no call of that task is waiting\n", taskID);
        return;
    }
    if (context != state->token) {
        printf("[RPC] reply for task %u refused: context 0x%x is not its call's\n", taskID, context);
        return;
    }
    if (length > state->size) {
        printf("[RPC] reply for task %u refused: %u result bytes for a %u-byte buffer\n", taskID, length,
               state->size);
        state->status.store(kRefused);
    } else {
        if (length > 0)
            memcpy(state->buffer, result, length);
        state->delivered = length;
        state->status.store(kDelivered);
    }
    state->waiting = false;
    // Still under the lock: the thread cannot have finished its call and gone.
    signalReply(taskID);
}
