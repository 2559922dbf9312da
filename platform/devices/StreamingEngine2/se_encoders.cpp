// se_encoders.cpp: builds the Streaming Engine's command words and queues each encoder's
// commands together, refusing fields that do not fit rather than cutting them.
#include "se_encoders.h"
#include "se_private.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <endian.h>
#include <initializer_list>
#include <vector>

namespace {

// Stretch filter coefficients [table][band][i].
constexpr int32_t kCoefficients[2][5][32] = {
    {{515, 744, 1189, 1750, 2346, 2907, 3352, 3581},
     {515, 744, 1189, 1750, 2346, 2907, 3352, 3581},
     {515, 744, 1189, 1750, 2346, 2907, 3352, 3581},
     {515, 744, 1189, 1750, 2346, 2907, 3352, 3581},
     {515, 744, 1189, 1750, 2346, 2907, 3352, 3581}},
    {{-288, -288, -560, -608, -448, -80, 384, 384, 928, 928, 1632, 2320, 2832, 3104, 3072, 3072},
     {16, -176, -384, -560, -672, -640, -480, -160, 272, 880, 1568, 2304, 3024, 3552, 3872, 3968},
     {16028, 15970, 15954, 15998, 16114, 16305, 181, 498, 871, 1302, 1753, 2187, 2565, 2853, 3028, 3083},
     {-304, -304, -304, -304, -304, -304, -304, -304, 2352, 2352, 2352, 2352, 2352, 2352, 2352, 2352},
     {256, 256, 256, 256, 256, 256, 256, 256, 1792, 1792, 1792, 1792, 1792, 1792, 1792, 1792}},
};

// This count goes to the queue with each register write; se_write documents that a count differing
// from the opcode's is refused, so it must match opcode 1.
constexpr int kRegisterWriteInstructions = 3;

// The commands of one encoder call, checked field by field, queued at once.
class Batch {
public:
    // The name is kept as a pointer, not copied, so it must outlive the batch; the encoders here
    // pass string literals.
    explicit Batch(const char* who) : m_who(who) {}

    // Records a refusal when the condition fails.
    bool check(bool condition, const char* what)
    {
        // Only the first failure prints. Later ones in the same batch stay silent, so one bad call
        // gives one message.
        if (!condition && m_ok) {
            printf("%s: %s\n", m_who, what);
            m_ok = false;
        }
        // The answer is this condition alone, not the state of the batch, so callers can use it to
        // guard a dereference or a division even after an earlier check has failed.
        return condition;
    }

    // Builds opcode 1: the register number goes in bits 4-15, the flag in bit 16 and the value in
    // a word of its own. Register 64 with flag 0 gives the first word 0x401.
    void reg(uint32_t number, uint32_t value, uint32_t flag = 0)
    {
        // 0xffc is the last multiple of 4 that fits the 12-bit number field.
        check(number <= 0xffc && number % 4 == 0, "register number out of range or unaligned");
        check(flag <= 1, "register flag above 1");
        add({1u | (number & 0xfff) << 4 | (flag & 1) << 16, value, SE_FILLER, SE_FILLER}, kRegisterWriteInstructions);
    }

    // A command of 4 words (16 bytes) or 8 words (32 bytes); unset words are fillers.
    void add(std::initializer_list<uint32_t> words, int instructions, uint32_t length = 0)
    {
        // A full batch becomes a refusal rather than a write past the array, so the whole call
        // then queues nothing.
        if (m_count == kMax) {
            check(false, "too many commands");
            return;
        }
        SeCommand& c = m_commands[m_count++];
        constexpr uint32_t kWords = sizeof c.words / sizeof c.words[0];
        // Without an explicit length, up to 4 words make a 16-byte command and more make a 32-byte
        // one: 5 words are sent as 8, the last 3 being fillers. A caller whose opcode is 32 bytes
        // long but fills few words has to pass the length.
        uint32_t n = length ? std::min(length, kWords) : (words.size() <= 4 ? 4 : kWords);
        uint32_t i = 0;
        for (auto w = words.begin(); w != words.end() && i < n; ++w)
            c.words[i++] = *w;
        for (; i < n; ++i)
            c.words[i] = SE_FILLER;
        c.bytes = n * 4;
        c.instructions = instructions;
    }

