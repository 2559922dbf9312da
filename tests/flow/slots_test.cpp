// slots_test.cpp: the table order of every interface and class of the framework, read from
// g++'s encoding of a pointer to a virtual member (the slot's byte offset + 1). Slots 0 and 1
// are the two destructor entries.
#include "filter_instance_map.h"
#include "flow_manager.h"
#include "reference_clock.h"
#include "pins.h"
#include "video_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Turns a pointer to a virtual member function into its index in the virtual table, and holds each
// listed operation to a fixed index. The tests build rows of a name and the indexes of its
// operations in the wanted order, then require the operation at position i to have index i + 2.
// Code that calls through these tables finds an operation by position alone, so reordering
// virtuals in a header would still compile and fail here instead. The macros supply the operation
// lists that interfaces and their implementing classes share.
template <typename F>
int slot(F member)
{
    // Mirrors the two words g++ stores for a pointer to member function. Only ptr is decoded; adj,
    // the adjustment applied to the object pointer, is ignored, so the result gives a position
    // within a table but not which base's table it is.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } encoded;
    // A pointer to a static member or to data is a single word and would leave adj unfilled; this
    // refuses it at compile time.
    static_assert(sizeof member == sizeof encoded);
    // The language has no cast from a member pointer to an integer, so the bytes are copied out.
    std::memcpy(&encoded, &member, sizeof encoded);
    // For a non-virtual function ptr holds the code address, which is even under this encoding,
    // while a table offset plus 1 is odd. The -1 can never equal an expected index, so an
    // operation that stops being virtual fails its row.
    if ((encoded.ptr & 1) == 0)
        return -1;  // not virtual
    // With 8-byte pointers, the first operation after the destructors lies at byte 16 and is
    // encoded as 17: (17 - 1) / 8 = 2.
    return int((encoded.ptr - 1) / sizeof(void*));
}

// One row of a test; name serves only to identify the row in a failure message.
struct Table {
    const char* name;
    std::vector<int> slots;  // in the order the table lists the operations
};

// Overloads and the operations of a class, named with their class.
using InReceiveSample = HRESULT (CBaseInputPin::*)(IMediaSample*);
using InReceiveBytes = HRESULT (CBaseInputPin::*)(BYTE*, int32_t);
using InInfoId = HRESULT (CBaseInputPin::*)(int, BYTE*, int);
using InInfo = HRESULT (CBaseInputPin::*)(BYTE*, int);
using OutDeliverSample = HRESULT (CBaseOutputPin::*)(IMediaSample*);
using OutDeliverBytes = HRESULT (CBaseOutputPin::*)(BYTE*, int32_t);
using OutInfoId = HRESULT (CBaseOutputPin::*)(int, BYTE*, int);
using OutInfo = HRESULT (CBaseOutputPin::*)(BYTE*, int);

// Expands to a bare comma list, so that it can fill a braced initializer and be followed by a
// class's further operations. Its 16 entries take slots 2 to 17, which puts PostEOSEvent of
// CVideoFilter at 18. None of these names may be overloaded, since slot could not then deduce its
// argument; overloads are picked with a static_cast instead.
#define FILTER_SLOTS(C)                                                                                     \
    slot(&C::EnumPins), slot(&C::FindPin), slot(&C::JoinFlow), slot(&C::QueryFilterInfo),                  \
        slot(&C::GetFilterType), slot(&C::SetParam), slot(&C::GetAgentId), slot(&C::Stop), slot(&C::Pause), \
        slot(&C::Run), slot(&C::Step), slot(&C::GetState), slot(&C::GetRefClock), slot(&C::SetRefClock),     \
        slot(&C::GetMediaInfo), slot(&C::ExecuteCommand)

// The 14 entries take slots 2 to 15, so IsConnected, listed next by the pin classes, is expected
// at 16.
#define PIN_SLOTS(C)                                                                                           \
    slot(&C::Connect), slot(&C::GetConnectedPins), slot(&C::ReceiveConnection), slot(&C::ConnectionMediaType), \
        slot(&C::NotifyValue), slot(&C::Disconnect), slot(&C::DeliverValue), slot(&C::QueryPinInfo),          \
        slot(&C::CheckMediaType), slot(&C::DeliverSignal), slot(&C::GetAllocator), slot(&C::SetAllocator),     \
        slot(&C::GetDeliveryState), slot(&C::SetDeliveryState)

