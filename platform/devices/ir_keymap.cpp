// ir_keymap.cpp: the remote control's command bytes and their key codes.
#include "ir_keymap.h"

#include <array>

namespace {

// Turns a receiver code word into a key by one array lookup. The pairs in kKeys are spread at
// compile time into a 256-entry table indexed by the command byte, so irCodeToKey needs no search
// and no run-time set-up.
struct KeyRow {
    uint8_t command;
    int8_t key;
};

constexpr KeyRow kKeys[] = {
    {0x00, 16}, {0x01, 29}, {0x02, 38}, {0x03, 60}, {0x05, 28}, {0x06, 21}, {0x07, 22},
    {0x09, 27}, {0x0A, 37}, {0x0B, 52}, {0x0C, 1},  {0x0D, 15}, {0x0E, 39}, {0x0F, 3},
    {0x1C, 36}, {0x40, 20}, {0x41, 55}, {0x42, 35}, {0x43, 32}, {0x44, 17}, {0x45, 26},
    {0x46, 34}, {0x47, 31}, {0x48, 18}, {0x49, 46}, {0x4A, 33}, {0x4B, 30}, {0x4C, 19},
    {0x4D, 54}, {0x4E, 53}, {0x4F, 92}, {0x50, 40}, {0x51, 121}, {0x52, 6}, {0x53, 102},
    {0x54, 42}, {0x55, 120}, {0x56, 49}, {0x58, 43}, {0x59, 47}, {0x5A, 50}, {0x5B, 51},
    {0x5C, 41}, {0x5D, 44}, {0x5E, 2},  {0x5F, 4},
};
static_assert(sizeof kKeys / sizeof kKeys[0] == 46);

// Key of every command byte, -1 where the remote has none.
constexpr std::array<int8_t, 256> kKeyOfCommand = [] {
    std::array<int8_t, 256> keys{};
    // An empty initialiser leaves 0 in each entry; the fill makes unlisted commands answer -1.
    keys.fill(-1);
    for (const KeyRow& row : kKeys)
        keys[row.command] = row.key;
    return keys;
}();

}  // namespace

IrKeyCode irCodeToKey(uint32_t code)
{
    if ((code & 0xFFFFu) != IR_CUSTOM_CODE)
        return -1;
    // 0xE31C6B86 gives command 0x1C, key 36.
    return kKeyOfCommand[(code >> 16) & 0xFFu];
}
