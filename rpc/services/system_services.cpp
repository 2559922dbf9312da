// system_services.cpp: the service procedures of programs 202 (audio firmware), 300 (video
// firmware) and 98 (continuous memory for either firmware), the audio filter registry and the
// flags and last answers they keep.
#include "system_services.h"

#include "board.h"
#include "filter_instance_map.h"
#include "flow_manager.h"
#include "pli.h"
#include "rpc_services.h"
#include "video_filter.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---- Audio filter registry ----------------------------------------------------------------

ulDArray<FilterMap> g_AudioFilterMap(3);

namespace {

// The registry's lock, and how many services are inside a filter (Remove waits for 0).
std::mutex g_audioMapLock;
std::condition_variable g_audioMapIdle;
// One count serves the whole registry, so a call inside one filter also delays the removal of
// every other. A filter must not call FilterMap_Remove from within such a call: the count could
// not reach 0 while it waits.
int g_audioCallsInside = 0;

int findAudioEntry(int32_t id)
{
    for (int i = 0; i < g_AudioFilterMap.GetCount(); ++i)
        if (g_AudioFilterMap[i].id == id)
            return i;
    return -1;
}

// Runs call (filter) on the filter registered under id, outside the lock but marked as inside
// so that it cannot be removed meanwhile; E_FAIL when there is none.
template <typename Call>
HRESULT callAudioFilter(int32_t id, Call call)
{
    IAudioSystemFilter* filter = nullptr;
    {
        // The lookup and the increment share one hold of the lock. If it were released between
        // them, FilterMap_Remove could see a count of 0 and let the filter go just before it is
        // called.
        std::lock_guard<std::mutex> guard(g_audioMapLock);
        const int index = findAudioEntry(id);
        if (index < 0)
            return E_FAIL;
        filter = g_AudioFilterMap[index].filter;
        ++g_audioCallsInside;
    }
    // Without the lock here, several services can be inside filters at once, and a filter may
    // itself use FilterMap_Lookup or FilterMap_Add without deadlock.
    const HRESULT answer = call(filter);
    {
        std::lock_guard<std::mutex> guard(g_audioMapLock);
        if (--g_audioCallsInside == 0)
            g_audioMapIdle.notify_all();
    }
    return answer;
}

// Each flag starts at 0 and is set to 1 by a firmware request, procedure 51 of program 202 or 11
// of program 300. Nothing here sets it back.
std::atomic<uint8_t> g_audioFlag{0};
std::atomic<uint8_t> g_videoFlag{0};

// Last answers of procedures 2, 5 and 8 of program 300.
std::atomic<HRESULT> g_lastAnswer2{E_FAIL};
std::atomic<HRESULT> g_lastAnswer5{E_FAIL};
std::atomic<HRESULT> g_lastAnswer8{E_FAIL};

}  // namespace

bool FilterMap_Equal(const FilterMap& a, const FilterMap& b) { return a.filter == b.filter && a.id == b.id; }

// Keeps two rules the other functions rely on: an entry's filter is not null, since
// callAudioFilter calls it untested, and an id occurs once, since findAudioEntry stops at the
// first match.
bool FilterMap_Add(IAudioSystemFilter* filter, int32_t id)
{
    std::lock_guard<std::mutex> guard(g_audioMapLock);
    if (!filter) {
        printf("FilterMap_Add: no filter for id %d\n", id);
        return false;
    }
    if (findAudioEntry(id) >= 0) {
        printf("FilterMap_Add: id %d is already registered\n", id);
        return false;
    }
    if (!g_AudioFilterMap.Append(FilterMap{filter, id})) {
        printf("FilterMap_Add: no memory for id %d\n", id);
        return false;
    }
    return true;
}

bool FilterMap_Remove(int32_t id)
{
    std::unique_lock<std::mutex> guard(g_audioMapLock);
    // The wait gives up the lock while it sleeps, which lets the running calls take it to count
    // themselves out. The entry is looked up only afterwards, because the registry may have
    // changed in the meantime.
    g_audioMapIdle.wait(guard, [] { return g_audioCallsInside == 0; });
    const int index = findAudioEntry(id);
    if (index < 0)
        return false;
    // A copy, so that Remove is not handed a reference into the array it is changing.
    const FilterMap entry = g_AudioFilterMap[index];
    return g_AudioFilterMap.Remove(entry);
}

