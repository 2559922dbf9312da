// records_test.cpp: the generated records and their XDR routines against the firmware's own
// layout of the interface table, and golden wire bytes for the layouts that are easy to get wrong.
#include "rpc_records.h"

#include "rpc_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace wire = sim::rpc::wire;

// One record type without its C++ type: the name finds the firmware's layout, the routine is
// called through the generic XDR signature, and the size is the one this compiler gave the struct.
struct RecordUnderTest {
    const char* name;
    xdrproc_t routine;
    size_t size;
};

// The included list expands RECORD once per record, so a record added to the list is tested
// without a change here.
const RecordUnderTest kAll[] = {
#define RECORD(R) {#R, xdr_routine<xdr_##R>, sizeof(R)},
#include "firmware_records.inc"
#undef RECORD
};

// The leaf's value as the host holds it in the record's memory.
int64_t host_value(const wire::Leaf& leaf, const unsigned char* memory)
{
    const unsigned char* p = memory + leaf.memory;
    // The argument only picks the type; its value is overwritten. Widening to 64 bits keeps the
    // sign, so a byte 0xff gives -1 as I8 and 255 as U8.
    auto as = [p](auto v) {
        memcpy(&v, p, sizeof v);
        return static_cast<int64_t>(v);
    };
    switch (leaf.kind) {
    case wire::Kind::U8:
        return as(uint8_t{});
    case wire::Kind::I8:
        return as(int8_t{});
    case wire::Kind::U16:
        return as(uint16_t{});
    case wire::Kind::I16:
        return as(int16_t{});
    case wire::Kind::I32:
        return as(int32_t{});
    case wire::Kind::U32:
        return as(uint32_t{});
    case wire::Kind::I64:
        return as(int64_t{});
    }
    return 0;
}

// Sizes on the wire. Unlike standard XDR, which widens small values to four bytes, bytes and half
// words travel here in their own size. The default covers both 32-bit kinds.
unsigned leaf_bytes(wire::Kind kind)
{
    switch (kind) {
    case wire::Kind::U8:
    case wire::Kind::I8:
        return 1;
    case wire::Kind::U16:
    case wire::Kind::I16:
        return 2;
    case wire::Kind::I64:
        return 8;
    default:
        return 4;
    }
}

// Fill value for buffers before encoding; a byte that still holds it afterwards was skipped.
constexpr unsigned char kUntouched = 0xEE;

