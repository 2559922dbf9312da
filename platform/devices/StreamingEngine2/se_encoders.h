// se_encoders.h: the Streaming Engine's command encoders: register writes, bit blits with
// blending or raster operations, stretches, FELICS decompression and further commands.
// Every encoder answers S_OK once its commands are queued, or E_FAIL (with a message) when a
// field does not fit its command or the queue refuses them; nothing is queued then.
#ifndef PLATFORM_DEVICES_SE_ENCODERS_H
#define PLATFORM_DEVICES_SE_ENCODERS_H

#include "se_driver.h"

// The rectangle the graphics layer hands in.
struct SE_RECT {
    uint16_t x;
    uint16_t y;
    uint16_t height;
    uint16_t width;
    uint16_t unused;
    uint8_t slot;           // surface slot 0-3, or a 7-bit picture value
    uint8_t secondPicture;  // 7 bits
    uint8_t flag;           // 1 bit
};

// Colour-format codes of register 64 (docs/engines.md gives their pixel layouts); the
// encoder takes any 4-bit code.
typedef uint8_t SE_COLOR_FORMAT;
#define SE_FORMAT_8BIT ((SE_COLOR_FORMAT)2)
#define SE_FORMAT_RGB332 ((SE_COLOR_FORMAT)3)
#define SE_FORMAT_RGB565 ((SE_COLOR_FORMAT)4)
#define SE_FORMAT_ARGB1555 ((SE_COLOR_FORMAT)5)
#define SE_FORMAT_ARGB4444 ((SE_COLOR_FORMAT)6)
#define SE_FORMAT_ARGB8888 ((SE_COLOR_FORMAT)7)

// Register numbers (byte offsets in the engine's register space).
#define SE_REGISTER_COLOR_FORMAT 64u
#define SE_REGISTER_COLOR_KEY 76u
#define SE_REGISTER_CONSTANT_COLOR 88u
#define SE_REGISTER_100 100u
#define SE_REGISTER_SRC_ALPHA 112u
#define SE_REGISTER_DEST_ALPHA 124u
#define SE_REGISTER_OUTPUT_ALPHA 136u
#define SE_REGISTER_SLOT_BASE(slot) (148u + 4u * (slot))
#define SE_REGISTER_SLOT_PITCH(slot) (164u + 4u * (slot))
#define SE_REGISTER_FELICS_BUFFER(i) (244u + 4u * (i))
#define SE_REGISTER_EXTRA 1232u

#define SE_FILLER 0x0000000Fu

HRESULT SE_WriteRegister(SE_QUEUE_HANDLE queue, uint32_t flag, uint32_t reg, uint32_t value);
HRESULT SE_SetColorFormat(SE_QUEUE_HANDLE queue, SE_COLOR_FORMAT code, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
HRESULT SE_SetColorKey(SE_QUEUE_HANDLE queue, uint32_t key);
HRESULT SE_SetConstantColor(SE_QUEUE_HANDLE queue, uint32_t color);
HRESULT SE_SetRegister100(SE_QUEUE_HANDLE queue, uint32_t value);
HRESULT SE_SetSrcAlpha(SE_QUEUE_HANDLE queue, uint32_t alpha);
HRESULT SE_SetDestAlpha(SE_QUEUE_HANDLE queue, uint32_t alpha);
HRESULT SE_SetOutputAlpha(SE_QUEUE_HANDLE queue, uint32_t alpha);
HRESULT SE_SetExtraRegister(SE_QUEUE_HANDLE queue, uint32_t value);
HRESULT SE_SetSurfaceSlot(SE_QUEUE_HANDLE queue, uint32_t slot, uint32_t base, uint32_t pitch, uint32_t flag);
HRESULT SE_SetFelicsBuffer(SE_QUEUE_HANDLE queue, uint32_t index, uint32_t address);
HRESULT SE_SetWindowRegisters(SE_QUEUE_HANDLE queue, uint32_t enable, uint32_t index, uint32_t p, uint32_t q,
                              uint32_t r, uint32_t s);
HRESULT SE_SetColorMatrix(SE_QUEUE_HANDLE queue);

HRESULT SE_BitBlt(SE_QUEUE_HANDLE queue, const void* destination, const SE_RECT* destRect, const void* source,
                  const SE_RECT* srcRect, uint8_t srcBlend, uint8_t srcAlpha, uint8_t destBlend, uint8_t destAlpha,
                  uint8_t outputAlphaEnable, uint8_t outputAlpha, uint8_t slotFlag, uint8_t slotMode,
                  uint8_t fillMode, uint8_t blendOption, uint8_t rasterOp);
HRESULT SE_StretchBlt(SE_QUEUE_HANDLE queue, const void* destination, const SE_RECT* destRect, const void* source,
                      const SE_RECT* srcRect, uint8_t vMode, uint32_t vRatio, uint8_t vTable, uint8_t hMode,
                      uint32_t hRatio, uint8_t hTable, uint8_t uploadFlag, uint8_t keyFlag, uint8_t optionBit);
HRESULT SE_FelicsDecode(SE_QUEUE_HANDLE queue, const void* unused, const SE_RECT* rect, uint8_t fullFlag,
                        uint8_t matrixFlag, uint8_t threeBufferFlag, uint32_t buffer0, uint32_t companion0,
                        uint32_t buffer1, uint32_t companion1, uint32_t buffer2, uint32_t companion2,
                        uint32_t buffer3, uint32_t companion3);
HRESULT SE_Opcode2(SE_QUEUE_HANDLE queue, uint32_t selector, uint32_t value);
HRESULT SE_Opcode3(SE_QUEUE_HANDLE queue, const void* unusedA, const SE_RECT* a, const void* unusedB,
                   const SE_RECT* b, uint8_t mode, uint8_t u, uint8_t v, uint8_t w, uint8_t outputAlphaEnable,
                   uint8_t outputAlpha);
HRESULT SE_Opcode7(SE_QUEUE_HANDLE queue, const void* unusedA, const SE_RECT* a, const void* unusedB,
                   const SE_RECT* b, uint8_t mode);
HRESULT SE_Opcode8(SE_QUEUE_HANDLE queue, const void* unused, const SE_RECT* rect, uint32_t value28,
                   uint32_t value16, uint8_t flag);
HRESULT SE_Opcode12(SE_QUEUE_HANDLE queue, const void* unused, const SE_RECT* rect, uint8_t t, uint8_t u, uint8_t v,
                    uint32_t value, uint8_t e, uint32_t p, uint8_t f, uint32_t q, uint8_t g);
// n single zero words, each its own 4-byte command counting 0 instructions (sub-queues only:
// the main ring refuses them); all of them are queued or none.
HRESULT SE_InsertZeroWords(SE_QUEUE_HANDLE queue, uint32_t n);
// The second word of a record read big-endian: 0 when its bit 27 is set, else bits 0-26.
uint32_t SE_GetHeaderValue(const uint32_t* record);

#endif