    // Hands over everything collected, in the order it was added, or nothing once a check has
    // failed. That is why encoders may go on masking and adding after a failed check: the cut
    // values never leave the batch.
    HRESULT queue(SE_QUEUE_HANDLE handle)
    {
        if (!m_ok)
            return E_FAIL;
        return se_writeCommands(handle, m_commands, m_count);
    }

private:
    // The largest batch is a stretch that uploads coefficients in both directions: 1 option
    // register, twice 1 step and 32 coefficients, and the command itself, 68 in all. Raise this if
    // an encoder grows beyond it.
    static constexpr size_t kMax = 72;
    const char* m_who;
    // Once false it stays false for the life of the batch.
    bool m_ok = true;
    SeCommand m_commands[kMax] = {};
    size_t m_count = 0;
};

// bits must stay below 32, because shifting a 32-bit one by 32 is undefined; callers here use 4 to
// 28.
bool fits(uint32_t value, int bits)
{
    return value < (1u << bits);
}

// Coordinates and sizes go into 12-bit fields (13 bits for a stretch's source width).
void check_rect(Batch& b, const SE_RECT* r, int widthBits = 12)
{
    // The rectangle is dereferenced without a test, so each encoder rejects null pointers first.
    // Zero sizes pass.
    b.check(fits(r->x, 12) && fits(r->y, 12) && fits(r->height, 12), "rectangle coordinate or height above 4095");
    // Callers narrow or widen this to match their command: 11 bits for FELICS decoding (up to
    // 2047), 13 for a stretch source (up to 8191).
    b.check(fits(r->width, widthBits), "rectangle width does not fit its field");
}

// Shared by the setters that write one whole 32-bit value, which is passed on without a range
// check.
HRESULT one_register(const char* who, SE_QUEUE_HANDLE queue, uint32_t number, uint32_t value)
{
    Batch b(who);
    b.reg(number, value);
    return b.queue(queue);
}

}  // namespace

HRESULT SE_WriteRegister(SE_QUEUE_HANDLE queue, uint32_t flag, uint32_t reg, uint32_t value)
{
    Batch b("SE_WriteRegister");
    b.reg(reg, value, flag);
    return b.queue(queue);
}

// The value 2 for a or b, and 3 for c or d, means "not given". Code 4 with a=1, b=2, c=3, d=0
// gives 0x14, then 0x74 after a, then 0x274 after d.
HRESULT SE_SetColorFormat(SE_QUEUE_HANDLE queue, SE_COLOR_FORMAT code, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    Batch batch("SE_SetColorFormat");
    batch.check(fits(code, 4) && a <= 2 && b <= 2 && c <= 3 && d <= 3, "format code or sub-field out of range");
    uint32_t word = (code & 0xfu) | 1u << 4;
    // Each sub-field has a companion bit that is set only when the sub-field is given, which keeps
    // a given 0 distinct from an omitted one.
    if (a != 2)
        word |= (a & 1u) << 5 | 1u << 6;
    if (b != 2)
        word |= (b & 1u) << 13 | 1u << 14;
    if (c != 3)
        word |= (c & 3u) << 10 | 1u << 12;
    if (d != 3)
        word |= (d & 3u) << 7 | 1u << 9;
    batch.reg(SE_REGISTER_COLOR_FORMAT, word);
    return batch.queue(queue);
}

HRESULT SE_SetColorKey(SE_QUEUE_HANDLE queue, uint32_t key)
{
    return one_register("SE_SetColorKey", queue, SE_REGISTER_COLOR_KEY, key);
}

HRESULT SE_SetConstantColor(SE_QUEUE_HANDLE queue, uint32_t color)
{
    return one_register("SE_SetConstantColor", queue, SE_REGISTER_CONSTANT_COLOR, color);
}

HRESULT SE_SetRegister100(SE_QUEUE_HANDLE queue, uint32_t value)
{
    return one_register("SE_SetRegister100", queue, SE_REGISTER_100, value);
}

HRESULT SE_SetSrcAlpha(SE_QUEUE_HANDLE queue, uint32_t alpha)
{
    return one_register("SE_SetSrcAlpha", queue, SE_REGISTER_SRC_ALPHA, alpha);
}

HRESULT SE_SetDestAlpha(SE_QUEUE_HANDLE queue, uint32_t alpha)
{
    return one_register("SE_SetDestAlpha", queue, SE_REGISTER_DEST_ALPHA, alpha);
}

