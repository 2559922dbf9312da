// server.cpp: the server side of the RPC transport: the registration list, the six server
// threads, dispatch, argument reading, replies and the reply handler.
//
// Each processor has two read devices and two recursive locks. The processor's CPU lock
// guards its first read device, which answers at once when it holds no message; the ring
// lock guards the second device, on which one server thread at a time blocks waiting for a
// message. A message is read whole, in one read into the thread's own buffer, and its size
// is checked against its header before it is dispatched, so that a body never swallows the
// next message nor leaves bytes behind to be read as one. The lock is held from that read
// until the dispatch routine has taken the arguments; no thread holds the lock that
// first-device messages need while it is blocked on the second device. The threads that find
// another thread waiting there look at the first device every few milliseconds.
#include "rpc_private.h"
#include "rpc_proxy.h"

#include "pli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <time.h>

namespace {

struct RPC_THREAD_ARG {
    RPC_PROGRAM* list;
    osal_mutex_t* cpuLock;   // the first read device
    osal_mutex_t* ringLock;  // the second read device
    uint32_t ringOptions;    // RPC_AUDIO or 0
};

struct Locks {
    osal_mutex_t audioCpu, audioRing, videoCpu, videoRing;
    Locks()
    {
        for (osal_mutex_t* m : {&audioCpu, &audioRing, &videoCpu, &videoRing})
            osal_MutexCreate(m);
    }
};

Locks& locks()
{
    static Locks l;
    return l;
}

constexpr int kThreadsPerProcessor = 3;
constexpr int32_t kIdlePollMs = 2;      // a thread that is not the waiter looks at the first device this often
constexpr int32_t kMaxBackoffMs = 64;   // a device that fails or does not block is retried at most this rarely

std::atomic<int> g_running{0};
RPC_THREAD_ARG* g_audioArg = nullptr;
RPC_THREAD_ARG* g_videoArg = nullptr;
osal_thread_t g_threads[2 * kThreadsPerProcessor];

const char* readDeviceName(uint32_t ringOptions)
{
    return kRpcDevices[rpcReadDevice(ringOptions)];
}

// The message a server thread is dispatching: read whole, as the link delivers it, into the
// thread's own buffer. Dispatch routines take their arguments from it (getArgs, replyHandler),
// so no body is ever read from the device by its stated size.
struct CurrentMessage {
    const char* body = nullptr;
    uint32_t size = 0;
    bool valid = false;
};
thread_local CurrentMessage t_message;

// The largest message the link carries: the driver's ring. A read buffer one byte longer
// tells a message that fits from one that does not (one that does not is drained).
constexpr size_t kMaxLinkMessage = 256 * 1024;

// Reads and drops what is left of a message too long for the read buffer, by the count of its
// bytes not yet read that the device reports (RPC_REQ_MESSAGE_LEFT): a read never crosses into
// the next message, so reading exactly that many never takes the message behind it, whatever
// the lengths. A device that cannot tell leaves the rest, to be read and checked against its
// own first 24 bytes as any message is.
void drainMessage(uint32_t ringOptions, char* buffer, size_t size)
{
    int left = 0;
    if (rpcMessageLeft(ringOptions, &left) != 0) {
        printf("[RPC] %s cannot tell what is left of the message: %s\n", readDeviceName(ringOptions),
               strerror(errno));
        return;
    }
    while (left > 0) {
        ssize_t count = readRPC(ringOptions, buffer, std::min(size, static_cast<size_t>(left)));
        if (count <= 0)
            return;
        left -= static_cast<int>(count);
    }
}

int64_t millisecondsSince(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Per server thread: which devices are failing (reported once per run of failures) and how
// long to pause when the waiting read did not wait.
struct ReadHealth {
    bool failing[2] = {false, false};
    int32_t backoff = 0;

    // Answers true when the read failed (as opposed to finding no message).
    bool note(int which, ssize_t count, int error, uint32_t ringOptions)
    {
        bool failed = count < 0 && error != EAGAIN && error != EINTR;
        if (failed && !failing[which])
            printf("[RPC] read of %s failed: %s; retrying with back-off\n", readDeviceName(ringOptions),
                   strerror(error));
        failing[which] = failed;
        return failed;
    }

    void pause()
    {
        backoff = backoff == 0 ? 1 : std::min(backoff * 2, kMaxBackoffMs);
        osal_Sleep(static_cast<uint32_t>(backoff));
    }
};

// Serves one message read whole (count bytes in message). A read too short for a header, a
// message longer than the link carries, or one whose body is not the size its header states
// is refused with a message and dropped whole.
void serve(RPC_THREAD_ARG* arg, char* message, size_t capacity, ssize_t count, uint32_t ringOptions,
           osal_mutex_t* lock)
{
    if (count < static_cast<ssize_t>(RPC_HEADER_SIZE)) {
        printf("[RPC] %d-byte read on %s is not a message header; dropped\n", static_cast<int>(count),
               readDeviceName(ringOptions));
        osal_MutexUnlock(lock);
        return;
    }
    RPC_STRUCT decoded;
    XDR xdrs;
    xdrmem_create(&xdrs, message, RPC_HEADER_SIZE, XDR_DECODE);
    xdr_RPC_STRUCT(&xdrs, &decoded);
    if (static_cast<size_t>(count) == capacity) {
        printf("[RPC] message on %s is longer than %zu bytes (program %u, parameter size %u); dropped\n",
               readDeviceName(ringOptions), kMaxLinkMessage, decoded.programID, decoded.parameterSize);
        drainMessage(ringOptions, message, capacity);
        osal_MutexUnlock(lock);
        return;
    }
    uint32_t carried = static_cast<uint32_t>(count) - RPC_HEADER_SIZE;
    if (carried != decoded.parameterSize) {
        printf("[RPC] message on %s: parameter size %u refused, the message carries %u (program %u); dropped\n",
               readDeviceName(ringOptions), decoded.parameterSize, carried, decoded.programID);
        osal_MutexUnlock(lock);
        return;
    }
    t_message = CurrentMessage{message + RPC_HEADER_SIZE, carried, true};
    dispatchRPC(arg->list, message, ringOptions, lock);
    t_message = CurrentMessage{};
}

void RPC_thread(void* param)
{
    RPC_THREAD_ARG* arg = static_cast<RPC_THREAD_ARG*>(param);
    const size_t capacity = kMaxLinkMessage + 1;
    char* message = static_cast<char*>(malloc(capacity));
    if (!message) {
        printf("[RPC] no memory for a %zu-byte read buffer\n", capacity);
        exit(1);
    }
    pli_setTaskName((arg->ringOptions & RPC_AUDIO) ? "RPC_thread_A" : "RPC_thread_V");
    sched_param priority;
    memset(&priority, 0, sizeof priority);
    priority.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
        perror("error in sched_setscheduler");

    const uint32_t first = arg->ringOptions;
    const uint32_t second = arg->ringOptions | RPC_SECOND_RING | RPC_WAIT_REPLY;
    ReadHealth health;
    while (g_running.load()) {
        osal_MutexLock(arg->cpuLock);
        ssize_t count = readRPC(first, message, capacity);
        int error = errno;
        if (count > 0) {
            serve(arg, message, capacity, count, first, arg->cpuLock);
            continue;
        }
        osal_MutexUnlock(arg->cpuLock);
        bool failed = health.note(0, count, error, first);

        if (osal_MutexTryLock(arg->ringLock) != S_OK) {
            osal_Sleep(kIdlePollMs);  // another thread waits on the second device
            continue;
        }
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        count = readRPC(second, message, capacity);
        error = errno;
        if (count > 0) {
            health.backoff = 0;
            serve(arg, message, capacity, count, second, arg->ringLock);
            continue;
        }
        osal_MutexUnlock(arg->ringLock);
        failed = health.note(1, count, error, second) || failed;
        if (failed || millisecondsSince(start) < 1)
            health.pause();  // never spin at real-time priority
        else
            health.backoff = 0;
    }
    free(message);
}

void startThreads(RPC_THREAD_ARG* arg, osal_thread_t* threads)
{
    for (int i = 0; i < kThreadsPerProcessor; ++i)
        osal_ThreadBegin(RPC_thread, arg, 0, 0, &threads[i]);
}

}  // namespace

bool rpcMessageBody(const char** body, uint32_t* size)
{
    if (!t_message.valid)
        return false;
    *body = t_message.body;
    *size = t_message.size;
    return true;
}

RPC_PROGRAM* registerProgram(RPC_PROGRAM* head, uint32_t programID, uint32_t versionID, RPC_DISPATCH dispatch)
{
    if (!head) {
        RPC_PROGRAM* node = static_cast<RPC_PROGRAM*>(malloc(sizeof(RPC_PROGRAM)));
        if (!node) {
            printf("[RPC] no memory to register program %u\n", programID);
            return nullptr;
        }
        *node = RPC_PROGRAM{programID, versionID, dispatch, nullptr};
        return node;
    }
    if (head->programID == programID && head->versionID == versionID) {
        printf("(register error! program and version has been registered \n");
        return head;
    }
    head->next = registerProgram(head->next, programID, versionID, dispatch);
    return head;
}

RPC_PROGRAM* registerReplyHandler(RPC_PROGRAM* head)
{
    return registerProgram(head, REPLYID, REPLYID, replyHandler);
}

void freeProgramList(RPC_PROGRAM* head)
{
    while (head) {
        RPC_PROGRAM* next = head->next;
        free(head);
        head = next;
    }
}

int initRPCProxy(RPC_PROGRAM* list)
{
    if (g_running.load()) {
        // The list was handed over: released, unless it is the one the threads serve.
        printf("[RPC] initRPCProxy: the proxy is already running; the list given is not served\n");
        if (list && (!g_audioArg || list != g_audioArg->list))
            freeProgramList(list);
        return 0;
    }
    g_audioArg = new (std::nothrow) RPC_THREAD_ARG;
    g_videoArg = new (std::nothrow) RPC_THREAD_ARG;
    if (!g_audioArg || !g_videoArg)
        exit(1);
    if (rpcapi::openRPC() != 0 || rpcstubapi::openRPC() != 0)
        exit(1);
    g_running.store(1);
    Locks& l = locks();
    *g_audioArg = RPC_THREAD_ARG{list, &l.audioCpu, &l.audioRing, RPC_AUDIO};
    *g_videoArg = RPC_THREAD_ARG{list, &l.videoCpu, &l.videoRing, 0};
    startThreads(g_audioArg, &g_threads[0]);
    startThreads(g_videoArg, &g_threads[kThreadsPerProcessor]);
    return 1;
}

int deinitRPCProxy()
{
    g_running.store(0);
    for (osal_thread_t& thread : g_threads)
        if (thread.magic == OSAL_THREAD_MAGIC)
            osal_ThreadEnd(&thread, -1);
    if (g_audioArg && g_audioArg->list)
        freeProgramList(g_audioArg->list);
    delete g_audioArg;
    delete g_videoArg;
    g_audioArg = g_videoArg = nullptr;
    return 1;
}

void dispatchRPC(RPC_PROGRAM* list, const char* header, uint32_t ringOptions, osal_mutex_t* cpuLock)
{
    RPC_STRUCT decoded;
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(header), RPC_HEADER_SIZE, XDR_DECODE);
    xdr_RPC_STRUCT(&xdrs, &decoded);
    for (RPC_PROGRAM* node = list; node; node = node->next)
        if (node->programID == decoded.programID && node->versionID == decoded.versionID) {
            node->dispatch(&decoded, ringOptions, cpuLock);
            return;
        }
    osal_MutexUnlock(cpuLock);  // the message was read whole: nothing is left to drop
}

