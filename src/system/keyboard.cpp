#include "system/keyboard.h"

#include <poll.h>

#include <string>

#include "system/console.h"
#include "system/io.h"

namespace {
// Escape sequences arrive as a burst; a lone Esc has nothing behind it.
constexpr int SEQUENCE_GAP_MS = 50;

std::string waiting;  // bytes read from the terminal, not yet taken as keys
bool input_ended = false;

// Reads what the terminal has, waiting up to timeout_ms (-1: no limit).
bool fill(int timeout_ms) {
    console_resume();  // after fg: raw again before reading
    if (console.input_fd < 0 || input_ended) return false;
    const int events = io_poll_one(console.input_fd, POLLIN, timeout_ms);
    if (events <= 0) return false;
    char bytes[64];
    const ssize_t n = io_read(console.input_fd, bytes, sizeof bytes);
    if (n <= 0) {
        input_ended = true;  // hang-up: no more keys
        return false;
    }
    waiting.append(bytes, size_t(n));
    return true;
}

int next_byte(int timeout_ms) {
    if (waiting.empty() && !fill(timeout_ms)) return -1;
    const int byte = uint8_t(waiting[0]);
    waiting.erase(0, 1);
    return byte;
}

void put_back(int byte) { waiting.insert(waiting.begin(), char(byte)); }

// PC scan code of a sequence's final byte (and its first number for "~").
int scan_code(int final, int number) {
    switch (final) {
    case 'A':
        return 0x48;  // up
    case 'B':
        return 0x50;  // down
    case 'C':
        return 0x4D;  // right
    case 'D':
        return 0x4B;  // left
    case 'E':
        return 0x4C;  // keypad 5
    case 'H':
        return 0x47;  // home
    case 'F':
        return 0x4F;  // end
    case 'P':
        return 0x3B;  // F1-F4
    case 'Q':
        return 0x3C;
    case 'R':
        return 0x3D;
    case 'S':
        return 0x3E;
    case 'Z':
        return 0x0F;  // shift-tab
    case '~':
        break;
    default:
        return 0;
    }
    switch (number) {
    case 1:
    case 7:
        return 0x47;  // home
    case 2:
        return 0x52;  // insert
    case 3:
        return 0x53;  // delete
    case 4:
    case 8:
        return 0x4F;  // end
    case 5:
        return 0x49;  // page up
    case 6:
        return 0x51;  // page down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return 0x3B + (number - 11);  // F1-F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return 0x40 + (number - 17);  // F6-F10
    case 23:
        return 0x85;  // F11
    case 24:
        return 0x86;  // F12
    default:
        return 0;
    }
}

// After Esc: a CSI or SS3 sequence is one key; anything else leaves the Esc
// a key of its own.
int read_escape(int* code) {
    const int introducer = next_byte(SEQUENCE_GAP_MS);
    if (introducer != '[' && introducer != 'O') {
        if (introducer >= 0) put_back(introducer);
        *code = 27;
        return 0;
    }
    int number = -1;     // the first parameter
    bool later = false;  // past the first parameter (modifiers do not change the key)
    for (bool first = true;; first = false) {
        const int byte = next_byte(SEQUENCE_GAP_MS);
        if (byte < 0) {  // cut short: an unknown key
            *code = 0;
            return 1;
        }
        if (introducer == '[' && first && byte == '[') {  // Linux console F1-F5: Esc [ [ A..E
            const int letter = next_byte(SEQUENCE_GAP_MS);
            *code = letter >= 'A' && letter <= 'E' ? 0x3B + (letter - 'A') : 0;
            return 1;
        }
        if (byte >= '0' && byte <= '9') {
            if (!later) number = (number < 0 ? 0 : number % 1000) * 10 + (byte - '0');
        } else if (byte == ';') {
            if (number < 0) number = 1;
            later = true;
        } else if (byte >= 0x20 && byte <= 0x3F) {
            // other parameter and intermediate bytes
        } else if (byte >= 0x40 && byte <= 0x7E) {
            *code = scan_code(byte, number);
            return 1;
        } else {  // not a sequence byte: a key of its own
            put_back(byte);
            *code = 0;
            return 1;
        }
    }
}
}  // namespace

int key_pressed() {
    if (!waiting.empty()) return 1;
    return fill(0) ? 1 : 0;
}

int key_read(int* code) {
    const int byte = next_byte(-1);
    if (byte < 0) {  // no terminal, or it hung up, or termination requested
        *code = 0;
        return 1;
    }
    if (byte == 27) return read_escape(code);
    *code = byte;
    return byte == 3 ? 1 : 0;  // Ctrl-C is reported as a key without character
}

int key_flush() {
    int code = 0;
    while (key_pressed()) key_read(&code);
    return 0;
}