HRESULT SE_SetOutputAlpha(SE_QUEUE_HANDLE queue, uint32_t alpha)
{
    return one_register("SE_SetOutputAlpha", queue, SE_REGISTER_OUTPUT_ALPHA, alpha);
}

HRESULT SE_SetExtraRegister(SE_QUEUE_HANDLE queue, uint32_t value)
{
    return one_register("SE_SetExtraRegister", queue, SE_REGISTER_EXTRA, value);
}

// Writes base and pitch as one batch, so a slot is not left with a new base and an old pitch when
// a field is refused. Slot 2 uses registers 156 and 172.
HRESULT SE_SetSurfaceSlot(SE_QUEUE_HANDLE queue, uint32_t slot, uint32_t base, uint32_t pitch, uint32_t flag)
{
    Batch b("SE_SetSurfaceSlot");
    b.check(slot <= 3, "slot above 3");
    b.check(pitch <= 0x3fff, "pitch above 0x3fff");
    b.check(flag <= 1, "flag above 1");
    b.reg(SE_REGISTER_SLOT_BASE(slot & 3), base);
    // The pitch fills bits 0-13 and the flag sits just above: pitch 0x1400 with flag 1 gives
    // 0x5400.
    b.reg(SE_REGISTER_SLOT_PITCH(slot & 3), (pitch & 0x3fff) | (flag & 1) << 14);
    return b.queue(queue);
}

// SE_FelicsDecode writes all four of these registers itself, so a decode queued later replaces
// what is set here.
HRESULT SE_SetFelicsBuffer(SE_QUEUE_HANDLE queue, uint32_t index, uint32_t address)
{
    Batch b("SE_SetFelicsBuffer");
    b.check(index <= 3, "index above 3");
    b.reg(SE_REGISTER_FELICS_BUFFER(index & 3), address);
    return b.queue(queue);
}

// The four values are paired p with r and q with s, one register per pair, and the enable bit is
// repeated in both. Index 2 uses registers 304 and 320; enable 1, p 16 and r 735 give 0x010102df
// in the first.
HRESULT SE_SetWindowRegisters(SE_QUEUE_HANDLE queue, uint32_t enable, uint32_t index, uint32_t p, uint32_t q,
                              uint32_t r, uint32_t s)
{
    Batch b("SE_SetWindowRegisters");
    b.check(index <= 3, "index above 3");
    b.check(enable <= 1 && fits(p, 12) && fits(q, 12) && fits(r, 12) && fits(s, 12), "value above 4095");
    b.reg(296 + 4 * (index & 3), enable << 24 | (p & 0xfff) << 12 | (r & 0xfff));
    b.reg(312 + 4 * (index & 3), enable << 24 | (q & 0xfff) << 12 | (s & 0xfff));
    return b.queue(queue);
}

namespace {

// Adds to the caller's batch instead of queuing, so that SE_FelicsDecode can send the matrix and
// its decode together.
void color_matrix(Batch& b)
{
    b.reg(404, 0x00400400);
    b.reg(416, 0x00000400);
    b.reg(428, 0x00747F45);
    b.reg(440, 0x00E2A628);
    b.reg(452, 0);
    b.reg(464, 0x045CA33B);
}

}  // namespace

HRESULT SE_SetColorMatrix(SE_QUEUE_HANDLE queue)
{
    Batch b("SE_SetColorMatrix");
    color_matrix(b);
    return b.queue(queue);
}

