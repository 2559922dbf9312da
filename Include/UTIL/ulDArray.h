// ulDArray.h: the framework's growable array of plain values (pointers here). It owns its
// storage, never the values; growth is by a fixed step, and a failed growth changes nothing.
#ifndef INCLUDE_UTIL_ULDARRAY_H
#define INCLUDE_UTIL_ULDARRAY_H

#include "dassert.h"

#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Where every ulDArray takes its storage; a test may point it at a failing allocator.
inline void* (*ulDArrayAllocate)(size_t bytes) = std::malloc;

template <typename T>
class ulDArray {
    static_assert(std::is_trivially_copyable_v<T>, "ulDArray holds plain values");

public:
    explicit ulDArray(int growBy) : m_count(0), m_capacity(0), m_growBy(growBy), m_pData(nullptr) {}
    ~ulDArray() { std::free(m_pData); }
    ulDArray(const ulDArray&) = delete;
    ulDArray& operator=(const ulDArray&) = delete;

    int GetCount() const { return m_count; }
    int GetSize() const { return m_count; }  // the name other users of the array know it by

    // Appends; false, with the array unchanged, when the storage cannot grow.
    bool Add(const T& value)
    {
        if (m_count == m_capacity && !Grow())
            return false;
        m_pData[m_count++] = value;
        return true;
    }
    bool Append(const T& value) { return Add(value); }

    T& operator[](int index)
    {
        DASSERT(m_pData != nullptr && index >= 0 && index < m_count);
        return m_pData[index];
    }
    const T& operator[](int index) const
    {
        DASSERT(m_pData != nullptr && index >= 0 && index < m_count);
        return m_pData[index];
    }

    bool Find(const T& value, int* pIndex) const
    {
        for (int i = 0; i < m_count; ++i)
            if (m_pData[i] == value) {
                if (pIndex)
                    *pIndex = i;
                return true;
            }
        return false;
    }

    bool Remove(const T& value)
    {
        int index = -1;
        if (!Find(value, &index))
            return false;
        DASSERT(index >= 0 && index < m_count);
        if (index < m_count - 1)
            std::memmove(m_pData + index, m_pData + index + 1, sizeof(T) * size_t(m_count - 1 - index));
        --m_count;
        return true;
    }

    void RemoveAll()
    {
        std::free(m_pData);
        m_pData = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    int GetCapacity() const { return m_capacity; }

private:
    bool Grow()
    {
        if (m_growBy <= 0 || m_capacity > INT_MAX - m_growBy)
            return false;
        int capacity = m_capacity + m_growBy;
        if (size_t(capacity) > SIZE_MAX / sizeof(T))
            return false;
        T* data = static_cast<T*>(ulDArrayAllocate(sizeof(T) * size_t(capacity)));
        if (!data)
            return false;
        if (m_count > 0)
            std::memcpy(data, m_pData, sizeof(T) * size_t(m_count));
        std::free(m_pData);
        m_pData = data;
        m_capacity = capacity;
        return true;
    }

    int m_count;     // elements in use
    int m_capacity;  // elements the storage holds
    int m_growBy;    // elements added at each growth
    T* m_pData;      // null while m_capacity is 0
};

#endif
