// sample_allocator.cpp: the stand-in allocator and its samples.
#include "sample_allocator.h"

#include <chrono>

namespace flowsim {

// Samples circulate between a free list and their users: GetBuffer takes one out under the pool's
// lock, and DeliveryDone hands it back through ReleaseBuffer, which wakes one waiter. Each sample
// points at its own fixed slice of one shared block, so handing one out allocates no payload
// memory. The data setters take no lock.
HRESULT Sample::GetPointer(BYTE** ppBuffer)
{
    *ppBuffer = m_data;
    return S_OK;
}

HRESULT Sample::SetActualDataLength(int32_t length)
{
    // A length equal to the whole slice is accepted; a refused one leaves the old length in place.
    if (length < 0 || length > m_size)
        return E_FAIL;
    m_length = length;
    return S_OK;
}

HRESULT Sample::GetTime(int64_t* pTime)
{
    *pTime = m_time;
    return S_OK;
}

HRESULT Sample::SetTime(int64_t time)
{
    m_time = time;
    return S_OK;
}

HRESULT Sample::SetDiscontinuity(bool discontinuity)
{
    m_discontinuity = discontinuity;
    return S_OK;
}

HRESULT Sample::DeliveryDone()
{
    return m_owner->ReleaseBuffer(this);
}

SampleAllocator::SampleAllocator(int count, int32_t size, Journal* journal, const char* name)
    : m_block(size_t(count) * size_t(size)), m_size(size), m_journal(journal), m_name(name)
{
    for (int i = 0; i < count; ++i) {
        // With size 100, sample 2 covers bytes 200 to 299 of the block.
        m_samples.push_back(new Sample(this, m_block.data() + size_t(i) * size_t(size), size));
        m_free.push_back(m_samples.back());
    }
}

SampleAllocator::~SampleAllocator()
{
    // m_free holds the same pointers, so deletion goes through m_samples alone.
    for (Sample* sample : m_samples)
        delete sample;
}

HRESULT SampleAllocator::Commit()
{
    return S_OK;
}

HRESULT SampleAllocator::Decommit()
{
    return S_OK;
}

HRESULT SampleAllocator::GetBuffer(IMediaSample** ppSample, int32_t timeout)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is tested before any waiting, so a timeout of 0 simply polls.
    if (!m_freed.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return !m_free.empty(); })) {
        *ppSample = nullptr;
        return S_FALSE;
    }
    // The sample returned last goes out first.
    Sample* sample = m_free.back();
    m_free.pop_back();
    sample->m_out = true;
    sample->m_length = 0;
    ++m_out;
    *ppSample = sample;
    return S_OK;
}

HRESULT SampleAllocator::ReleaseBuffer(IMediaSample* pSample)
{
    Sample* sample = static_cast<Sample*>(pSample);
    std::lock_guard<std::mutex> guard(m_lock);
    // The exchange clears the flag and reports its old value, so a second return is counted and
    // refused before the sample could enter m_free twice and reach two users.
    if (!sample->m_out.exchange(false)) {
        ++m_doubleReturns;
        return E_FAIL;
    }
    m_free.push_back(sample);
    --m_out;
    m_freed.notify_one();
    return S_OK;
}

HRESULT SampleAllocator::GetBufferSize(int32_t* pSize)
{
    *pSize = m_size;
    return S_OK;
}

HRESULT SampleAllocator::GetBufferCount(int32_t* pCount)
{
    *pCount = int32_t(m_samples.size());
    return S_OK;
}

HRESULT SampleAllocator::GetReadPointer(BYTE** ppRead)
{
    *ppRead = m_block.data();
    return S_OK;
}

HRESULT SampleAllocator::SetWritePointer(BYTE* pWrite)
{
    ++m_writePointers;
    // The pointer is only recorded; no sample is freed by it.
    m_lastWrite = pWrite;
    if (m_journal)
        m_journal->Log(m_name + ".SetWritePointer");
    return S_OK;
}

}  // namespace flowsim