TEST(RpcRecords, EveryRecordTravelsAsTheFirmwareReadsIt)
{
    EXPECT_EQ(std::size(kAll), 224u + 3u);  // the interface's records and the runtime's three
    for (const RecordUnderTest& r : kAll) {
        SCOPED_TRACE(r.name);
        const wire::Record* layout = wire::find_record(r.name);
        ASSERT_NE(layout, nullptr);
        ASSERT_EQ(r.size, layout->memorySize);
        // The buffers below have a fixed 256 bytes, so a larger record must stop the test before
        // it overruns them.
        ASSERT_LE(r.size, 256u);

        // Every memory byte distinct enough that a leaf read from the wrong place shows.
        alignas(16) unsigned char memory[256], encoded[256], decoded[256];
        // 37 is odd, so the 256 values are all different: 11, 48, 85 and so on, modulo 256.
        for (size_t i = 0; i < sizeof memory; ++i)
            memory[i] = static_cast<unsigned char>(i * 37 + 11);
        memset(encoded, kUntouched, sizeof encoded);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(encoded), layout->memorySize, XDR_ENCODE);
        ASSERT_TRUE(r.routine(&x, memory));
        // The record may be shorter on the wire than in memory: AUDIO_ARG_218 takes 60 bytes in
        // memory and 56 on the wire.
        EXPECT_EQ(XDR_GETPOS(&x), layout->wireLength);

        std::vector<bool> covered(sizeof encoded, false);
        for (const wire::Leaf* leaf = layout->leaves; leaf != layout->leaves + layout->leafCount; ++leaf) {
            SCOPED_TRACE(leaf->path);
            EXPECT_EQ(wire::read_leaf(*leaf, encoded), host_value(*leaf, memory));
            // Marks the bytes that belong to a field. Whatever stays unmarked is a gap or lies
            // past the end, and the encoder must step over it without writing.
            for (unsigned i = 0; i < leaf_bytes(leaf->kind); ++i)
                covered[leaf->wire + i] = true;
        }
        for (size_t i = 0; i < sizeof encoded; ++i)
            EXPECT_TRUE(covered[i] || encoded[i] == kUntouched) << "byte " << i << " is written but is no field's";

        memset(decoded, 0, sizeof decoded);
        // The same stream object now reads back what was encoded. The fields are compared one by
        // one and not the whole memory, since padding does not travel.
        xdrmem_create(&x, reinterpret_cast<char*>(encoded), layout->wireLength, XDR_DECODE);
        ASSERT_TRUE(r.routine(&x, decoded));
        for (const wire::Leaf* leaf = layout->leaves; leaf != layout->leaves + layout->leafCount; ++leaf)
            EXPECT_EQ(host_value(*leaf, decoded), host_value(*leaf, memory)) << leaf->path;

        // One byte short: the last field does not fit, the ones before it are written.
        memset(encoded, kUntouched, sizeof encoded);
        xdrmem_create(&x, reinterpret_cast<char*>(encoded), layout->wireLength - 1u, XDR_ENCODE);
        EXPECT_FALSE(r.routine(&x, memory));
        for (const wire::Leaf* leaf = layout->leaves; leaf != layout->leaves + layout->leafCount; ++leaf) {
            // The stream is one byte shorter than the record, so a field fits when its end is
            // below the full length. In the five bytes of AUDIO_ARG_129 the word ends at 4 and
            // fits, while the byte after it ends at 5 and does not.
            bool fits = leaf->wire + leaf_bytes(leaf->kind) < layout->wireLength;
            EXPECT_TRUE(!fits || wire::read_leaf(*leaf, encoded) == host_value(*leaf, memory)) << leaf->path;
        }
    }
}

TEST(RpcRecords, InterfaceHasItsStatedProcedures)
{
    size_t video = 0, audio = 0;
    for (size_t i = 0; i < wire::kProcedureCount; ++i) {
        // The comparison adds 1 or 0, so this counts the procedures of each program.
        video += wire::kProcedures[i].program == 100;
        audio += wire::kProcedures[i].program == 201;
    }
    EXPECT_EQ(video, 127u);
    EXPECT_EQ(audio, 81u);
}

