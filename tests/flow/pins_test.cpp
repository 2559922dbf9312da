// pins_test.cpp: the connection protocol, the delivery walks and their answers, media type
// records, and the checks that end the process.
#include "filters.h"
#include "flow_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using flowsim::PlainFilter;
using flowsim::RefusingPin;
using flowsim::SampleAllocator;

// The framework's naming parameters take a plain char*, so literals pass through this cast;
// nothing may write through the result, since a string literal is read-only.
char* text(const char* s)
{
    return const_cast<char*>(s);
}

// An input pin that logs what reaches it and answers as told.
class LogPin : public CBaseInputPin {
public:
    // Each override logs its own prefix and hands back what Note returns, so a test can tell the
    // overloads apart: 188 bytes log "bytes 188", private info of size 8 without an id logs "info
    // size 8".
    HRESULT Receive(IMediaSample*) override { return Note("sample"); }
    HRESULT Receive(BYTE*, int32_t size) override { return Note("bytes " + std::to_string(size)); }
    HRESULT ReceivePrivateInfo(int id, BYTE*, int) override { return Note("info " + std::to_string(id)); }
    HRESULT ReceivePrivateInfo(BYTE*, int size) override { return Note("info size " + std::to_string(size)); }
    HRESULT DeliverValue(int32_t value) override { return Note("value " + std::to_string(value)); }
    HRESULT DeliverSignal() override { return Note("signal"); }
    HRESULT NotifyValue(int32_t value) override { return Note("notify " + std::to_string(value)); }

    std::string log;
    // May be changed between walks, to make one pin of a tee fail while the others succeed.
    HRESULT answer = S_OK;

private:
    // The entry is logged before the answer is given, so a pin told to fail still shows that the
    // walk reached it. The semicolon closes each entry, which lets a test compare a whole sequence
    // as one string.
    HRESULT Note(const std::string& what)
    {
        log += what + ";";
        return answer;
    }
};

// An output pin that counts the media types it is asked to check.
class CountingOutputPin : public CBaseOutputPin {
public:
    // Only type 99 is refused, and a refused type counts as a check too. The counter is how a test
    // shows that a connection made without a media type skips this call.
    HRESULT CheckMediaType(const MEDIA_TYPE* pmt) override
    {
        ++checks;
        return pmt->type == 99 ? S_FALSE : S_OK;
    }
    int checks = 0;
};

// A filter with one output pin and three input pins on filters of their own.
struct Tee {
    // The pins are connected in index order, which makes in[0], in[1], in[2] the order of every
    // walk. All connections come before the first Run because Connect refuses filters that are not
    // stopped. A constructor cannot use ASSERT_EQ, so a failed connection is only recorded and the
    // test goes on.
    Tee()
    {
        source.AddPin(&out, text("out"));
        for (int i = 0; i < 3; ++i) {
            sinks[i].AddPin(&in[i], text("in"));
            EXPECT_EQ(out.Connect(&in[i], nullptr), S_OK);
        }
        source.Run();
        for (PlainFilter& sink : sinks)
            sink.Run();
    }
    // Members are destroyed in reverse order, so the pins go before the filters they were added
    // to.
    PlainFilter source, sinks[3];
    CountingOutputPin out;
    LogPin in[3];
};

