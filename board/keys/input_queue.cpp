/*
 * Runs the queue as a ring over a fixed array, where the count, not a second index, tells empty
 * from full.
 */
#include "board/keys/input_queue.h"

void input_queue_push(InputQueue& queue, uint8_t byte) {
    if (queue.count == queue.bytes.size()) {
        ++queue.dropped;
        return;
    }
    // The tail is derived: with head 4095 and count 2, the byte lands at 4097 % 4096 = 1.
    queue.bytes[(queue.head + queue.count) % queue.bytes.size()] = byte;
    ++queue.count;
}

bool input_queue_take(InputQueue& queue, uint8_t& byte) {
    if (queue.count == 0) return false;
    byte = queue.bytes[queue.head];
    queue.head = (queue.head + 1) % queue.bytes.size();
    --queue.count;
    return true;
}

bool input_queue_peek(const InputQueue& queue, uint8_t& byte) {
    if (queue.count == 0) return false;
    byte = queue.bytes[queue.head];
    return true;
}
