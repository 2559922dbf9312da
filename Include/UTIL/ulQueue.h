// ulQueue.h: the event queue containers: a ring of items with an optional lock, the same ring
// with free-slot and used-slot semaphores, and a queue whose items carry words from a pool.
#ifndef INCLUDE_UTIL_ULQUEUE_H
#define INCLUDE_UTIL_ULQUEUE_H

#include "dassert.h"
#include "osal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// A heap-allocated framework lock.
inline osal_mutex_t* ulCreateLock()
{
    osal_mutex_t* lock = new osal_mutex_t;
    osal_MutexCreate(lock);
    return lock;
}

inline void ulDestroyLock(osal_mutex_t* lock)
{
    if (lock) {
        osal_MutexDestroy(lock);
        delete lock;
    }
}

// Holds a heap lock, if any, for one scope.
class ulLockGuard {
public:
    explicit ulLockGuard(osal_mutex_t* lock) : m_pLock(lock)
    {
        if (m_pLock)
            osal_MutexLock(m_pLock);
    }
    ~ulLockGuard()
    {
        if (m_pLock)
            osal_MutexUnlock(m_pLock);
    }
    ulLockGuard(const ulLockGuard&) = delete;
    ulLockGuard& operator=(const ulLockGuard&) = delete;

private:
    osal_mutex_t* m_pLock;
};

// A ring of capacity + 1 slots, one always free. One writer and one reader may work at once
// without the lock: each publishes its index with release order after touching its slot, and
// reads the other's with acquire order. With the lock several writers may enqueue.
template <typename T>
class ulCircularQueue {
    static_assert(std::is_trivially_copyable_v<T>, "queue items are copied as bytes");

public:
    ulCircularQueue(uint32_t capacity, bool withLock)
        : m_items(nullptr), m_size(capacity + 1), m_head(capacity), m_tail(capacity), m_pLock(nullptr)
    {
        DASSERT(capacity != 0);
        m_items = static_cast<T*>(std::malloc(sizeof(T) * m_size));
        UL_ASSERT(m_items != NULL);
        if (withLock)
            m_pLock = ulCreateLock();
    }
    ~ulCircularQueue()
    {
        std::free(m_items);
        ulDestroyLock(m_pLock);
    }
    ulCircularQueue(const ulCircularQueue&) = delete;
    ulCircularQueue& operator=(const ulCircularQueue&) = delete;

    bool EnQueue(const T& item)
    {
        if (IsFull())
            return false;
        ulLockGuard guard(m_pLock);
        if (IsFull())  // another writer may have taken the last slot meanwhile
            return false;
        uint32_t tail = Next(m_tail.load(std::memory_order_relaxed));
        std::memcpy(&m_items[tail], &item, sizeof(T));
        m_tail.store(tail, std::memory_order_release);
        return true;
    }

    bool DeQueue(T* item)
    {
        if (IsEmpty())
            return false;
        ulLockGuard guard(m_pLock);
        if (IsEmpty())
            return false;
        uint32_t head = Next(m_head.load(std::memory_order_relaxed));
        std::memcpy(item, &m_items[head], sizeof(T));
        m_head.store(head, std::memory_order_release);
        return true;
    }

    // The oldest item, under the lock when there is one (a Clear must not empty the slot
    // while it is copied).
    bool Head(T* item) const
    {
        if (IsEmpty())
            return false;
        ulLockGuard guard(m_pLock);
        if (IsEmpty())
            return false;
        std::memcpy(item, &m_items[Next(m_head.load(std::memory_order_acquire))], sizeof(T));
        return true;
    }

    uint32_t GetCount() const
    {
        uint32_t head = m_head.load(std::memory_order_acquire);
        uint32_t tail = m_tail.load(std::memory_order_acquire);
        return (tail + m_size - head) % m_size;
    }
    uint32_t GetCapacity() const { return m_size - 1; }

    void Clear()
    {
        ulLockGuard guard(m_pLock);
        std::memset(static_cast<void*>(m_items), 0, sizeof(T) * m_size);
        m_head.store(m_size - 1, std::memory_order_release);
        m_tail.store(m_size - 1, std::memory_order_release);
    }

private:
    uint32_t Next(uint32_t index) const { return index + 1 == m_size ? 0 : index + 1; }
    bool IsFull() const { return GetCount() == m_size - 1; }
    bool IsEmpty() const
    {
        return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
    }

