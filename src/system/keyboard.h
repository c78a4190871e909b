#pragma once
// The operator's keyboard: the console's input terminal, raw and without
// echo while the program runs (signal keys still work). Without a terminal
// there are no keys.

// 1 when a keystroke is waiting, else 0 (the keystroke stays waiting).
int key_pressed();
// Waits for one keystroke and takes it. A character key: code = character,
// result 0 (Ctrl-C: result 1). Arrow and function keys (escape sequences)
// are one key each: code = a PC scan code, result 1. A lone Esc is code 27.
int key_read(int* code);
// Discards every waiting keystroke; returns 0.
int key_flush();