TEST(Slots, TablesFollowTheFrameworkOrder)
{
    // An interface and a class that implements it have separate rows because the same operation
    // can sit at different indexes: Stop is 2 in IFilterControl but 9 in CBaseFilter, after the
    // seven operations of IBaseFilter.
    const Table tables[] = {
        {"IBaseFilter",
         {slot(&IBaseFilter::EnumPins), slot(&IBaseFilter::FindPin), slot(&IBaseFilter::JoinFlow),
          slot(&IBaseFilter::QueryFilterInfo), slot(&IBaseFilter::GetFilterType), slot(&IBaseFilter::SetParam),
          slot(&IBaseFilter::GetAgentId)}},
        {"IFilterControl",
         {slot(&IFilterControl::Stop), slot(&IFilterControl::Pause), slot(&IFilterControl::Run),
          slot(&IFilterControl::Step), slot(&IFilterControl::GetState), slot(&IFilterControl::GetRefClock),
          slot(&IFilterControl::SetRefClock), slot(&IFilterControl::GetMediaInfo),
          slot(&IFilterControl::ExecuteCommand)}},
        {"IEnumPins", {slot(&IEnumPins::Next), slot(&IEnumPins::Reset)}},
        {"IEnumFilters", {slot(&IEnumFilters::Next), slot(&IEnumFilters::Reset)}},
        {"IPin", {PIN_SLOTS(IPin)}},
        {"IMemInputPin",
         {slot(&IMemInputPin::Flush), slot(static_cast<HRESULT (IMemInputPin::*)(IMediaSample*)>(&IMemInputPin::Receive)),
          slot(static_cast<HRESULT (IMemInputPin::*)(BYTE*, int32_t)>(&IMemInputPin::Receive)),
          slot(&IMemInputPin::ReceiveReserved),
          slot(static_cast<HRESULT (IMemInputPin::*)(int, BYTE*, int)>(&IMemInputPin::ReceivePrivateInfo)),
          slot(static_cast<HRESULT (IMemInputPin::*)(BYTE*, int)>(&IMemInputPin::ReceivePrivateInfo))}},
        {"IMemOutputPin",
         {slot(static_cast<HRESULT (IMemOutputPin::*)(IMediaSample*)>(&IMemOutputPin::Deliver)),
          slot(static_cast<HRESULT (IMemOutputPin::*)(BYTE*, int32_t)>(&IMemOutputPin::Deliver)),
          slot(&IMemOutputPin::DeliverFlush),
          slot(static_cast<HRESULT (IMemOutputPin::*)(int, BYTE*, int)>(&IMemOutputPin::DeliverPrivateInfo)),
          slot(static_cast<HRESULT (IMemOutputPin::*)(BYTE*, int)>(&IMemOutputPin::DeliverPrivateInfo))}},
        {"IFlowManager",
         {slot(&IFlowManager::AddFilter), slot(&IFlowManager::ConnectDirect), slot(&IFlowManager::Disconnect),
          slot(&IFlowManager::EnumFilters), slot(&IFlowManager::FindFilterByName), slot(&IFlowManager::RemoveFilter),
          slot(&IFlowManager::SetRefClock), slot(&IFlowManager::PostEvent)}},
        {"IFlowContorl",
         {slot(&IFlowContorl::Run), slot(&IFlowContorl::Pause), slot(&IFlowContorl::Stop), slot(&IFlowContorl::Step),
          slot(&IFlowContorl::GetState)}},
        {"CBaseFilter", {FILTER_SLOTS(CBaseFilter)}},
        {"CVideoFilter", {FILTER_SLOTS(CVideoFilter), slot(&CVideoFilter::PostEOSEvent), slot(&CVideoFilter::CreateAgent)}},
        {"CEnumPins", {slot(&CEnumPins::Next), slot(&CEnumPins::Reset)}},
        {"CBasePin", {PIN_SLOTS(CBasePin), slot(&CBasePin::IsConnected)}},
        {"CBaseInputPin",
         {PIN_SLOTS(CBaseInputPin), slot(&CBaseInputPin::IsConnected), slot(&CBaseInputPin::Flush),
          slot(static_cast<InReceiveSample>(&CBaseInputPin::Receive)),
          slot(static_cast<InReceiveBytes>(&CBaseInputPin::Receive)), slot(&CBaseInputPin::ReceiveReserved),
          slot(static_cast<InInfoId>(&CBaseInputPin::ReceivePrivateInfo)),
          slot(static_cast<InInfo>(&CBaseInputPin::ReceivePrivateInfo)), slot(&CBaseInputPin::CheckStreaming)}},
        {"CBaseOutputPin",
         {PIN_SLOTS(CBaseOutputPin), slot(&CBaseOutputPin::IsConnected),
          slot(static_cast<OutDeliverSample>(&CBaseOutputPin::Deliver)),
          slot(static_cast<OutDeliverBytes>(&CBaseOutputPin::Deliver)), slot(&CBaseOutputPin::DeliverFlush),
          slot(static_cast<OutInfoId>(&CBaseOutputPin::DeliverPrivateInfo)),
          slot(static_cast<OutInfo>(&CBaseOutputPin::DeliverPrivateInfo))}},
    };
    // The failure message counts operations from 0, so "operation 3" is the one expected in slot
    // 5. A virtual inserted in the middle shifts the later ones, and EXPECT_EQ reports each of
    // them rather than stopping at the first.
    for (const Table& table : tables)
        for (size_t i = 0; i < table.slots.size(); ++i)
            EXPECT_EQ(table.slots[i], int(i) + 2) << table.name << " operation " << i;
}

