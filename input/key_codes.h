// Key codes: a polled character widened with its sign, or a PC extended key
// with its scan code in the high byte and 0 in the low byte.
#pragma once

#include <cstdint>

constexpr int16_t KEY_UP = 0x4800;
constexpr int16_t KEY_DOWN = 0x5000;
constexpr int16_t KEY_LEFT = 0x4B00;
constexpr int16_t KEY_RIGHT = 0x4D00;
constexpr int16_t KEY_HOME = 0x4700;
constexpr int16_t KEY_END = 0x4F00;

constexpr int16_t KEY_ENTER = 13;
constexpr int16_t KEY_ESC = 27;