// The pointer is returned without being counted as inside, so it does not hold off
// FilterMap_Remove. The caller must make sure by other means that the filter stays registered
// while it is used.
IAudioSystemFilter* FilterMap_Lookup(int32_t id)
{
    std::lock_guard<std::mutex> guard(g_audioMapLock);
    const int index = findAudioEntry(id);
    return index < 0 ? nullptr : g_AudioFilterMap[index].filter;
}

uint8_t getAudioSystemP51Flag() { return g_audioFlag.load(); }
uint8_t getVideoSystemP11Flag() { return g_videoFlag.load(); }

// ---- Program 202: the audio firmware --------------------------------------------------------

HRESULT* AUDIO_RPC_ToSystem_P1_0_svc(AUDIO_SYS_ARG_1* argp, RPC_STRUCT*, HRESULT* result)
{
    // The filter receives two words, 8 bytes in all: the event code 2, then the value. The id
    // serves only to find the filter.
    const int32_t record[2] = {2, argp->value};
    *result = callAudioFilter(argp->id, [&](IAudioSystemFilter* f) { return f->OnEvent(record, sizeof record); });
    return result;
}

HRESULT* AUDIO_RPC_ToSystem_P2_0_svc(AUDIO_ARG_8* argp, RPC_STRUCT*, HRESULT* result)
{
    *result = callAudioFilter(argp->f0, [&](IAudioSystemFilter* f) { return f->Notify2(argp->f4); });
    return result;
}

HRESULT* AUDIO_RPC_ToSystem_P3_0_svc(AUDIO_ARG_204* argp, RPC_STRUCT*, HRESULT* result)
{
    *result = callAudioFilter(argp->f0, [&](IAudioSystemFilter* f) { return f->Notify1(argp->f4, argp->f8); });
    return result;
}

// Procedures without an effect answer S_OK to a caller that waits.
#define AUDIO_NO_EFFECT(proc, type)                                                    \
    HRESULT* AUDIO_RPC_ToSystem_##proc##_0_svc(type*, RPC_STRUCT*, HRESULT* result) \
    {                                                                                  \
        *result = S_OK;                                                                \
        return result;                                                                 \
    }
// The first line defines AUDIO_RPC_ToSystem_P11_0_svc. Each body has to store S_OK, because the
// dispatcher's result word starts as E_FAIL and would be sent as it stands.
AUDIO_NO_EFFECT(P11, int32_t)
AUDIO_NO_EFFECT(P12, int32_t)
AUDIO_NO_EFFECT(P13, int32_t)
AUDIO_NO_EFFECT(P21, AUDIO_SYS_ARG_21)
AUDIO_NO_EFFECT(P22, AUDIO_SYS_ARG_21)
AUDIO_NO_EFFECT(P31, int32_t)
AUDIO_NO_EFFECT(P32, AUDIO_SYS_ARG_32)
AUDIO_NO_EFFECT(P33, AUDIO_SYS_ARG_33)
AUDIO_NO_EFFECT(P34, int32_t)
#undef AUDIO_NO_EFFECT

HRESULT* AUDIO_RPC_ToSystem_P40_0_svc(int32_t* argp, RPC_STRUCT*, HRESULT* result)
{
    boardAudioHook40(*argp != 0);
    *result = S_OK;
    return result;
}

HRESULT* AUDIO_RPC_ToSystem_P41_0_svc(int32_t* argp, RPC_STRUCT*, HRESULT* result)
{
    boardAudioHook41(*argp != 0);
    *result = S_OK;
    return result;
}

namespace {

// On Linux, getpriority and setpriority with PRIO_PROCESS act on a single thread when given its
// kernel id, so the other threads of the process keep their nice values.
pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Runs hook one nice step more urgent than the thread was, then puts the nice value back.
template <typename Hook>
void runNicer(const char* name, int line, Hook hook)
{
    const pid_t tid = threadId();
    errno = 0;
    const int prio = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    printf("%s(%d) prio_process = %d\n", name, line, prio);
    // A lower nice value is more urgent, so 0 becomes -1. Going down normally needs a privilege;
    // when it is refused the hook still runs, and there is nothing to put back.
    const bool changed = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), prio - 1) == 0;
    hook();
    if (changed)
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), prio);
}

}  // namespace

