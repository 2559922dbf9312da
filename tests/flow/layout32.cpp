// layout32.cpp: the framework's records as the 32-bit player lays them out; compiled with
// g++ -m32 by the test command, it fails to compile when a size or an offset moves.
#include "flow_types.h"
#include "ulQueue.h"

#include <cstddef>

static_assert(sizeof(void*) == 4, "build this unit with -m32");

static_assert(sizeof(MEDIA_TYPE) == 24);
static_assert(offsetof(MEDIA_TYPE, type) == 0 && offsetof(MEDIA_TYPE, subtype) == 4);
static_assert(offsetof(MEDIA_TYPE, param1) == 8 && offsetof(MEDIA_TYPE, param2) == 12);
static_assert(offsetof(MEDIA_TYPE, format) == 16 && offsetof(MEDIA_TYPE, formatSize) == 20);

static_assert(sizeof(FILTER_INFO) == 132);
static_assert(offsetof(FILTER_INFO, name) == 0 && offsetof(FILTER_INFO, flowManager) == 128);

static_assert(sizeof(PIN_INFO) == 136);
static_assert(offsetof(PIN_INFO, filter) == 0 && offsetof(PIN_INFO, direction) == 4 && offsetof(PIN_INFO, name) == 8);

static_assert(sizeof(CVariableSizeQueueItem) == 12);
static_assert(offsetof(CVariableSizeQueueItem, id) == 0 && offsetof(CVariableSizeQueueItem, offset) == 4 &&
              offsetof(CVariableSizeQueueItem, size) == 8);

static_assert(sizeof(FILTER_STATE) == 4 && sizeof(HRESULT) == 4);