// Golden bytes, written out here from the wire rules; -1 marks a byte the encoder must not touch.
std::vector<int> be32(uint32_t v)
{
    // Highest byte first: 0x842 gives 0, 0, 8, 0x42.
    return {int(v >> 24), int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)};
}
std::vector<int> be16(uint16_t v)
{
    return {v >> 8, v & 0xff};
}
std::vector<int> cat(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<int> repeat(int byte, int n)
{
    return std::vector<int>(size_t(n), byte);
}

// Keeps its own copy of the record, so the table can outlive the local variables it was built
// from. The routine wants a non-const pointer, hence the mutable lambda. Wrapping hides the record
// type and lets all rows share one table.
template <typename R>
std::function<bool(XDR*)> encoder(R record, bool_t (*routine)(XDR*, R*))
{
    return [record, routine](XDR* x) mutable { return routine(x, &record) != 0; };
}

// Two independent checks on one record: the encoder's bytes, and the values the simulated firmware
// reads out of those bytes.
struct Golden {
    const char* record;
    std::function<bool(XDR*)> encode;
    std::vector<int> bytes;
    std::vector<std::pair<const char*, int64_t>> fields;  // as the firmware reads them
};

std::vector<Golden> golden()
{
    AUDIO_ARG_218 a218{};
    a218.f0 = 0x11223344;
    a218.f4 = 0x55;
    // The fields have separate names and are no array, so they are set through a list of pointers.
    // Bytes get 1 and words 2, which makes the place where one group ends visible on the wire.
    for (int8_t* b : {&a218.f5.f0, &a218.f5.f1, &a218.f5.f2, &a218.f5.f3, &a218.f5.f4, &a218.f5.f5, &a218.f5.f6,
                      &a218.f5.f7, &a218.f5.f8, &a218.f5.f9})
        *b = 1;
    for (int32_t* w : {&a218.f5.f12, &a218.f5.f16, &a218.f5.f20, &a218.f5.f24, &a218.f5.f28, &a218.f5.f32,
                       &a218.f5.f36, &a218.f5.f40, &a218.f5.f44, &a218.f5.f48})
        *w = 2;

    VIDEO_ARG_3186 a3186{};
    a3186.plane = 1;
    a3186.objectId = 3;
    a3186.f5 = 0xff;
    a3186.rect = {10, 20, 640, 480};
    a3186.colorFormat = 7;
    a3186.f20 = 0;
    a3186.key = 0x842;
    a3186.alpha = 0x80;
    a3186.linear = 1;
    a3186.palette = 2;
    a3186.felics = 0;
    a3186.f38 = 0;
    a3186.f39 = 0;
    // Each array has its own range and each element its own value, so swapped arrays or elements
    // change the bytes.
    for (int i = 0; i < 4; ++i) {
        a3186.x[i] = uint16_t(0x100 + i);
        a3186.y[i] = uint16_t(0x200 + i);
        a3186.pitch[i] = uint16_t(0x300 + i);
        a3186.address[i] = 0x04000000 + i;
    }
    a3186.f80 = 0x77;
    a3186.update = 1;

    AUDIO_ARG_212 a212{};
    a212.f0 = 1;
    a212.f4 = {2, 3, 0x1011, 0x1012, 0x1013, 0x1014, 0x1015};

    VIDEO_ARG_3190 a3190{};
    // Negative on purpose: it travels as 0xff and must come back as -1, not 255.
    a3190.f0 = -1;
    a3190.f1 = 2;
    for (int i = 0; i < 4; ++i)
        a3190.colors[i] = {uint8_t(0x10 * i + 1), uint8_t(0x10 * i + 2), uint8_t(0x10 * i + 3), 1};
    a3190.f20 = 5;
    a3190.f24 = -2;

    // Words start at multiples of four on the wire. VIDEO_ARG_3010 has a word and three bytes,
    // which end at 7, so byte 7 is skipped (-1) and the last word starts at 8.
    return {
        {"AUDIO_ARG_129",
         encoder(AUDIO_ARG_129{3, 1}, xdr_AUDIO_ARG_129),
         {0, 0, 0, 3, 1},
         {{"f0", 3}, {"hdmi_mute", 1}}},
        {"AUDIO_ARG_119", encoder(AUDIO_ARG_119{1, 2, 3}, xdr_AUDIO_ARG_119), {0, 0, 0, 1, 2, 3}, {{"f5", 3}}},
        {"VIDEO_ARG_3010",
         encoder(VIDEO_ARG_3010{7, 1, 1, 0, 1}, xdr_VIDEO_ARG_3010),
         {0, 0, 0, 7, 1, 1, 0, -1, 0, 0, 0, 1},
         {{"standard", 7}, {"progressive", 1}, {"useHdmi", 1}, {"outputFlag", 0}, {"boardValue", 1}}},
        {"VIDEO_ARG_3161", encoder(VIDEO_ARG_3161{0x1234, 9}, xdr_VIDEO_ARG_3161), {0x12, 0x34, 9}, {{"f0", 0x1234}}},
        {"VIDEO_ARG_3080",
         encoder(VIDEO_ARG_3080{1, {1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 1}, 0xaa}, xdr_VIDEO_ARG_3080),
         cat({be32(1), be16(1), be16(2), be16(3), be16(4), be16(5), be16(6), be16(7), be16(8), {9, 10, 11, 1, 0xaa}}),
         {{"rect2.height", 8}, {"color.f3", 1}, {"flag", 0xaa}}},
        {"AUDIO_ARG_212",
         encoder(a212, xdr_AUDIO_ARG_212),
         cat({be32(1), be32(2), be32(3), be16(0x1011), be16(0x1012), be16(0x1013), be16(0x1014), be16(0x1015)}),
         {{"f4.f8", 0x1011}, {"f4.f16", 0x1015}}},
        // The nested record follows the u8 at once on the wire (offset 5), not at its memory offset 8.
        {"AUDIO_ARG_218",
         encoder(a218, xdr_AUDIO_ARG_218),
         cat({be32(0x11223344), {0x55}, repeat(1, 10), {-1}, be32(2), be32(2), be32(2), be32(2), be32(2), be32(2),
              be32(2), be32(2), be32(2), be32(2)}),
         {{"f4", 0x55}, {"f5.f9", 1}, {"f5.f12", 2}, {"f5.f48", 2}}},
        // Bytes 14-15 and 29-31 are skipped; the record ends with byte 81.
        {"VIDEO_ARG_3186",
         encoder(a3186, xdr_VIDEO_ARG_3186),
         cat({be32(1), {3, 0xff}, be16(10), be16(20), be16(640), be16(480), {-1, -1}, be32(7), be32(0), be32(0x842),
              {0x80, -1, -1, -1}, be32(1), {2, 0, 0, 0}, be16(0x100), be16(0x101), be16(0x102), be16(0x103),
              be16(0x200), be16(0x201), be16(0x202), be16(0x203), be16(0x300), be16(0x301), be16(0x302), be16(0x303),
              be32(0x04000000), be32(0x04000001), be32(0x04000002), be32(0x04000003), {0x77, 1}}),
         {{"objectId", 3}, {"rect.height", 480}, {"key", 0x842}, {"linear", 1}, {"y[3]", 0x203}, {"update", 1}}},
        {"VIDEO_ARG_3190",
         encoder(a3190, xdr_VIDEO_ARG_3190),
         cat({{0xff, 2}, {1, 2, 3, 1, 0x11, 0x12, 0x13, 1, 0x21, 0x22, 0x23, 1, 0x31, 0x32, 0x33, 1}, {-1, -1}, be32(5),
              be32(uint32_t(-2))}),
         {{"f0", -1}, {"colors[2].f1", 0x22}, {"f20", 5}, {"f24", -2}}},
    };
}

TEST(RpcRecords, GoldenBytes)
{
    for (const Golden& g : golden()) {
        SCOPED_TRACE(g.record);
        alignas(16) unsigned char buffer[128];
        memset(buffer, kUntouched, sizeof buffer);
        const wire::Record* layout = wire::find_record(g.record);
        ASSERT_NE(layout, nullptr);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(buffer), layout->memorySize, XDR_ENCODE);
        ASSERT_TRUE(g.encode(&x));
        // Must hold before the bytes are compared, as the loop below runs over the expected
        // length.
        ASSERT_EQ(XDR_GETPOS(&x), g.bytes.size());
        // The skipped bytes go along with their fill value, so the decoder has to ignore the gaps
        // as well.
        std::vector<uint8_t> sent(buffer, buffer + g.bytes.size());
        for (size_t i = 0; i < g.bytes.size(); ++i)
            EXPECT_EQ(int(buffer[i]), g.bytes[i] < 0 ? kUntouched : g.bytes[i]) << "byte " << i;

        std::vector<wire::Field> fields;
        std::string error;
        ASSERT_TRUE(wire::decode(*layout, sent, &fields, &error)) << error;
        // The fields are looked up by path, such as "rect.height" or "y[3]". A path that is not
        // found gives an empty optional, which never equals the expected value.
        sim::rpc::Message m;
        m.fields = fields;
        for (const auto& [path, value] : g.fields)
            EXPECT_EQ(m.field(path), std::optional<int64_t>(value)) << path;
    }
}

