// A bounded queue of a caller's data bytes on their way to host_poll_key.
// Its capacity is fixed so that a caller who floods input cannot grow the
// node's memory: bytes that find the queue full are dropped and counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t INPUT_QUEUE_CAPACITY = 4096;

struct InputQueue {
    std::array<uint8_t, INPUT_QUEUE_CAPACITY> bytes{};
    size_t head = 0;      // index of the oldest byte
    size_t count = 0;     // bytes waiting
    size_t dropped = 0;   // bytes refused because the queue was full
};

// Appends `byte`; when the queue is full the byte is dropped and counted.
void input_queue_push(InputQueue& queue, uint8_t byte);

// Takes the oldest byte into `byte`; false when the queue is empty.
bool input_queue_take(InputQueue& queue, uint8_t& byte);

// Reads the oldest byte into `byte` and leaves it queued; false when the queue is empty.
bool input_queue_peek(const InputQueue& queue, uint8_t& byte);
