// flow_types.h: the media flow framework's result words, filter states and the plain records
// that cross its interfaces (media type, filter and pin information).
#ifndef FLOW_FLOW_TYPES_H
#define FLOW_FLOW_TYPES_H

#include "hresult.h"

#include <stdint.h>

typedef uint8_t BYTE;

// Results beside S_OK, S_FALSE and E_FAIL: 2 in the top four bits for an error, the second
// byte for its group; 4 for an operation on a pin of the wrong direction.
#define E_NULL_POINTER ((HRESULT)0x20010002)
#define E_BAD_ARGUMENT ((HRESULT)0x20010003)
#define E_NAME_TOO_LONG ((HRESULT)0x20010004)
#define E_STATE_CHANGING ((HRESULT)0x20010005)
#define E_SELF_CONNECT ((HRESULT)0x20020001)
#define E_ALREADY_CONNECTED ((HRESULT)0x20020002)
#define E_DIRECTION_MISMATCH ((HRESULT)0x20020003)
#define E_NOT_CONNECTED ((HRESULT)0x20020004)
#define E_MEDIA_TYPE_REJECTED ((HRESULT)0x20050001)
#define E_FILTER_STOPPED ((HRESULT)0x20070001)
#define E_FILTER_NOT_STOPPED ((HRESULT)0x20070002)
#define E_PINS_CHANGED ((HRESULT)0x20080001)
#define E_FILTERS_CHANGED ((HRESULT)0x20090001)
#define E_NO_EVENT ((HRESULT)0x200a0001)
#define E_WRONG_DIRECTION ((HRESULT)0x40000001)

typedef int32_t FILTER_STATE;
#define FILTER_STOPPED 0
#define FILTER_PAUSED 1
#define FILTER_RUNNING 2
#define FILTER_CHANGING 6  // asked to change state, not yet there

// Pin directions.
#define PINDIR_INPUT 0
#define PINDIR_OUTPUT 1

// Names in FILTER_INFO and PIN_INFO: at most 127 characters and the NUL.
#define FLOW_NAME_SIZE 128

class IFlowManager;
class IBaseFilter;

// A media type, copied by value; the format block belongs to whoever built the record.
struct MEDIA_TYPE {
    int32_t type;
    int32_t subtype;
    int32_t param1;
    int32_t param2;
    void* format;
    int32_t formatSize;  // bytes of the format block

    MEDIA_TYPE() { Reset(); }
    ~MEDIA_TYPE() {}
    MEDIA_TYPE(const MEDIA_TYPE&) = default;
    MEDIA_TYPE& operator=(const MEDIA_TYPE&) = default;

    void Reset();
    // Equal fields and format blocks of equal bytes (pointers not looked at for size 0).
    bool operator==(const MEDIA_TYPE& other) const;
    bool operator!=(const MEDIA_TYPE& other) const { return !(*this == other); }

    void SetType(int32_t value) { type = value; }
    int32_t GetType() const { return type; }
    void SetSubtype(int32_t value) { subtype = value; }
    int32_t GetSubtype() const { return subtype; }
    void SetParam1(int32_t value) { param1 = value; }
    int32_t GetParam1() const { return param1; }
    void SetParam2(int32_t value) { param2 = value; }
    int32_t GetParam2() const { return param2; }
    void SetFormat(void* block, int32_t size)
    {
        format = block;
        formatSize = size;
    }
    void GetFormat(void** block, int32_t* size) const
    {
        *block = format;
        *size = formatSize;
    }
    operator MEDIA_TYPE*() { return this; }
    operator const MEDIA_TYPE*() const { return this; }
};

struct FILTER_INFO {
    char name[FLOW_NAME_SIZE];
    IFlowManager* flowManager;  // null when the filter is in no graph
};

struct PIN_INFO {
    IBaseFilter* filter;
    int32_t direction;  // PINDIR_INPUT or PINDIR_OUTPUT
    char name[FLOW_NAME_SIZE];
};

#endif