// Googletest allows one stdout capture at a time, so fn must not start another, and calls of this
// function must not nest.
std::string captured(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// The steps share one set of pins and build on each other: which answer a call gives depends on
// the connections and filter states left by the lines above it, so moving a step changes what
// later ones must expect.
TEST(Pins, ConnectionsRunFromAnOutputPinToInputPins)
{
    PlainFilter up, down, other;
    CountingOutputPin out, out2;
    CBaseInputPin in;
    RefusingPin refusing(7);
    up.AddPin(&out, text("out"));
    other.AddPin(&out2, text("out"));
    down.AddPin(&in, text("in"));
    down.AddPin(&refusing, text("picky"));

    HRESULT hr = S_OK;
    EXPECT_EQ(captured([&] { hr = in.Connect(&out, nullptr); }), "CBasePin::Connnect: Must be used for output pin only\n");
    EXPECT_EQ(hr, E_WRONG_DIRECTION);
    MEDIA_TYPE mt;
    EXPECT_EQ(captured([&] { hr = out.ReceiveConnection(&out2, &mt); }),
              "CBasePin::ReceiveConnection: Must be used for input pin only\n");
    EXPECT_EQ(hr, E_WRONG_DIRECTION);
    // The pin is also an input offered to an input, yet the answer is E_SELF_CONNECT: the identity
    // check comes before the direction check.
    EXPECT_EQ(in.ReceiveConnection(&in, &mt), E_SELF_CONNECT);
    EXPECT_EQ(refusing.ReceiveConnection(&in, &mt), E_DIRECTION_MISMATCH);

    // A refused media type records nothing on either side; so does one the output pin refuses.
    mt.type = 3;
    // The pin built with 7 refuses type 3 here and accepts type 7 further down.
    EXPECT_EQ(out.Connect(&refusing, &mt), E_MEDIA_TYPE_REJECTED);
    mt.type = 99;
    // Here the input pin has no objection; the refusal comes from the output pin's own check of
    // type 99.
    EXPECT_EQ(out.Connect(&in, &mt), E_MEDIA_TYPE_REJECTED);
    EXPECT_FALSE(out.IsConnected());
    EXPECT_FALSE(refusing.IsConnected());
    EXPECT_FALSE(in.IsConnected());
    // Without a media type the output pin offers its own and checks none.
    out.checks = 0;
    // The pin's own type must be 7, or the picky input would refuse the offer made for the null
    // argument.
    out.m_mediaType.type = 7;
    EXPECT_EQ(out.Connect(&refusing, nullptr), S_OK);
    EXPECT_EQ(out.checks, 0);

    // An output pin may hold several connections, an input pin one. This is the second for out,
    // and the order of connecting is the order in which the list is returned below.
    ASSERT_EQ(out.Connect(&in, nullptr), S_OK);
    EXPECT_EQ(captured([&] { hr = out.Connect(&in, nullptr); }), "CBasePin::Connect: Pin Already connected\n");
    EXPECT_EQ(hr, E_ALREADY_CONNECTED);
    EXPECT_EQ(out2.Connect(&in, nullptr), E_ALREADY_CONNECTED);

    IPin** pins = nullptr;
    int count = 0;
    // With null arguments the call only answers whether there is a connection: S_OK here, S_FALSE
    // for out2 below.
    EXPECT_EQ(out.GetConnectedPins(nullptr, nullptr), S_OK);
    ASSERT_EQ(out.GetConnectedPins(&pins, &count), S_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pins[0], &refusing);
    EXPECT_EQ(pins[1], &in);
    // The returned array belongs to the caller and is released with free, not delete[].
    free(pins);
    ASSERT_EQ(in.GetConnectedPins(&pins, &count), S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(pins[0], &out);
    free(pins);
    // A non-null dummy, never dereferenced: finding nullptr afterwards proves that the call itself
    // cleared the pointer for an empty list.
    pins = reinterpret_cast<IPin**>(&count);
    EXPECT_EQ(out2.GetConnectedPins(nullptr, nullptr), S_FALSE);
    ASSERT_EQ(out2.GetConnectedPins(&pins, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pins, nullptr);

    // Connections change only while the filters at both ends are stopped.
    down.Run();
    // The input is both taken and on a running filter; the existing connection is reported first.
    EXPECT_EQ(out2.Connect(&in, nullptr), E_ALREADY_CONNECTED);
    EXPECT_EQ(in.Disconnect(), E_FILTER_NOT_STOPPED);
    EXPECT_EQ(out.Disconnect(), E_FILTER_NOT_STOPPED);  // nothing changes: every input is checked first
    EXPECT_TRUE(in.IsConnected());
    EXPECT_TRUE(refusing.IsConnected());
    ASSERT_EQ(out.GetConnectedPins(&pins, &count), S_OK);
    EXPECT_EQ(count, 2);
    free(pins);
    down.Stop();

    ASSERT_EQ(in.Disconnect(), S_OK);
    EXPECT_EQ(in.Disconnect(), S_FALSE);
    // This succeeds only if the input's Disconnect also took it off the output pin's list; a
    // leftover entry would give E_ALREADY_CONNECTED.
    ASSERT_EQ(out.Connect(&in, nullptr), S_OK);
    // Disconnecting the output pin frees all its inputs in one call, while an input pin ends only
    // its own connection.
    ASSERT_EQ(out.Disconnect(), S_OK);
    EXPECT_FALSE(in.IsConnected());
    EXPECT_FALSE(refusing.IsConnected());
    EXPECT_EQ(out.Disconnect(), S_FALSE);
    EXPECT_EQ(out2.Connect(&in, nullptr), S_OK);  // free again

    // Only the output side runs now and the input pin is free, so the refusal comes from the
    // upstream filter's state.
    up.Run();
    EXPECT_EQ(out.Connect(&refusing, nullptr), E_FILTER_NOT_STOPPED);
}

// Has the signature of malloc so that it can take its place in the array's allocation hook.
void* no_memory(size_t)
{
    return nullptr;
}

TEST(Pins, AConnectionTheListCannotHoldIsUndone)
{
    PlainFilter up, down;
    CBaseOutputPin out;
    CBaseInputPin a, b, c;
    up.AddPin(&out, text("out"));
    down.AddPin(&a, text("a"));
    down.AddPin(&b, text("b"));
    down.AddPin(&c, text("c"));
    ASSERT_EQ(out.Connect(&a, nullptr), S_OK);
    ASSERT_EQ(out.Connect(&b, nullptr), S_OK);
    // The hook is shared by every array in the process, so it is swapped just around the one call
    // and put back before anything else may grow. Two connections are already held; the third is
    // the one that needs memory.
    ulDArrayAllocate = no_memory;
    EXPECT_EQ(out.Connect(&c, nullptr), E_FAIL);
    ulDArrayAllocate = std::malloc;
    // If the input kept its half of the failed connection, the retry below would answer
    // E_ALREADY_CONNECTED.
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(out.Connect(&c, nullptr), S_OK);
}

// An input pin whose media type check lets no caller through until two are inside it, so two
// connections have both passed the "already connected" check before either records itself.
class MeetingPin : public CBaseInputPin {
public:
    // Works as a barrier: the first caller raises the count to 1 and polls, the second raises it
    // to 2 and both leave. The count never goes down, so the pin serves one meeting only; later
    // checks pass at once.
    HRESULT CheckMediaType(const MEDIA_TYPE*) override
    {
        ++inside;
        while (inside < 2)  // the other connection is on its way; the test's time limit bounds it
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return S_OK;
    }
    std::atomic<int> inside{0};
};

TEST(PinsThreaded, TwoOutputPinsConnectingOneInputPinAtOnce)
{
    PlainFilter sink, sources[2];
    MeetingPin in;
    CBaseOutputPin outs[2];
    sink.AddPin(&in, text("in"));
    for (int i = 0; i < 2; ++i)
        sources[i].AddPin(&outs[i], text("out"));
    // Both slots start with a code that neither thread is expected to return. The join below makes
    // the other thread's result visible before it is read.
    HRESULT results[2] = {E_NULL_POINTER, E_NULL_POINTER};
    std::thread other([&] { results[1] = outs[1].Connect(&in, nullptr); });
    results[0] = outs[0].Connect(&in, nullptr);
    other.join();
    // Either thread may win. If both failed, winner becomes 1 and the S_OK check catches it; if
    // both succeeded, the check on the loser does.
    int winner = results[0] == S_OK ? 0 : 1;
    EXPECT_EQ(results[winner], S_OK);
    EXPECT_EQ(results[1 - winner], E_ALREADY_CONNECTED);
    EXPECT_EQ(in.m_pConnectedPin.load(), &outs[winner]);
    // The loser must not keep a list entry for an input that points to the other output pin.
    EXPECT_EQ(outs[winner].m_connectedPins.GetCount(), 1);
    EXPECT_EQ(outs[1 - winner].m_connectedPins.GetCount(), 0);
    EXPECT_EQ(in.Disconnect(), S_OK);
}

TEST(Pins, MediaTypes)
{
    char blockA[] = "format", blockB[] = "format", blockC[] = "formax";
    MEDIA_TYPE a, b;
    EXPECT_EQ(a, b);
    a.SetType(1), a.SetSubtype(2), a.SetParam1(3), a.SetParam2(4), a.SetFormat(blockA, 6);
    b = a;
    b.SetFormat(blockB, 6);
    EXPECT_EQ(a, b);  // different blocks, the same bytes
    // "format" and "formax" have the same length and differ in the sixth byte alone, so only a
    // comparison of the contents can tell them apart.
    b.SetFormat(blockC, 6);
    EXPECT_NE(a, b);
    // The first five bytes are the same in both blocks, leaving the size as the only difference.
    b.SetFormat(blockC, 5);
    EXPECT_NE(a, b);  // sizes differ
    void* format;
    int32_t size;
    b.GetFormat(&format, &size);
    // The record keeps the caller's pointer, not a copy of the bytes, so a block must outlive the
    // records that refer to it.
    EXPECT_EQ(format, blockC);
    EXPECT_EQ(size, 5);

    PlainFilter filter;
    CBaseInputPin in;
    filter.AddPin(&in, text("in"));
    // The record still holds the values set above; an unconnected pin resets it to the defaults as
    // well as answering S_FALSE.
    EXPECT_EQ(in.ConnectionMediaType(&a), S_FALSE);
    EXPECT_EQ(a, MEDIA_TYPE());
}

TEST(Pins, AWalkEndsAtAStoppedFilter)
{
    Tee tee;
    // The middle pin is the telling choice: in[0] is served, the walk ends at in[1], and in[2]
    // must not be asked although its filter runs.
    tee.sinks[1].Stop();
    SampleAllocator allocator(1, 16);
    IMediaSample* sample;
    ASSERT_EQ(allocator.GetBuffer(&sample, 0), S_OK);
    EXPECT_EQ(tee.out.Deliver(sample), S_FALSE);
    EXPECT_EQ(allocator.Outstanding(), 1);  // not done: the walk was cut short
    // After the cut walk the state is 2 at the pin where it ended and 1 at the pin that took the
    // sample.
    int32_t state = 0;
    tee.in[1].GetDeliveryState(&state);
    EXPECT_EQ(state, 2);
    tee.in[0].GetDeliveryState(&state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(tee.in[0].log, "sample;");
    EXPECT_EQ(tee.in[1].log, "");
    EXPECT_EQ(tee.in[2].log, "");
    EXPECT_EQ(tee.out.Deliver(nullptr, 0), S_FALSE);
    EXPECT_EQ(tee.out.DeliverValue(5), S_FALSE);  // a stop ends every walk, these too

    tee.sinks[1].Run();
    // The same sample can be delivered again because the cut walk left it outstanding.
    EXPECT_EQ(tee.out.Deliver(sample), S_OK);
    EXPECT_EQ(allocator.Outstanding(), 0);  // one DeliveryDone after the whole walk
}

TEST(Pins, EveryWalkReachesEveryPinInOrder)
{
    Tee tee;
    BYTE bytes[188] = {};
    EXPECT_EQ(tee.out.Deliver(bytes, 188), S_OK);
    EXPECT_EQ(tee.out.DeliverPrivateInfo(9, bytes, 4), S_OK);
    EXPECT_EQ(tee.out.DeliverPrivateInfo(bytes, 8), S_OK);
    EXPECT_EQ(tee.out.DeliverValue(3), S_OK);
    EXPECT_EQ(tee.out.DeliverSignal(), S_OK);
    EXPECT_EQ(tee.out.NotifyValue(4), S_OK);
    for (LogPin& pin : tee.in)
        EXPECT_EQ(pin.log, "bytes 188;info 9;info size 8;value 3;signal;notify 4;");

    // Answers: the walk's operations return the last pin's, the required ones the first
    // failure (the walk still reaches every pin); values and signals answer S_OK.
    tee.in[1].answer = E_FAIL;
    // in[1] fails and in[2] succeeds. NotifyValue reports the first failure, E_FAIL; DeliverValue
    // ignores answers; the byte delivery returns the last pin's S_OK.
    EXPECT_EQ(tee.out.NotifyValue(1), E_FAIL);
    EXPECT_EQ(tee.out.DeliverValue(1), S_OK);
    EXPECT_EQ(tee.out.Deliver(bytes, 1), S_OK);
    tee.in[2].answer = E_BAD_ARGUMENT;
    // Now in[1] and in[2] fail with different codes, which separates the rules: private info
    // returns the last pin's E_BAD_ARGUMENT, the sample delivery below the first failure, E_FAIL.
    EXPECT_EQ(tee.out.DeliverPrivateInfo(bytes, 1), E_BAD_ARGUMENT);
    SampleAllocator allocator(1, 16);
    IMediaSample* sample;
    ASSERT_EQ(allocator.GetBuffer(&sample, 0), S_OK);
    EXPECT_EQ(tee.out.Deliver(sample), E_FAIL);
    // Failing pins, unlike a stopped filter, do not keep the sample outstanding.
    EXPECT_EQ(allocator.Outstanding(), 0);
    EXPECT_EQ(tee.in[2].log.substr(tee.in[2].log.size() - 7), "sample;");

    // Allocators and write pointers reach each pin's allocator.
    SampleAllocator a1(1, 16), a2(1, 16);
    EXPECT_EQ(tee.out.SetAllocator(&a1), S_OK);
    // Replacing one pin's allocator leaves a1 with in[0] and in[1], so a single walk counts 2 on
    // a1 and 1 on a2.
    tee.in[2].SetAllocator(&a2);
    IMemAllocator* allocatorOut = nullptr;
    EXPECT_EQ(tee.out.GetAllocator(&allocatorOut), S_OK);
    EXPECT_EQ(allocatorOut, &a1);
    BYTE* write = bytes + 10;
    EXPECT_EQ(tee.out.SetWritePointer(write), S_OK);
    EXPECT_EQ(a1.WritePointers(), 2);
    EXPECT_EQ(a2.WritePointers(), 1);
    EXPECT_EQ(a2.LastWritePointer(), write);
    // in[0] now reports the error, but in[1] still passes the pointer on, raising a1 from 2 to 3.
    // Only the first 15 characters of the message are compared.
    tee.in[0].SetAllocator(nullptr);
    EXPECT_EQ(captured([&] { EXPECT_EQ(tee.out.SetWritePointer(write), E_NULL_POINTER); }).substr(0, 15),
              "ERROR_DETECT in");
    EXPECT_EQ(a1.WritePointers(), 3);  // the walk went on
}

TEST(Pins, WalksWithoutPins)
{
    PlainFilter filter;
    CBaseOutputPin out;
    filter.AddPin(&out, text("out"));
    BYTE bytes[4];
    // Without pins, data and flushes fail, while values, signals and notifications count as
    // delivered to nobody.
    EXPECT_EQ(out.Deliver(bytes, 4), E_NOT_CONNECTED);
    EXPECT_EQ(out.DeliverFlush(), E_NOT_CONNECTED);
    EXPECT_EQ(out.DeliverValue(1), S_OK);
    EXPECT_EQ(out.DeliverSignal(), S_OK);
    EXPECT_EQ(out.NotifyValue(1), S_OK);
    SampleAllocator allocator(1, 16);
    IMediaSample* sample;
    ASSERT_EQ(allocator.GetBuffer(&sample, 0), S_OK);
    // The sample goes back to its allocator even when no pin takes it, so the caller need not
    // release it after this error.
    EXPECT_EQ(out.Deliver(sample), E_NOT_CONNECTED);
    EXPECT_EQ(allocator.Outstanding(), 0);  // still done
}

TEST(Pins, AFlushThatDoesNotEndFailsAfterTheLimit)
{
    // The limit is static and applies to every filter, so it is lowered for this one flush and
    // raised again before later tests run.
    CBaseFilter::SetFlushWaitLimit(200);
    Tee tee;  // the plain sinks have no thread to end a flush
    std::string out = captured([&] { EXPECT_EQ(tee.out.DeliverFlush(), E_FAIL); });
    EXPECT_NE(out.find("CBaseInputPin::Flush: the filter did not end the flush in time\n"), std::string::npos);
    CBaseFilter::SetFlushWaitLimit(10000);

    // A stopped input filter answers at once; a streaming check sees the stop.
    tee.sinks[0].Stop();
    // A stopped filter has no flush to wait for, so this returns S_OK although the same kind of
    // sink ran into the limit above.
    EXPECT_EQ(tee.in[0].Flush(), S_OK);
    EXPECT_EQ(tee.in[0].CheckStreaming(), E_FILTER_STOPPED);
    EXPECT_EQ(tee.in[1].CheckStreaming(), S_OK);
}

// An IPin that says it is an output pin but is none of the framework's.
class ForeignPin : public CBasePin {
public:
    // Claiming the output direction gets this pin past the direction checks, so the cases below
    // reach the check on the pin's class.
    ForeignPin() : CBasePin(PINDIR_OUTPUT) {}
    HRESULT GetConnectedPins(IPin***, int*) override { return S_FALSE; }
    HRESULT Disconnect() override { return S_FALSE; }
    HRESULT GetAllocator(IMemAllocator**) override { return E_FAIL; }
    HRESULT SetAllocator(IMemAllocator*) override { return E_FAIL; }
};

TEST(PinsDeathTest, NullPointersAndPinsOfTheWrongClassEndTheProcess)
{
    // In this style each death test runs in a freshly started copy of the test program instead of
    // a bare fork, which matters in a binary whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* file;
        // A plain function pointer takes only lambdas without captures, so every case builds its
        // own objects in the process that is to die.
        void (*run)();
    };
    static const Case cases[] = {
        {"Connect null", "pins.cpp",
         [] {
             PlainFilter f;
             CBaseOutputPin out;
             f.AddPin(&out, text("out"));
             out.Connect(nullptr, nullptr);
         }},
        {"Connect to itself", "pins.cpp",
         [] {
             CBaseOutputPin out;
             out.Connect(&out, nullptr);
         }},
        {"ReceiveConnection null", "pins.cpp",
         [] {
             CBaseInputPin in;
             in.ReceiveConnection(nullptr, nullptr);
         }},
        {"ReceiveConnection from a foreign pin", "pins.cpp",
         [] {
             PlainFilter f;
             CBaseInputPin in;
             ForeignPin foreign;
             f.AddPin(&in, text("in"));
             f.AddPin(&foreign, text("foreign"));
             MEDIA_TYPE mt;
             in.ReceiveConnection(&foreign, &mt);
         }},
        {"Connect from a foreign output pin", "pins.cpp",
         [] {
             PlainFilter f;
             ForeignPin foreign;
             CBaseInputPin in;
             f.AddPin(&foreign, text("foreign"));
             f.AddPin(&in, text("in"));
             foreign.Connect(&in, nullptr);
         }},
        {"ConnectionMediaType null", "pins.cpp", [] { CBaseInputPin().ConnectionMediaType(nullptr); }},
        {"QueryPinInfo null", "pins.cpp", [] { CBaseInputPin().QueryPinInfo(nullptr); }},
        {"Deliver null sample", "pins.cpp", [] { CBaseOutputPin().Deliver(static_cast<IMediaSample*>(nullptr)); }},
        {"GetAllocator unconnected", "pins.cpp",
         [] {
             IMemAllocator* a;
             CBaseOutputPin().GetAllocator(&a);
         }},
        {"Flush without a filter", "pins.cpp", [] { CBaseInputPin().Flush(); }},
        {"CheckStreaming unconnected", "pins.cpp", [] { CBaseInputPin().CheckStreaming(); }},
        {"JoinFilter twice", "pins.cpp",
         [] {
             PlainFilter f;
             CBaseInputPin in;
             f.AddPin(&in, text("in"));
             in.JoinFilter(&f, text("again"));
         }},
        {"EnumPins null", "base_filter.cpp", [] { CBaseFilter().EnumPins(nullptr); }},
        {"GetState null", "base_filter.cpp", [] { CBaseFilter().GetState(nullptr); }},
        {"QueryFilterInfo null", "base_filter.cpp", [] { CBaseFilter().QueryFilterInfo(nullptr); }},
        {"AddPin null", "base_filter.cpp", [] { CBaseFilter().AddPin(nullptr, text("x")); }},
        {"SetRefClock without a graph", "base_filter.cpp", [] { CBaseFilter().SetRefClock(nullptr); }},
        {"CEnumPins null", "base_filter.cpp", [] { CEnumPins enumerator(nullptr); }},
    };
    // EXPECT_DEATH matches stderr only, hence the redirection of the check's stdout message. The
    // pattern fixes the source file but accepts any line number, so edits to the framework do not
    // break the cases.
    for (const Case& c : cases)
        EXPECT_DEATH(with_stdout_on_stderr(c.run), std::string("\\[DASSERT\\] ") + c.file + ":[0-9]+\n")
            << c.name;
}

}  // namespace