HRESULT* AUDIO_RPC_ToSystem_HDMI_Mute_0_svc(int32_t* argp, RPC_STRUCT* header, HRESULT* result)
{
    // Loaded once into a local, so the pointer tested is the one called even if the board's hook
    // is replaced in between.
    BoardHdmiMuteHook hook = g_boardOps.hdmiMute.load();
    if (!hook) {
        *result = S_OK;
        return result;
    }
    // The hook writes the answer itself through result. If it writes nothing, the dispatcher's
    // initial E_FAIL is what the caller gets. The number 287 is only printed.
    runNicer("AUDIO_RPC_ToSystem_HDMI_Mute_0_svc", 287, [&] { hook(argp, header, result); });
    return result;
}

HRESULT* AUDIO_RPC_ToSystem_HDMI_Setting_0_svc(HDMI_AUDIO_SETTING* argp, RPC_STRUCT* header, HRESULT* result)
{
    BoardHdmiSettingHook hook = g_boardOps.hdmiSetting.load();
    if (!hook) {
        *result = S_OK;
        return result;
    }
    runNicer("AUDIO_RPC_ToSystem_HDMI_Setting_0_svc", 304, [&] { hook(argp, header, result); });
    return result;
}

HRESULT* AUDIO_RPC_ToSystem_P51_0_svc(int32_t*, RPC_STRUCT*, HRESULT* result)
{
    g_audioFlag.store(1);
    *result = S_OK;
    return result;
}

HRESULT* AUDIO_RPC_ToSystem_P52_0_svc(AUDIO_SYS_ARG_52* argp, RPC_STRUCT*, HRESULT* result)
{
    AUDIO_SYS_ARG_52 record = *argp;
    // Only the copy is changed: the filter sees 3 in this field, while the lookup below still uses
    // the id the firmware sent in argp.
    record.id = 3;
    static_assert(sizeof record == 72, "the event record is 72 bytes");
    *result = callAudioFilter(argp->id, [&](IAudioSystemFilter* f) { return f->OnEvent(&record, sizeof record); });
    return result;
}

// ---- Program 300: the video firmware --------------------------------------------------------

namespace {

// Posts the event to the flow manager of the video filter registered under id (end of stream
// through the filter's PostEOSEvent). The map's lock is held meanwhile, so neither the filter
// nor its manager can go away. A filter that is no video filter, or whose manager is none or
// no CFlowManager, is not called through: E_FAIL. No filter: E_FAIL, not the last answer,
// so that an undelivered event is never reported as delivered.
HRESULT postVideoEvent(int32_t id, std::atomic<HRESULT>& last, int32_t code, int32_t nLongs, int32_t* data)
{
    HRESULT answer = E_FAIL;
    const bool found = g_FilterInstanceMap.CallFilter(id, [&](CBaseFilter* filter) {
        // Code 18 takes its own path, on which nLongs and data are not used; procedure 2 therefore
        // passes 0 and null.
        if (code == 18) {
            CVideoFilter* video = dynamic_cast<CVideoFilter*>(filter);
            answer = video ? video->PostEOSEvent() : E_FAIL;
            return;
        }
        // dynamic_cast of a null pointer gives null, so the single test below covers both a
        // missing manager and one of another type.
        CFlowManager* manager = dynamic_cast<CFlowManager*>(filter->m_pFlowManager.load());
        answer = manager ? manager->PostEvent(code, nLongs, data) : E_FAIL;
    });
    if (!found)
        return E_FAIL;
    last.store(answer);
    return answer;
}

}  // namespace

#define VIDEO_NO_EFFECT(proc, type)                                                    \
    HRESULT* VIDEO_RPC_ToSystem_##proc##_0_svc(type*, RPC_STRUCT*, HRESULT* result) \
    {                                                                                  \
        *result = S_OK;                                                                \
        return result;                                                                 \
    }
