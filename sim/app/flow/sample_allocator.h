// sample_allocator.h: the application's allocator stand-in: a pool of samples carved from
// one continuous block. DeliveryDone returns a sample to the pool; the allocator counts the
// samples out, the returns of samples that were not out, and the write pointers it received.
#ifndef SIM_FLOW_SAMPLE_ALLOCATOR_H
#define SIM_FLOW_SAMPLE_ALLOCATOR_H

#include "flow_interfaces.h"
#include "journal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace flowsim {

class SampleAllocator;

class Sample : public IMediaSample {
public:
    Sample(SampleAllocator* owner, BYTE* data, int32_t size) : m_owner(owner), m_data(data), m_size(size) {}

    HRESULT GetPointer(BYTE** ppBuffer) override;
    int32_t GetSize() override { return m_size; }
    int32_t GetActualDataLength() override { return m_length; }
    HRESULT SetActualDataLength(int32_t length) override;
    HRESULT GetTime(int64_t* pTime) override;
    HRESULT SetTime(int64_t time) override;
    HRESULT IsDiscontinuity() override { return m_discontinuity ? S_OK : S_FALSE; }
    HRESULT SetDiscontinuity(bool discontinuity) override;
    HRESULT DeliveryDone() override;

    bool IsOut() const { return m_out.load(); }

private:
    friend class SampleAllocator;
    SampleAllocator* m_owner;
    BYTE* m_data;
    int32_t m_size;
    int32_t m_length = 0;
    int64_t m_time = 0;
    bool m_discontinuity = false;
    std::atomic<bool> m_out{false};
};

class SampleAllocator : public IMemAllocator {
public:
    SampleAllocator(int count, int32_t size, Journal* journal = nullptr, const char* name = "allocator");
    ~SampleAllocator() override;

    HRESULT Commit() override;
    HRESULT Decommit() override;
    // Waits up to timeout ms for a free sample; S_FALSE when none came.
    HRESULT GetBuffer(IMediaSample** ppSample, int32_t timeout) override;
    HRESULT ReleaseBuffer(IMediaSample* pSample) override;
    HRESULT GetBufferSize(int32_t* pSize) override;
    HRESULT GetBufferCount(int32_t* pCount) override;
    HRESULT GetReadPointer(BYTE** ppRead) override;
    HRESULT SetWritePointer(BYTE* pWrite) override;

    int Outstanding() const { return m_out.load(); }
    int DoubleReturns() const { return m_doubleReturns.load(); }
    int WritePointers() const { return m_writePointers.load(); }
    BYTE* LastWritePointer() const { return m_lastWrite.load(); }
    BYTE* Block() { return m_block.data(); }

private:
    std::mutex m_lock;
    std::condition_variable m_freed;
    std::vector<BYTE> m_block;
    std::vector<Sample*> m_samples;
    std::vector<Sample*> m_free;
    std::atomic<int> m_out{0};
    std::atomic<int> m_doubleReturns{0};
    std::atomic<int> m_writePointers{0};
    std::atomic<BYTE*> m_lastWrite{nullptr};
    int32_t m_size;
    Journal* m_journal;
    std::string m_name;
};

}  // namespace flowsim

#endif