// Used for both the interface and the class, so the two are held to one order, slots 2 to 15.
#define CLOCK_SLOTS(C)                                                                                      \
    slot(&C::GetSystemTime), slot(&C::GetCounterTime), slot(&C::GetPresentationTime),                        \
        slot(&C::SetPresentationTime), slot(&C::GetTimeOffset), slot(&C::SetTimeOffset), slot(&C::SetStartDelay), \
        slot(&C::SetThresholds), slot(&C::SetClockMode), slot(&C::GetClockMode), slot(&C::GetSnapshot),          \
        slot(&C::ResetStatus), slot(&C::GetCounts), slot(&C::ResetCounts)

// The manager's primary table holds all four interfaces, the events in an order of their own,
// then its hooks; each interface keeps its own order.
TEST(Slots, FlowManagerAndClockTables)
{
    // The index depends on the type a call goes through: GetEvent is 4 in IFlowEvent but 24 in
    // CFlowManager, whereas PostEvent is 9 in both IFlowManager and CFlowManager. The Reserved
    // entries must keep their places, or SetRate, GetRate and what follows would move up.
    const Table tables[] = {
        {"CFlowManager",
         {slot(&CFlowManager::AddFilter), slot(&CFlowManager::ConnectDirect), slot(&CFlowManager::Disconnect),
          slot(&CFlowManager::EnumFilters), slot(&CFlowManager::FindFilterByName), slot(&CFlowManager::RemoveFilter),
          slot(&CFlowManager::SetRefClock), slot(&CFlowManager::PostEvent), slot(&CFlowManager::Run),
          slot(&CFlowManager::Pause), slot(&CFlowManager::Stop), slot(&CFlowManager::Step), slot(&CFlowManager::GetState),
          slot(&CFlowManager::Reserved0), slot(&CFlowManager::Reserved1), slot(&CFlowManager::Reserved2),
          slot(&CFlowManager::Reserved3), slot(&CFlowManager::SetRate), slot(&CFlowManager::GetRate),
          slot(&CFlowManager::Reserved4), slot(&CFlowManager::Reserved5), slot(&CFlowManager::Reserved6),
          slot(&CFlowManager::GetEvent), slot(&CFlowManager::ClearEvents), slot(&CFlowManager::FreeEventParams),
          slot(&CFlowManager::SetEventOption), slot(&CFlowManager::HandleInternalEvent),
          slot(&CFlowManager::ConsumeEvent), slot(&CFlowManager::IsInternalEvent)}},
        {"IFlowSeeking",
         {slot(&IFlowSeeking::Reserved0), slot(&IFlowSeeking::Reserved1), slot(&IFlowSeeking::Reserved2),
          slot(&IFlowSeeking::Reserved3), slot(&IFlowSeeking::SetRate), slot(&IFlowSeeking::GetRate),
          slot(&IFlowSeeking::Reserved4), slot(&IFlowSeeking::Reserved5), slot(&IFlowSeeking::Reserved6)}},
        {"IFlowEvent",
         {slot(&IFlowEvent::SetEventOption), slot(&IFlowEvent::FreeEventParams), slot(&IFlowEvent::GetEvent),
          slot(&IFlowEvent::ClearEvents)}},
        {"CEnumFilters", {slot(&CEnumFilters::Next), slot(&CEnumFilters::Reset)}},
        {"IReferenceClock", {CLOCK_SLOTS(IReferenceClock)}},
        {"CReferenceClock", {CLOCK_SLOTS(CReferenceClock)}},
        {"IFilterSeeking", {slot(&IFilterSeeking::GetSeekingCaps), slot(&IFilterSeeking::SetFilterRate)}},
    };
    for (const Table& table : tables)
        for (size_t i = 0; i < table.slots.size(); ++i)
            EXPECT_EQ(table.slots[i], int(i) + 2) << table.name << " operation " << i;
}

// Pins single positions instead of whole tables: an entry may be renamed or changed before these,
// but none may be added or removed there.
TEST(Slots, WhatTheFrameworkCallsOnTheApplicationsObjects)
{
    EXPECT_EQ(slot(&IMediaSample::DeliveryDone), 10);     // the eleventh entry
    EXPECT_EQ(slot(&IMemAllocator::SetWritePointer), 9);  // the tenth entry
    EXPECT_EQ(slot(&IFlowManager::PostEvent), 9);         // where PostEOSEvent posts
    // The address of a destructor cannot be taken, so slot cannot be used here and a type trait
    // checks that it is virtual.
    EXPECT_TRUE(std::has_virtual_destructor_v<CFilterInstanceMap>);
}

}  // namespace