// The two unnamed pointers are ignored: the surfaces are chosen through slots and the geometry
// comes from the rectangles.
HRESULT SE_BitBlt(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* D, const void*, const SE_RECT* S,
                  uint8_t srcBlend, uint8_t srcAlpha, uint8_t destBlend, uint8_t destAlpha, uint8_t outputAlphaEnable,
                  uint8_t outputAlpha, uint8_t slotFlag, uint8_t slotMode, uint8_t fillMode, uint8_t blendOption,
                  uint8_t rasterOp)
{
    Batch b("SE_BitBlt");
    // This must return at once, since the rectangle checks below read through both pointers.
    if (!b.check(D && S, "null rectangle"))
        return E_FAIL;
    check_rect(b, D);
    check_rect(b, S);
    b.check(srcBlend <= 7 && destBlend <= 7 && blendOption <= 3 && outputAlphaEnable <= 1 && slotFlag <= 1,
            "blend, option or flag out of range");
    // Blend code 6 on both sides selects a raster operation. The alpha registers are then left
    // alone and the blend fields stay 0 in the command.
    bool raster = srcBlend == 6 && destBlend == 6;
    if (!raster) {
        // Register writes are added before the blit so that they precede it in the queue.
        b.reg(SE_REGISTER_SRC_ALPHA, srcAlpha);
        b.reg(SE_REGISTER_DEST_ALPHA, destAlpha);
    }
    if (outputAlphaEnable == 1)
        b.reg(SE_REGISTER_OUTPUT_ALPHA, outputAlpha);

    // The first three words start at 0 because fields are ORed into them; words 3 and 4 stay
    // fillers unless a fill mode computes a step.
    uint32_t w[8] = {0, 0, 0, SE_FILLER, SE_FILLER, SE_FILLER, SE_FILLER, SE_FILLER};
    // A 64 by 32 destination without slots or blending gives 0x00200405.
    w[0] = 5u | (D->width & 0xfffu) << 4 | (D->height & 0xfffu) << 16 | (slotFlag & 1u) << 28;
    w[1] = (D->x & 0xfffu) | (D->y & 0xfffu) << 12 | (outputAlphaEnable & 1u) << 28;
    w[2] = (S->x & 0xfffu) | (S->y & 0xfffu) << 12;
    if (raster) {
        w[1] |= (rasterOp & 3u) << 26;
        w[2] |= 1u << 24;
    } else {
        w[0] |= (destBlend & 7u) << 29;
        w[2] |= (blendOption & 3u) << 25 | (srcBlend & 7u) << 27;
    }
    // Slots take precedence: when the flag is set, fillMode is neither checked nor used. Slot
    // numbers are checked only here because the command carries them only in this case.
    if (slotFlag) {
        b.check(slotMode <= 3 && D->slot <= 3 && S->slot <= 3, "slot or slot mode above 3");
        w[1] |= (slotMode & 3u) << 24 | (D->slot & 3u) << 30;
        w[2] |= (S->slot & 3u) << 30;
    } else if (fillMode != 4) {
        // Fill mode 4 means none and never gets here; 0 to 3 go into bits 24-25, which slotMode
        // uses in the other branch.
        b.check(fillMode <= 3, "fill mode out of range");
        w[1] |= 1u << 29 | (fillMode & 3u) << 24;
        // The step is 0x80000000 divided by the pixel intervals, one fewer than the pixels: height
        // 5 gives 0x20000000. A height of 1 would divide by zero, hence the check. A source height
        // of 0 leaves the filler in place.
        if (S->height != 0 && b.check(D->height >= 2, "fill mode needs a destination 2 pixels high"))
            w[3] = 0x80000000u / (D->height - 1u);
        if (S->width != 0 && b.check(D->width >= 2, "fill mode needs a destination 2 pixels wide"))
            w[4] = 0x80000000u / (D->width - 1u);
    }
    b.add({w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}, 6);
    return b.queue(queue);
}