// The body of the message being dispatched when its size is the header's, else a message.
static bool messageBody(const RPC_STRUCT* header, const char** body, uint32_t* size)
{
    if (!rpcMessageBody(body, size)) {
        printf("[RPC] program %u procedure %u: no message is being dispatched\n", header->programID,
               header->procedureID);
        return false;
    }
    if (*size != header->parameterSize) {
        printf("[RPC] program %u procedure %u: parameter size %u, but the message carries %u bytes\n",
               header->programID, header->procedureID, header->parameterSize, *size);
        return false;
    }
    return true;
}

int getArgs(RPC_STRUCT* header, xdrproc_t argRoutine, void* arg, uint32_t)
{
    const char* body;
    uint32_t size;
    if (!messageBody(header, &body, &size))
        return 0;
    if (size > RPC_MAX_PARAMETER_SIZE) {
        printf("[RPC] program %u procedure %u: parameter size %u refused\n", header->programID,
               header->procedureID, size);
        return 0;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body), size, XDR_DECODE);
    return argRoutine(&xdrs, arg) ? 1 : 0;
}

void replyRPC(uint32_t taskID, uint32_t context, void* result, uint32_t resultSize, xdrproc_t resultRoutine,
              uint32_t ringOptions)
{
    RPC_STRUCT header = {REPLYID, REPLYID, 0, 0, 0, context};
    char* message = static_cast<char*>(calloc(1, static_cast<size_t>(resultSize) + RPC_HEADER_SIZE + 4));
    if (!message) {
        printf("[RPC] no memory for a reply to task %u\n", taskID);
        return;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, message + RPC_HEADER_SIZE, 4, XDR_ENCODE);
    xdr_u_long(&xdrs, &taskID);
    xdrmem_create(&xdrs, message + RPC_HEADER_SIZE + 4, resultSize, XDR_ENCODE);
    if (!resultRoutine(&xdrs, result)) {
        printf("[RPC] the result for task %u does not encode; no reply\n", taskID);
        free(message);
        return;
    }
    header.parameterSize = 4 + XDR_GETPOS(&xdrs);
    xdrmem_create(&xdrs, message, RPC_HEADER_SIZE, XDR_ENCODE);
    xdr_RPC_STRUCT(&xdrs, &header);
    // The device of the request's processor and pair member; a reply waits for nothing.
    writeRPC(ringOptions & ~RPC_WAIT_REPLY, message, RPC_HEADER_SIZE + header.parameterSize);
    free(message);
}

void replyHandler(RPC_STRUCT* header, uint32_t, osal_mutex_t* cpuLock)
{
    const char* body;
    uint32_t size;
    bool ok = messageBody(header, &body, &size);
    osal_MutexUnlock(cpuLock);  // the body is in this thread's own buffer
    if (!ok)
        return;
    if (size < 4 || size > RPC_MAX_PARAMETER_SIZE) {
        printf("[RPC] reply with parameter size %u refused\n", size);
        return;
    }
    uint32_t taskID = 0;
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body), 4, XDR_DECODE);
    xdr_u_long(&xdrs, &taskID);
    deliverReply(taskID, header->context, body + 4, size - 4);
}