VIDEO_NO_EFFECT(P1, int32_t)
VIDEO_NO_EFFECT(P3, int32_t)
VIDEO_NO_EFFECT(P4, int32_t)
VIDEO_NO_EFFECT(P6, int32_t)
VIDEO_NO_EFFECT(P7, int32_t)
VIDEO_NO_EFFECT(P10, VIDEO_SYS_ARG_10)
#undef VIDEO_NO_EFFECT

HRESULT* VIDEO_RPC_ToSystem_P2_0_svc(VIDEO_SYS_ARG_2* argp, RPC_STRUCT*, HRESULT* result)
{
    *result = postVideoEvent(argp->id, g_lastAnswer2, 18, 0, nullptr);
    return result;
}

HRESULT* VIDEO_RPC_ToSystem_P5_0_svc(VIDEO_SYS_ARG_5* argp, RPC_STRUCT*, HRESULT* result)
{
    // The filter id is both the lookup key and the first of the six data words. The count passed
    // below must match this array, which lives only until the procedure returns.
    int32_t data[6] = {argp->id, argp->f4, argp->f8, argp->f12, argp->f16, argp->f20};
    *result = postVideoEvent(argp->id, g_lastAnswer5, 30, 6, data);
    return result;
}

HRESULT* VIDEO_RPC_ToSystem_P8_0_svc(VIDEO_SYS_ARG_8* argp, RPC_STRUCT*, HRESULT* result)
{
    // Unlike procedure 5, the id is not part of the event data here: one word is posted, the
    // value.
    int32_t value = argp->value;
    *result = postVideoEvent(argp->id, g_lastAnswer8, 32, 1, &value);
    return result;
}

HRESULT* VIDEO_RPC_ToSystem_P9_0_svc(int32_t* argp, RPC_STRUCT*, HRESULT* result)
{
    // Only exactly 1 counts as true; a 2 gives false, whereas procedures 40 and 41 of program 202
    // take any nonzero value as true.
    boardVideoHook9(*argp == 1);
    *result = S_OK;
    return result;
}

HRESULT* VIDEO_RPC_ToSystem_P11_0_svc(int32_t*, RPC_STRUCT*, HRESULT* result)
{
    g_videoFlag.store(1);
    *result = S_OK;
    return result;
}

// ---- Program 98: continuous memory for the firmware ----------------------------------------

namespace {

constexpr uint32_t kFirmwareCachedSegment = 0x80000000u;
// The continuous memory there is; a larger request cannot be met and is not tried.
constexpr int32_t kRemoteMallocLimit = 64 << 20;

// The cached pointer is what the allocator needs back on release, the owner decides who may free
// the block, and the size is kept for the usage totals.
struct RemoteBlock {
    void* cached;
    bool audio;
    uint32_t size;
};

// Guards g_blocks only. It is not held across the allocator calls, so a slow allocation does not
// hold up the other firmware's requests at the map.
std::mutex g_blockLock;
std::map<uint32_t, RemoteBlock> g_blocks;  // by the address the firmware was given
std::atomic<bool> g_changeScheduling{true};

// Bit 0 of the context tells the firmwares apart. It has to be read before the services clear the
// low two bits.
bool isAudioCaller(const RPC_STRUCT* header) { return (header->context & 1u) != 0; }

// Takes the thread out of the real-time class for the allocation, and back into the policy
// and parameters it had.
class TimeSharing {
public:
    TimeSharing() : m_saved(false)
    {
        if (!g_changeScheduling.load())
            return;
        m_saved = pthread_getschedparam(pthread_self(), &m_policy, &m_param) == 0;
        sched_param normal{};
        // SCHED_OTHER accepts no static priority other than 0.
        normal.sched_priority = 0;
        const int error = pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        if (error != 0)
            report(error);
    }
    ~TimeSharing()
    {
        // Depends on what the constructor saved, not on the current switch, so a thread that was
        // changed is restored even if remoteMallocSetSchedulingChange(false) ran meanwhile.
        if (!m_saved)
            return;
        const int error = pthread_setschedparam(pthread_self(), m_policy, &m_param);
        if (error != 0)
            report(error);
    }

private:
    static void report(int error)
    {
        printf("ERROR IN SETTING THE SCHEDULER IN STDOUT THREAD ******************************\n");
        // The pthread functions return their error number instead of setting errno, which perror
        // reads. It is stored after the printf because that call may change errno.
        errno = error;
        perror("errno");
    }
    bool m_saved;
    int m_policy = SCHED_OTHER;
    sched_param m_param{};
};

}  // namespace

