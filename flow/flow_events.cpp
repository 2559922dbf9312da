// flow_events.cpp: the flow manager's events (posted from any thread, read and released by the
// application), the "FlowManager" event thread that hands internal events to the handler, and
// the text command interpreter.
#include "flow_manager.h"

#include "pli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <strings.h>

namespace {

constexpr int kPrefixSize = 104;  // the text before a colon: at most 103 characters
constexpr int kWordSize = 256;    // a word of "speed": at most 255 characters

// The current command target, shared by every manager of the process.
std::mutex g_targetLock;
// A prefix stays in force for later commands: after "Dec:stop", a plain "play" also goes to Dec,
// until "Flow:" switches back.
char g_target[kPrefixSize] = "Flow";

}  // namespace

// ConsumeEvent may take the event outright; otherwise IsInternalEvent picks its queue. With the
// versions below, which both answer 0, the event goes to m_appQueue.
HRESULT CFlowManager::PostEvent(int32_t code, int32_t nLongs, int32_t* data)
{
    if (nLongs < 0 || (nLongs > 0 && !data))
        return E_BAD_ARGUMENT;
    if (ConsumeEvent(code, data, nLongs))
        return S_OK;
    CVariableSizeQueue<512, 32>& queue = IsInternalEvent(code) ? m_internalQueue : m_appQueue;
    return queue.EnQueue(code, data, nLongs, 0) ? S_OK : E_FAIL;
}

HRESULT CFlowManager::GetEvent(EVId* pId, int32_t* pCode, int32_t* pCount, int32_t** ppData, int32_t timeoutMs)
{
    DASSERT(pId);
    int32_t code, count;
    int32_t* data;
    // Head leaves the event in the queue; FreeEventParams removes it. The data pointer is
    // therefore to be read before the release.
    if (!m_appQueue.Head(&code, &data, &count, timeoutMs))
        return E_NO_EVENT;
    m_lastEventID = EVId(uint32_t(m_lastEventID) + 1u);  // wraps without signed overflow
    m_ticketValid = true;
    *pId = m_lastEventID;
    if (pCode)
        *pCode = code;
    if (pCount)
        *pCount = count;
    if (ppData)
        *ppData = data;
    return S_OK;
}

// Only the ticket of the last GetEvent releases; after ClearEvents that ticket names nothing.
HRESULT CFlowManager::FreeEventParams(EVId EventId)
{
    UL_ASSERT(EventId == m_lastEventID);
    // The exchange lets a ticket release once: a second call fails here instead of dequeuing an
    // event that was not yet read.
    if (!m_ticketValid.exchange(false))
        return E_BAD_ARGUMENT;
    return m_appQueue.DeQueue() ? S_OK : E_BAD_ARGUMENT;
}

HRESULT CFlowManager::ClearEvents()
{
    // The ticket goes first, so that a later FreeEventParams cannot remove an event posted after
    // the clearing.
    m_ticketValid = false;
    m_appQueue.Clear();
    return S_OK;
}

HRESULT CFlowManager::SetEventOption(int32_t)
{
    return S_OK;
}

// The code alone goes on to the application.
int CFlowManager::HandleInternalEvent(int32_t code, int32_t*, int32_t)
{
    return m_appQueue.EnQueue(code, nullptr, 0, 0) ? 1 : 0;
}

int CFlowManager::ConsumeEvent(int32_t, int32_t*, int32_t)
{
    return 0;
}

// A nonzero answer sends the event to m_internalQueue, which is emptied only while the event
// thread runs.
int CFlowManager::IsInternalEvent(int32_t)
{
    return 0;
}

// ---- the event thread ----

void CFlowManager::EventThread(void* arg)
{
    CFlowManager* self = static_cast<CFlowManager*>(arg);
    pli_setTaskName("FlowManager");
    // Lets StopEventThread recognise a call made from this thread.
    self->m_eventThreadId = uint64_t(pthread_self());
    while (self->m_bThreadRunning) {
        int32_t code, count;
        int32_t* data;
        // The 200 ms limit makes an idle thread look at m_bThreadRunning again, so a stop request
        // is noticed without an event arriving.
        if (self->m_internalQueue.Head(&code, &data, &count, 200)) {
            self->HandleInternalEvent(code, data, count);
            // Dequeued only after the handler returns, because data belongs to the entry at the
            // head.
            self->m_internalQueue.DeQueue();
        }
    }
    // The system may reuse a finished thread's id, and a stale value would make an unrelated
    // thread look like this one.
    self->m_eventThreadId = 0;
}

