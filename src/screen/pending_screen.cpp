// Placeholder until the screen layer lands: nothing is drawn.
#include "screen/render.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "screen/window.h"

// grid.cpp defines screen too, so one program can link only one of the two. The functions below
// ignore their arguments and change nothing, so screen and top_window keep these starting values
// unless a caller writes to them.
ScreenState screen;
Window* top_window = nullptr;
const ScreenImage status_window_image{0, 0, 10, 69, nullptr};
void screen_init() {}
void screen_init_columns(int) {}
void move_cursor(int, int) {}
uint8_t make_attribute(int, int) { return 0; }
void write_text(const char*, int, int) {}
void print_at(int, int, int, int, const char*, ...) {}
void hide_cursor() {}
void show_cursor() {}
void screen_finish() {}
void open_status_window() {}
void show_status(const char*) {}
void show_transfer_time(int32_t) {}
void show_file_name(const char*) {}
void show_file_size(int32_t, bool) {}
void show_block_check() {}
void show_bytes_count(int32_t) {}
