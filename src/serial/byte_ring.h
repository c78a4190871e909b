#pragma once
// A fixed-size byte ring: the receive and transmit queues of the port.
#include <cstdint>
#include <cstring>
#include <vector>

struct ByteRing {
    std::vector<uint8_t> bytes;  // capacity = bytes.size()
    int head = 0;                // oldest byte
    int count = 0;

    int capacity() const { return int(bytes.size()); }
    int free_space() const { return capacity() - count; }
    void clear() { head = count = 0; }

    // Contiguous run of waiting bytes from the oldest.
    const uint8_t* oldest_run(int* length) const {
        const int run = count < capacity() - head ? count : capacity() - head;
        *length = run;
        return bytes.data() + head;
    }
    // Contiguous free run after the newest byte.
    uint8_t* free_run(int* length) {
        const int tail = capacity() == 0 ? 0 : (head + count) % capacity();
        const int run = tail >= head && count < capacity() ? capacity() - tail : free_space();
        *length = run;
        return bytes.data() + tail;
    }
    // Marks `n` bytes written into free_run() as waiting.
    void commit(int n) { count += n; }
    // Drops the `n` oldest bytes.
    void consume(int n) {
        head = (head + n) % capacity();
        count -= n;
        if (count == 0) head = 0;
    }
    // Appends; the caller has checked the space.
    void append(const uint8_t* from, int n) {
        while (n > 0) {
            int run = 0;
            uint8_t* to = free_run(&run);
            if (run > n) run = n;
            std::memcpy(to, from, size_t(run));
            commit(run);
            from += run;
            n -= run;
        }
    }
    // Moves up to n oldest bytes out; returns how many.
    int take(uint8_t* to, int n) {
        if (n > count) n = count;
        int moved = 0;
        while (moved < n) {
            int run = 0;
            const uint8_t* from = oldest_run(&run);
            if (run > n - moved) run = n - moved;
            std::memcpy(to + moved, from, size_t(run));
            consume(run);
            moved += run;
        }
        return moved;
    }
    int at(int n) const { return bytes[size_t((head + n) % capacity())]; }
};