// Mode 2 switches a direction off; modes 0 and 1 read the ratio in opposite senses. Ratios are in
// ten-thousandths, so 10000 is 1:1 and gives step 16384 in either mode.
HRESULT SE_StretchBlt(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* D, const void*, const SE_RECT* S,
                      uint8_t vMode, uint32_t vRatio, uint8_t vTable, uint8_t hMode, uint32_t hRatio, uint8_t hTable,
                      uint8_t uploadFlag, uint8_t keyFlag, uint8_t optionBit)
{
    Batch b("SE_StretchBlt");
    if (!b.check(D && S, "null rectangle"))
        return E_FAIL;
    check_rect(b, D);
    check_rect(b, S, 13);
    b.check(D->slot <= 127 && S->slot <= 127, "slot above 127");
    b.check(vMode <= 2 && hMode <= 2 && vTable <= 1 && hTable <= 1 && uploadFlag <= 3 && keyFlag <= 1 &&
                optionBit <= 1 && S->flag <= 1,
            "mode, table or flag out of range");
    // Written on every stretch, even with both directions off, so table choices from an earlier
    // stretch do not linger.
    b.reg(476, (optionBit & 1u) << 5 | (hTable & 1u) << 3 | (vTable & 1u) << 2);
    struct Direction {
        uint8_t mode;
        uint32_t ratio;
        uint8_t table;
        uint32_t stepRegister;
        uint32_t coefficientRegister;
    };
    // Each direction has its own step register and its own run of 32 coefficient registers: 640 to
    // 764 vertically, 512 to 636 horizontally.
    for (const Direction& d : {Direction{vMode, vRatio, vTable, 500, 640}, Direction{hMode, hRatio, hTable, 488, 512}}) {
        if (d.mode == 2)
            continue;
        b.check(d.ratio != 0, "stretch ratio 0");
        // The check above has already refused the call; this skip only avoids the division by
        // zero.
        if (d.ratio == 0)
            continue;
        // Ratios up to 3.0, up to 6.0 and above pick band 0, 1 or 2. Mode 1 moves these to bands
        // 2, 3 and 4.
        int band = d.ratio <= 30000 ? 0 : d.ratio <= 60000 ? 1 : 2;
        uint64_t step;
        if (d.mode == 0) {
            // 163840000 is 10000 times 16384, so ratio 20000 gives step 8192, half a unit; in mode
            // 1 the same ratio gives 32768.
            step = 163840000u / d.ratio;
        } else {
            band = band + 2 > 4 ? 4 : band + 2;
            step = uint64_t{d.ratio} * 16384u / 10000u;  // the product passes 32 bits from ratio 262144
        }
        // Only mode 1 can fail here, from ratio 2621440000 upwards, where the step reaches 2^32.
        if (!b.check(step <= UINT32_MAX, "stretch step above 32 bits shrinking"))
            continue;
        b.reg(d.stepRegister, static_cast<uint32_t>(step));
        // Only the value 1 uploads coefficients, though all of 0 to 3 is passed on in the command.
        // The 32 writes include the zeros that pad the shorter table rows, and negative entries go
        // out in two's complement: -288 becomes 0xFFFFFEE0.
        if (uploadFlag == 1)
            for (uint32_t i = 0; i < 32; ++i)
                b.reg(d.coefficientRegister + 4 * i, static_cast<uint32_t>(kCoefficients[d.table & 1][band][i]));
    }
    // Bits 29 and 30 tell the engine which directions are on, and must agree with the directions
    // whose registers were set above.
    uint32_t w0 = 6u | (D->x & 0xfffu) << 4 | (D->y & 0xfffu) << 16 | (keyFlag & 1u) << 28 |
                  (hMode != 2 ? 1u : 0u) << 29 | (vMode != 2 ? 1u : 0u) << 30 | (S->flag & 1u) << 31;
    uint32_t w1 = (D->width & 0xfffu) | (D->height & 0xfffu) << 12 | (uploadFlag & 3u) << 30;
    uint32_t w2 = (S->x & 0xfffu) | (S->y & 0xfffu) << 12 | (S->slot & 0x7fu) << 25;
    uint32_t w3 = (S->width & 0x1fffu) | (S->height & 0xfffu) << 13 | (D->slot & 0x7fu) << 25;
    b.add({w0, w1, w2, w3}, 1);
    return b.queue(queue);
}

// Sets up the four buffer registers, and the matrix if asked, ahead of the decode command in the
// same batch.
HRESULT SE_FelicsDecode(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* R, uint8_t fullFlag, uint8_t matrixFlag,
                        uint8_t threeBufferFlag, uint32_t buffer0, uint32_t companion0, uint32_t buffer1,
                        uint32_t companion1, uint32_t buffer2, uint32_t companion2, uint32_t buffer3,
                        uint32_t companion3)
{
    Batch b("SE_FelicsDecode");
    if (!b.check(R != nullptr, "null rectangle"))
        return E_FAIL;
    // The width field of this command has 11 bits, one fewer than in the other commands.
    check_rect(b, R, 11);
    b.check(R->slot <= 127 && R->secondPicture <= 127, "slot or picture value above 127");
    b.check(fullFlag <= 1 && matrixFlag <= 1 && threeBufferFlag <= 1 && R->flag <= 1, "flag above 1");
    if (matrixFlag == 1)
        color_matrix(b);
    // All four registers are written even with threeBufferFlag set; that flag only drops
    // companion3 from the command.
    uint32_t buffers[4] = {buffer0, buffer1, buffer2, buffer3};
    for (uint32_t i = 0; i < 4; ++i)
        b.reg(SE_REGISTER_FELICS_BUFFER(i), buffers[i]);
    uint32_t w0 = 11u | (R->width & 0x7ffu) << 4 | (R->height & 0xfffu) << 16 | (matrixFlag & 1u) << 30 |
                  (fullFlag & 1u) << 31;
    uint32_t w1 = (R->x & 0xfffu) << 5 | (R->y & 0xfffu) << 17;
    uint32_t w2 = (threeBufferFlag & 1u) << 8 | (R->flag & 1u) << 9 | (R->secondPicture & 0x7fu) << 10 |
                  (R->slot & 0x7fu) << 17;
    // A full decode leaves out the companions and counts 6 instructions instead of 3. The explicit
    // length 8 keeps it at 32 bytes, since its three words alone would be sent as 16.
    if (fullFlag)
        b.add({w0, w1, w2}, 6, 8);
    else
        b.add({w0, w1, w2, companion0, companion1, companion2, threeBufferFlag ? SE_FILLER : companion3}, 3, 8);
    return b.queue(queue);
}