    T* m_items;                      // m_size slots
    uint32_t m_size;                 // capacity + 1
    std::atomic<uint32_t> m_head;    // slot before the oldest item
    std::atomic<uint32_t> m_tail;    // slot of the newest item
    osal_mutex_t* m_pLock;           // null: one writer and one reader only
};

// The ring with a semaphore of free slots and one of items, so that a writer can wait for
// room and a reader for an item. Time-outs in ms: negative waits without limit, 0 not at all.
template <typename T>
class ulSemCirQueue {
public:
    explicit ulSemCirQueue(uint32_t capacity) : m_queue(capacity, false)
    {
        osal_SemCreate(0x7fffffff, 0, &m_freeSlots);
        osal_SemCreate(0x7fffffff, 0, &m_usedSlots);
        osal_SemSetCount(&m_freeSlots, capacity);
        osal_SemSetCount(&m_usedSlots, 0);
    }
    ~ulSemCirQueue()
    {
        osal_SemDestroy(&m_usedSlots);
        osal_SemDestroy(&m_freeSlots);
    }
    ulSemCirQueue(const ulSemCirQueue&) = delete;
    ulSemCirQueue& operator=(const ulSemCirQueue&) = delete;

    bool EnQueue(const T& item, int32_t timeout)
    {
        if (osal_SemTake(&m_freeSlots, timeout) != S_OK)
            return false;
        bool queued = m_queue.EnQueue(item);
        DASSERT(queued);
        osal_SemGive(&m_usedSlots);
        return true;
    }

    bool DeQueue(T* item, int32_t timeout)
    {
        if (osal_SemTake(&m_usedSlots, timeout) != S_OK)
            return false;
        bool removed = m_queue.DeQueue(item);
        DASSERT(removed);
        osal_SemGive(&m_freeSlots);
        return true;
    }

    bool Head(T* item, int32_t timeout)
    {
        if (osal_SemTake(&m_usedSlots, timeout) != S_OK)
            return false;
        bool found = m_queue.Head(item);
        DASSERT(found);
        osal_SemGive(&m_usedSlots);
        return true;
    }

    void Clear()
    {
        osal_SemSetCount(&m_freeSlots, m_queue.GetCapacity());
        osal_SemSetCount(&m_usedSlots, 0);
        m_queue.Clear();
    }

    uint32_t GetCount() const { return m_queue.GetCount(); }
    uint32_t GetCapacity() const { return m_queue.GetCapacity(); }

private:
    ulCircularQueue<T> m_queue;
    osal_sem_t m_freeSlots;
    osal_sem_t m_usedSlots;
};

// One queued item: its id, where its words start in the pool, how many there are.
struct CVariableSizeQueueItem {
    int32_t id;
    int32_t offset;
    int32_t size;
};

// Items with a variable number of 32-bit words, kept in one piece in a pool of POOL_SIZE
// words; at most MAX_ITEMS items. Several threads may post; one reader takes Head, then
// DeQueue. The data words in use are counted, so a pool filled up to the read position is
// never taken for an empty one, and the words skipped at the end of the pool to keep an item
// in one piece are given back once the reader passes them. Every operation holds the lock
// while it looks at the slots, so a Clear on any thread leaves the slots, their semaphores
// and the pool agreeing; Head waits for an item without it.
template <int POOL_SIZE, int MAX_ITEMS>
class CVariableSizeQueue {
    static_assert(POOL_SIZE > 0 && MAX_ITEMS > 0);

public:
    CVariableSizeQueue()
        : m_readPos(0), m_writePos(0), m_queue(MAX_ITEMS), m_pLock(ulCreateLock()), m_used(0), m_skipFrom(-1),
          m_waiting(0)
    {
        osal_EventCreate(&m_posted);
    }
    ~CVariableSizeQueue()
    {
        osal_EventDestroy(&m_posted);
        ulDestroyLock(m_pLock);
    }
    CVariableSizeQueue(const CVariableSizeQueue&) = delete;
    CVariableSizeQueue& operator=(const CVariableSizeQueue&) = delete;