TEST(RpcRecords, DecodesIntoTheMemoryLayout)
{
    // HDMI_AUDIO_SETTING from its 29 bytes: four enums, a word, three bytes, a word, a byte.
    alignas(16) unsigned char bytes[64] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 1, 0,
                                           7, 8, 9, 0, 0, 0, 0, 6, 5};
    HDMI_AUDIO_SETTING setting;
    // Filled with a pattern first, so a field the decoder leaves out does not pass as zero by
    // chance.
    memset(&setting, 0xcc, sizeof setting);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(bytes), 29, XDR_DECODE);
    ASSERT_TRUE(xdr_HDMI_AUDIO_SETTING(&x, &setting));
    EXPECT_EQ(setting.codingType, 2);
    EXPECT_EQ(setting.sampleRate, 3);
    EXPECT_EQ(setting.f12, 4);
    // Bytes 16 to 19 are 0, 0, 1, 0, which read highest byte first give 256; the wrong order would
    // give 65536.
    EXPECT_EQ(setting.f16, 256u);
    EXPECT_EQ(setting.f20[0], 7);
    EXPECT_EQ(setting.f20[2], 9);
    // The three single bytes end at 22, byte 23 is a gap, and this word starts at 24.
    EXPECT_EQ(setting.f24, 6u);
    EXPECT_EQ(setting.f28, 5);

    // AUDIO_ARG_218's 56 wire bytes put the nested record back at memory offset 8.
    static_assert(offsetof(AUDIO_ARG_218, f5) == 8 && sizeof(AUDIO_ARG_218) == 60);
    // The same layout as in the golden table, but the gap at byte 15 needs a real value here. Zero
    // will do, because the decoder skips it.
    std::vector<int> golden218 = cat({be32(9), {4}, repeat(1, 10), {0}, be32(2), be32(2), be32(2), be32(2), be32(2),
                                      be32(2), be32(2), be32(2), be32(2), be32(2)});
    for (size_t i = 0; i < golden218.size(); ++i)
        bytes[i] = uint8_t(golden218[i]);
    AUDIO_ARG_218 a218;
    memset(&a218, 0xcc, sizeof a218);
    xdrmem_create(&x, reinterpret_cast<char*>(bytes), 56, XDR_DECODE);
    ASSERT_TRUE(xdr_AUDIO_ARG_218(&x, &a218));
    EXPECT_EQ(a218.f0, 9);
    EXPECT_EQ(a218.f4, 4);
    EXPECT_EQ(a218.f5.f0, 1);
    EXPECT_EQ(a218.f5.f9, 1);
    EXPECT_EQ(a218.f5.f12, 2);
    EXPECT_EQ(a218.f5.f48, 2);

    // A result decodes over its own bytes: AUDIO_RES_226 in place.
    alignas(16) unsigned char reply[32];
    // 4 + 2 + 2 + 4 + 5 * 4 = 32 bytes, exactly the size of the reply buffer.
    std::vector<int> golden226 = cat({be32(3), be16(0x0102), be16(0xfffe), be32(uint32_t(-5)), be32(6), be32(7),
                                      be32(8), be32(9), be32(10)});
    for (size_t i = 0; i < golden226.size(); ++i)
        reply[i] = uint8_t(golden226[i]);
    xdrmem_create(&x, reinterpret_cast<char*>(reply), sizeof reply, XDR_DECODE);
    // Source and destination are the same memory. This works because each field has the same
    // offset on the wire and in the struct, so writing one never overwrites bytes still to be
    // read. The buffer's alignment makes it usable as the struct.
    AUDIO_RES_226* res = reinterpret_cast<AUDIO_RES_226*>(reply);
    ASSERT_TRUE(xdr_AUDIO_RES_226(&x, res));
    EXPECT_EQ(res->f0, 3);
    EXPECT_EQ(res->f4, 0x0102);
    // The half word is unsigned and must stay 0xfffe, while the word after it is signed and must
    // come back as -5.
    EXPECT_EQ(res->f6, 0xfffe);
    EXPECT_EQ(res->f8, -5);
    EXPECT_EQ(res->f12, 6);
    EXPECT_EQ(res->f16[0], 7);
    EXPECT_EQ(res->f16[3], 10);
}

}  // namespace