HRESULT SE_Opcode2(SE_QUEUE_HANDLE queue, uint32_t selector, uint32_t value)
{
    Batch b("SE_Opcode2");
    b.check(selector <= 3, "selector above 3");
    b.check(fits(value, 28), "value above 28 bits");
    // The selector takes bits 4-5, so selector 3 gives 0x32; two fillers complete the 16 bytes.
    b.add({2u | (selector & 3u) << 4, value & 0x0fffffffu}, 3);
    return b.queue(queue);
}

// Only A's size enters the command. B supplies a position, a slot and, except in mode 3, the
// second picture, yet its size must still pass the range check.
HRESULT SE_Opcode3(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* A, const void*, const SE_RECT* B, uint8_t mode,
                   uint8_t u, uint8_t v, uint8_t w, uint8_t outputAlphaEnable, uint8_t outputAlpha)
{
    Batch b("SE_Opcode3");
    if (!b.check(A && B, "null rectangle"))
        return E_FAIL;
    check_rect(b, A);
    check_rect(b, B);
    b.check(mode <= 3 && u <= 7 && v <= 7 && w <= 1 && outputAlphaEnable <= 1, "field out of range");
    b.check(A->slot <= 127 && B->slot <= 127 && A->secondPicture <= 127 && B->secondPicture <= 127,
            "slot or picture value above 127");
    if (outputAlphaEnable == 1)
        b.reg(SE_REGISTER_OUTPUT_ALPHA, outputAlpha);
    uint32_t w0 = 3u | (A->width & 0xfffu) << 4 | (A->height & 0xfffu) << 16 | (outputAlphaEnable & 1u) << 28 |
                  (w & 1u) << 29 | (mode & 3u) << 30;
    uint32_t w1 = (B->x & 0xfffu) << 5 | (B->y & 0xfffu) << 17 | (v & 7u) << 29;
    uint32_t w2 = (A->x & 0xfffu) << 5 | (A->y & 0xfffu) << 17 | (u & 7u) << 29;
    // There is one field for a second picture: mode 3 takes it from A, the other modes from B.
    // Both are range-checked whatever the mode.
    uint32_t picture = mode == 3 ? A->secondPicture : B->secondPicture;
    uint32_t w3 = (picture & 0x7fu) << 11 | (A->slot & 0x7fu) << 18 | (B->slot & 0x7fu) << 25;
    b.add({w0, w1, w2, w3}, 1);
    return b.queue(queue);
}

// As in SE_Opcode3, the size comes from A alone; B gives its position and slot.
HRESULT SE_Opcode7(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* A, const void*, const SE_RECT* B, uint8_t mode)
{
    Batch b("SE_Opcode7");
    if (!b.check(A && B, "null rectangle"))
        return E_FAIL;
    check_rect(b, A);
    check_rect(b, B);
    b.check(mode <= 3 && A->slot <= 3 && B->slot <= 3, "mode or slot above 3");
    uint32_t w0 = 7u | (A->x & 0xfffu) << 4 | (A->y & 0xfffu) << 16 | (mode & 3u) << 28 | (A->slot & 3u) << 30;
    uint32_t w1 = (A->width & 0xfffu) | (A->height & 0xfffu) << 12;
    uint32_t w2 = (B->x & 0xfffu) << 4 | (B->y & 0xfffu) << 16 | (B->slot & 3u) << 30;
    b.add({w0, w1, w2}, 2);
    return b.queue(queue);
}

