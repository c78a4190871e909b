// Placeholder until the console and keyboard land: no terminal, no keys.
#include "system/console.h"
#include "system/keyboard.h"

Console console;
void console_open(bool) {}
void console_restore() {}
int key_pressed() { return 0; }
int key_read(int* code) {
    *code = 0;
    return 0;
}
int key_flush() { return 0; }