HRESULT CFlowManager::StartEventThread()
{
    if (m_bThreadRunning)
        return S_OK;
    // Set before the thread begins, since EventThread leaves its loop as soon as it finds the flag
    // false.
    m_bThreadRunning = true;
    if (osal_ThreadBegin(EventThread, this, 0, 0, &m_eventThread) != S_OK) {
        m_bThreadRunning = false;
        printf("CFlowManager::StartEventThread: the thread could not be started\n");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CFlowManager::StopEventThread()
{
    // Tested before the flag is touched, so a refused call leaves the loop running.
    if (m_eventThreadId.load() == uint64_t(pthread_self()) && m_bThreadRunning) {
        printf("CFlowManager::StopEventThread: refused on the event thread itself\n");
        return E_FAIL;
    }
    if (!m_bThreadRunning)
        return S_OK;
    m_bThreadRunning = false;
    osal_ThreadEnd(&m_eventThread, -1);
    return S_OK;
}

// ---- the command interpreter ----

namespace {

// Splits text into at most three blank-separated words; false when a word is longer than
// kWordSize - 1 characters.
bool split_words(const char* text, char words[3][kWordSize], int* count)
{
    *count = 0;
    const char* p = text;
    // Text after the third word is not looked at: "speed 512 a b" gives three words and ignores b.
    while (*count < 3) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
            ++p;
        size_t length = size_t(p - start);
        if (length >= size_t(kWordSize))
            return false;
        std::memcpy(words[*count], start, length);
        words[*count][length] = 0;
        ++*count;
    }
    return true;
}

// The decimal value at the start of word, as a 32-bit rate; false without digits or out of range.
bool read_rate(const char* word, int32_t* rate)
{
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end;
    long long value = std::strtoll(word, &end, 10);
    // "512x" reads as 512 and "x512" fails for lack of digits; 3000000000 fits long long but not
    // the 32-bit rate, so it fails too.
    if (end == word || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    *rate = int32_t(value);
    return true;
}

}  // namespace

HRESULT CFlowManager::ExecuteCommand(char* text)
{
    if (!text || !*text)
        return S_OK;
    char name[kPrefixSize];
    int length = 0;
    const char* p = text;
    // Without a colon the scan runs to the end of the text and the collected name is not used.
    for (; *p && *p != ':'; ++p) {
        if (*p == '\t')
            continue;
        if (length < kPrefixSize - 1)
            name[length] = *p;
        // Counts on past the end of the buffer while the writes stop, so that the check below can
        // tell an overlong name from one that fits.
        ++length;
    }
    const char* command = text;
    char target[kPrefixSize];
    {
        // One lock covers both the change and the copy; the local copy lets the filter lookup and
        // the command run without holding it.
        std::lock_guard<std::mutex> guard(g_targetLock);
        if (*p == ':') {
            if (length > kPrefixSize - 1) {
                printf("CFlowManager::ExecuteCommand: a target name has at most %d characters\n", kPrefixSize - 1);
                return S_FALSE;
            }
            name[length] = 0;
            std::memcpy(g_target, name, size_t(length) + 1);
            // Blanks after the colon are kept, and the word table matches from the first
            // character: "Flow: play" finds no command.
            command = p + 1;
        }
        std::memcpy(target, g_target, sizeof target);
    }
    printf("%s::%s\n", target, command);

    if (strcasecmp(target, "Flow") != 0) {
        // A bare "Dec:" only switches the target; whether such a filter exists is checked when a
        // command follows.
        if (!*command)
            return S_OK;
        IBaseFilter* filter = nullptr;
        if (FindFilterByName(&filter, target) != S_OK || !filter) {
            printf("Available Filters are :: \n");
            for (int i = 0; i < m_IFilterArr.GetCount(); ++i) {
                FILTER_INFO info;
                if (m_IFilterArr[i]->QueryFilterInfo(&info) == S_OK)
                    printf("%s\n", info.name);
            }
            return S_FALSE;
        }
        // IFilterControl is not a base of IBaseFilter, so reaching it needs a dynamic cast, which
        // gives null for a filter without that interface.
        IFilterControl* control = dynamic_cast<IFilterControl*>(filter);
        return control ? control->ExecuteCommand(const_cast<char*>(command)) : E_FAIL;
    }

    struct Word {
        const char* word;
        size_t letters;
        HRESULT (*act)(CFlowManager* self, const char* command);
    };
    static const Word kWords[] = {
        {"play", 4, [](CFlowManager* self, const char*) { self->Run(); return S_OK; }},
        {"pause", 5, [](CFlowManager* self, const char*) { self->Pause(); return S_OK; }},
        {"stop", 4, [](CFlowManager* self, const char*) { self->Stop(); return S_OK; }},
        {"step", 4, [](CFlowManager* self, const char*) { self->Step(); return S_OK; }},
        {"speed", 5,
         [](CFlowManager* self, const char* command) {
             char words[3][kWordSize];
             int count = 0;
             int32_t rate;
             // The count is tested before words[1] is read, as split_words fills only the words it
             // found. "speed 512" sets twice normal speed.
             if (!split_words(command, words, &count) || count < 2 || !read_rate(words[1], &rate))
                 return S_FALSE;
             self->SetRate(rate);
             return S_OK;
         }},
        {"getspeed", 8,
         [](CFlowManager* self, const char*) {
             int32_t rate = 0;
             self->GetRate(&rate);
             printf("Flow Speed = %ld\n", long(rate));
             return S_OK;
         }},
        {"help", 4,
         [](CFlowManager*, const char*) {
             printf("Flow level commands:\n play\n pause\n stop\n step\n getspeed\n speed <rate>  // rate/256 is the "
                    "playback speed\n");
             return S_OK;
         }},
    };
    // Only the word's own letters are compared, ignoring case, so "speed 512" matches "speed" and
    // "playback" runs play.
    for (const Word& word : kWords)
        if (strncasecmp(command, word.word, word.letters) == 0)
            return word.act(this, command);
    return S_FALSE;
}