HRESULT SE_Opcode8(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* R, uint32_t value28, uint32_t value16,
                   uint8_t flag)
{
    Batch b("SE_Opcode8");
    if (!b.check(R != nullptr, "null rectangle"))
        return E_FAIL;
    // Width and height are checked here but not encoded: the command carries only the position and
    // slot.
    check_rect(b, R);
    b.check(R->slot <= 3 && fits(value28, 28) && fits(value16, 16) && flag <= 1, "field out of range");
    uint32_t w0 = 8u | (R->x & 0xfffu) << 5 | (R->y & 0xfffu) << 17 | (R->slot & 3u) << 30;
    b.add({w0, value28 & 0x0fffffffu, (value16 & 0xffffu) | (flag & 1u) << 16}, 2);
    return b.queue(queue);
}

HRESULT SE_Opcode12(SE_QUEUE_HANDLE queue, const void*, const SE_RECT* R, uint8_t t, uint8_t u, uint8_t v,
                    uint32_t value, uint8_t e, uint32_t p, uint8_t f, uint32_t q, uint8_t g)
{
    Batch b("SE_Opcode12");
    if (!b.check(R != nullptr, "null rectangle"))
        return E_FAIL;
    check_rect(b, R);
    b.check(R->slot <= 3 && fits(value, 28) && t <= 1 && u <= 1 && v <= 1 && e <= 1 && f <= 1 && g <= 1,
            "field out of range");
    // Either e or f brings in P and Q. With neither, g is left out of the command and P and Q are
    // ignored, whatever their size.
    bool extra = e == 1 || f == 1;
    // Split into one word, P and Q take 16 bits each.
    b.check(!extra || g == 1 || (fits(p, 16) && fits(q, 16)), "P or Q above 16 bits in one word");
    // Bit 4 tells the engine how to read what follows: set for P and Q in a word each, clear for
    // both in one.
    uint32_t w0 = 12u | (extra ? (g & 1u) << 4 : 0u) | (R->x & 0xfffu) << 5 | (R->y & 0xfffu) << 17 |
                  (R->slot & 3u) << 30;
    uint32_t w1 = (value & 0x0fffffffu) | (u & 1u) << 30 | (t & 1u) << 31;
    uint32_t w2 = (v & 1u) << 5 | (e & 1u) << 6 | (f & 1u) << 7 | (R->height & 0xfffu) << 8 | (R->width & 0xfffu) << 20;
    uint32_t w3 = SE_FILLER, w4 = SE_FILLER;
    if (extra && g == 1) {
        w3 = p;
        w4 = q;
    } else if (extra) {
        // P takes the high half: P 0x12 and Q 0x34 give 0x00120034.
        w3 = (p & 0xffffu) << 16 | (q & 0xffffu);
    }
    // Five words are passed even when the last two are fillers, which keeps this command at 32
    // bytes in each form.
    b.add({w0, w1, w2, w3, w4}, 6);
    return b.queue(queue);
}

// All n words are queued or none: a sub-queue holds at most its data area's words.
HRESULT SE_InsertZeroWords(SE_QUEUE_HANDLE queue, uint32_t n)
{
    // Nothing to queue counts as success, and the handle is not looked at.
    if (n == 0)
        return S_OK;
    // The limit is 0x3fec / 4 = 4091 words. Testing it first also bounds the vector allocated
    // below.
    if (n > SE_SUBQUEUE_DATA_SIZE / 4) {
        printf("SE_InsertZeroWords: %u words cannot fit a sub-queue\n", n);
        return E_FAIL;
    }
    // Value initialisation leaves the words and the instruction count at 0. Batch is bypassed
    // because it pads commands to at least 16 bytes and holds only 72.
    SeCommand zero{};
    zero.bytes = 4;
    std::vector<SeCommand> words(n, zero);
    return se_writeCommands(queue, words.data(), words.size());
}

// The record must hold at least two words. A null record, a set bit 27 and a stored 0 all answer
// 0, so callers cannot tell them apart.
uint32_t SE_GetHeaderValue(const uint32_t* record)
{
    if (!record)
        return 0;
    uint32_t word = be32toh(record[1]);
    // Second-word bytes 00 00 10 00 give 4096; 08 00 10 00 has bit 27 set and gives 0. Bits 28-31
    // are ignored.
    return word & 0x08000000u ? 0 : word & 0x07ffffffu;
}
