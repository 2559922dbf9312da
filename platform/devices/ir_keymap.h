// ir_keymap.h: the key codes of the player's one remote control, from the infra-red
// receiver's raw code words.
#ifndef PLATFORM_DEVICES_IR_KEYMAP_H
#define PLATFORM_DEVICES_IR_KEYMAP_H

#include <stdint.h>

// A key of the remote (1-121), or -1 for a code that is no key of it.
typedef int IrKeyCode;

// The remote's custom (address) code, in bits 0-15 of a code word.
#define IR_CUSTOM_CODE 0x6B86u

// Code word: custom code in bits 0-15, command in bits 16-23, inverted command in bits
// 24-31 (not checked). Answers the command's key for this remote's custom code, else -1.
IrKeyCode irCodeToKey(uint32_t code);

#endif
