// osd_scale.cpp: the OSD scaling terms and the scaling of values and spans by them.
#include "osd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// One word per axis, multiplier in the high half and divisor in the low half, so that a
// reader never sees the terms of two settings mixed within one axis.
constexpr uint64_t pack(int32_t den, int32_t num)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(num)) << 32 | static_cast<uint32_t>(den);
}

std::atomic<uint64_t> g_x{pack(1, 1)};
std::atomic<uint64_t> g_y{pack(1, 1)};

int32_t den_of(uint64_t terms)
{
    return static_cast<int32_t>(static_cast<uint32_t>(terms));
}

int32_t num_of(uint64_t terms)
{
    return static_cast<int32_t>(static_cast<uint32_t>(terms >> 32));
}

int64_t saturate(int64_t value)
{
    return std::clamp<int64_t>(value, INT32_MIN, INT32_MAX);
}

// value * num / den for a value of up to 33 bits (a start plus a length). The product
// overflows 64 bits only as +2^63 (value -2^32, num -2^31), whose quotient saturates by the
// divisor's sign.
int64_t scale(uint64_t terms, int64_t value)
{
    int64_t product;
    if (__builtin_mul_overflow(value, static_cast<int64_t>(num_of(terms)), &product))
        return den_of(terms) > 0 ? INT32_MAX : INT32_MIN;
    return saturate(product / den_of(terms));
}

// Both edges by the terms of one setting, so that a concurrent OSD_SetScale cannot give a
// length from two settings.
void scale_span(const std::atomic<uint64_t>& axis, int32_t* start, int32_t* length)
{
    const uint64_t terms = axis.load(std::memory_order_relaxed);
    int64_t first = scale(terms, *start);
    int64_t last = scale(terms, static_cast<int64_t>(*start) + *length);
    *start = static_cast<int32_t>(first);
    *length = static_cast<int32_t>(saturate(last - first));
}

}  // namespace

void OSD_SetScale(int32_t xDen, int32_t xNum, int32_t yDen, int32_t yNum)
{
    if (xDen == 0 || yDen == 0) {
        printf("OSD_SetScale: zero divisor refused (%d, %d, %d, %d)\n", xDen, xNum, yDen, yNum);
        return;
    }
    g_x.store(pack(xDen, xNum), std::memory_order_relaxed);
    g_y.store(pack(yDen, yNum), std::memory_order_relaxed);
}

int OSD_ScaleX(int x)
{
    return static_cast<int>(scale(g_x.load(std::memory_order_relaxed), x));
}

int OSD_ScaleY(int y)
{
    return static_cast<int>(scale(g_y.load(std::memory_order_relaxed), y));
}

OSD_Terms OSD_GetScaleTermsX()
{
    const uint64_t terms = g_x.load(std::memory_order_relaxed);
    return OSD_Terms{den_of(terms), num_of(terms)};
}

OSD_Terms OSD_GetScaleTermsY()
{
    const uint64_t terms = g_y.load(std::memory_order_relaxed);
    return OSD_Terms{den_of(terms), num_of(terms)};
}

void OSD_ScaleSpanX(int32_t* start, int32_t* length)
{
    scale_span(g_x, start, length);
}

void OSD_ScaleSpanY(int32_t* start, int32_t* length)
{
    scale_span(g_y, start, length);
}

int OSD_GetScaleXDen()
{
    return den_of(g_x.load(std::memory_order_relaxed));
}

int OSD_GetScaleXNum()
{
    return num_of(g_x.load(std::memory_order_relaxed));
}

int OSD_GetScaleYDen()
{
    return den_of(g_y.load(std::memory_order_relaxed));
}

int OSD_GetScaleYNum()
{
    return num_of(g_y.load(std::memory_order_relaxed));
}