    // Copies the words and queues the item; false, with nothing changed, when the pool has no
    // room for them in one piece or no slot came free within the time-out.
    bool EnQueue(int32_t id, const int32_t* pData, int32_t dataSize, int32_t timeout)
    {
        UL_ASSERT(dataSize >= 0);
        UL_ASSERT(dataSize == 0 || pData != NULL);
        if (dataSize > POOL_SIZE)
            return false;
        ulLockGuard guard(m_pLock);
        int32_t offset = m_writePos;
        bool wraps = false;
        if (dataSize > 0) {
            // Queued data lies from the read position up to the write position, or round the
            // end of the pool to it; equal positions with data queued mean a full pool. An
            // empty pool has both positions at 0.
            if (m_used > 0 && m_writePos == m_readPos)
                return false;
            if (m_used == 0 || m_writePos > m_readPos) {
                if (offset + dataSize > POOL_SIZE) {
                    if (dataSize > m_readPos)
                        return false;
                    offset = 0;  // skip the end of the pool: the item stays in one piece
                    wraps = true;
                }
            } else if (offset + dataSize > m_readPos) {
                return false;
            }
            std::memcpy(&m_pool[offset], pData, sizeof(int32_t) * size_t(dataSize));
        }
        CVariableSizeQueueItem item = {id, offset, dataSize};
        if (!m_queue.EnQueue(item, timeout))
            return false;
        if (dataSize > 0) {
            if (wraps)
                m_skipFrom = m_writePos;
            m_used += dataSize;
            m_writePos = (offset + dataSize) % POOL_SIZE;
        }
        if (m_waiting > 0)
            osal_EventSet(&m_posted);
        return true;
    }

    // The oldest item without removing it: its id, its words in the pool (null when it has
    // none) and their number, through the pointers that are not null; false when none came
    // within the time-out. The item is read under the lock; the wait for one is outside it
    // (a poster needs the lock to post), on an event that a post sets while a reader waits.
    bool Head(int32_t* id, int32_t** data, int32_t* size, int32_t timeout)
    {
        const auto start = std::chrono::steady_clock::now();
        bool waited = false;
        for (;;) {
            int32_t wait = -1;
            {
                ulLockGuard guard(m_pLock);
                if (waited)
                    --m_waiting;
                CVariableSizeQueueItem item;
                if (m_queue.Head(&item, 0)) {
                    if (id)
                        *id = item.id;
                    if (data)
                        *data = item.size > 0 ? &m_pool[item.offset] : nullptr;
                    if (size)
                        *size = item.size;
                    return true;
                }
                if (timeout >= 0) {
                    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count();
                    if (elapsed >= timeout)
                        return false;
                    wait = static_cast<int32_t>(timeout - elapsed);
                }
                osal_EventReset(&m_posted);  // a post after this (it takes the lock) sets it
                ++m_waiting;
                waited = true;
            }
            osal_EventWait(&m_posted, wait);
        }
    }

    // Removes the oldest item and frees its words; false at once when there is none.
    bool DeQueue()
    {
        ulLockGuard guard(m_pLock);
        CVariableSizeQueueItem item;
        if (!m_queue.DeQueue(&item, 0))
            return false;
        if (item.size > 0) {
            m_used -= item.size;
            m_readPos = item.offset + item.size;
            if (m_readPos == POOL_SIZE || m_readPos == m_skipFrom) {  // the rest up to the end was skipped
                m_readPos = 0;
                m_skipFrom = -1;
            }
            if (m_used == 0) {  // an empty pool starts again at its beginning
                m_readPos = m_writePos = 0;
                m_skipFrom = -1;
            }
        }
        return true;
    }

    void Clear()
    {
        ulLockGuard guard(m_pLock);
        m_queue.Clear();
        m_readPos = m_writePos = 0;
        m_used = 0;
        m_skipFrom = -1;
    }

    uint32_t GetCount() const { return m_queue.GetCount(); }

private:
    int32_t m_pool[POOL_SIZE];
    int32_t m_readPos;   // where the oldest queued data starts (just after the data last removed)
    int32_t m_writePos;  // where the next item's words go
    ulSemCirQueue<CVariableSizeQueueItem> m_queue;
    osal_mutex_t* m_pLock;
    int32_t m_used;      // data words of the queued items
    int32_t m_skipFrom;  // start of the words skipped at the end of the pool, -1 when none
    int32_t m_waiting;   // readers waiting in Head for a post, under the lock
    osal_event_t m_posted;  // set by a post while a reader waits; reset by the reader
};

#endif