void remoteMallocSetSchedulingChange(bool change) { g_changeScheduling.store(change); }

// Totals what is in g_blocks at this moment. The bytes are the sizes requested, without any
// rounding by the allocator.
RemoteMemoryUsage remoteMemoryUsage()
{
    std::lock_guard<std::mutex> guard(g_blockLock);
    RemoteMemoryUsage usage{};
    for (const auto& [address, block] : g_blocks) {
        (void)address;
        if (block.audio) {
            ++usage.audioBlocks;
            usage.audioBytes += block.size;
        } else {
            ++usage.videoBlocks;
            usage.videoBytes += block.size;
        }
    }
    return usage;
}

int32_t* RPC_RemoteMalloc_0_svc(int32_t* argp, RPC_STRUCT* header, int32_t* result)
{
    const bool audio = isAudioCaller(header);
    // The dispatcher builds the reply from this same header once the service returns, so clearing
    // the bits changes the context sent back: 0x1001 goes out as 0x1000.
    if (audio)
        header->context &= ~3u;
    *result = 0;
    const int32_t size = *argp;
    // Accepts 1 to 67108864 bytes. The size is later combined with an owner flag in one word, so a
    // negative value, whose high bits are all set, must not get that far.
    if (size <= 0 || size > kRemoteMallocLimit) {
        printf("Error in remote malloc: refused size %d from the %s firmware\n", size, audio ? "audio" : "video");
        return result;
    }
    void* cached = nullptr;
    {
        // The inner block ends this object's life right after the allocation, so the thread has
        // its former policy back before it touches the map or reports a failure.
        TimeSharing normal;
        cached = pli_allocContinuousMemoryMesg(audio ? "by audio" : "by video",
                                               static_cast<size_t>(size) | (audio ? PLI_OWNER_AUDIO : PLI_OWNER_VIDEO),
                                               nullptr, nullptr);
    }
    if (!cached) {
        printf("Error in remote malloc: can't allocate memory...\n");
        return result;
    }
    // The firmware gets the block's offset from the base address, moved into its own segment: a
    // block 0x100000 bytes above the base becomes 0x80100000. As an int32_t that is negative, so a
    // caller must test for 0, not for the sign, to detect failure.
    const uint32_t address = static_cast<uint32_t>(static_cast<BYTE*>(cached) - pli_getBaseAddress()) +
                             kFirmwareCachedSegment;
    {
        std::lock_guard<std::mutex> guard(g_blockLock);
        // Recorded before the address is returned, so that a free request arriving right after the
        // reply finds the block.
        g_blocks[address] = RemoteBlock{cached, audio, static_cast<uint32_t>(size)};
    }
    *result = static_cast<int32_t>(address);
    return result;
}

int32_t* RPC_RemoteFree_0_svc(int32_t* argp, RPC_STRUCT* header, int32_t* result)
{
    const bool audio = isAudioCaller(header);
    if (audio)
        header->context &= ~3u;
    *result = 0;
    // Undoes the signed transport of the address, so that it equals the map key stored by
    // RPC_RemoteMalloc_0_svc.
    const uint32_t address = static_cast<uint32_t>(*argp);
    void* cached = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_blockLock);
        auto it = g_blocks.find(address);
        // Each firmware can release only its own blocks, and a second free of the same address is
        // refused because the first erased the entry.
        if (it == g_blocks.end() || it->second.audio != audio) {
            printf("Error in remote free: 0x%08x is no block the %s firmware holds\n", address,
                   audio ? "audio" : "video");
            // The answer is 0 here as well as after a successful free; only the printed message
            // tells them apart.
            return result;
        }
        cached = it->second.cached;
        // Erased before the memory is released. In the opposite order the allocator could give the
        // same address to another thread, whose new entry would then be the one erased.
        g_blocks.erase(it);
    }
    pli_freeContinuousMemory(audio ? "by audio" : "by video", cached);
    return result;
}
