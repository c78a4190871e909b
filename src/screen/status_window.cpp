#include "screen/status_window.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "screen/notice.h"
#include "screen/progress.h"
#include "screen/screen.h"

namespace {
constexpr int ROWS = 11;
constexpr int COLUMNS = 70;
constexpr uint8_t FRAME = 0x0C;  // bright red on black: frame and blank rows
constexpr uint8_t LABEL = 0x0F;  // bright white on black: title and labels
constexpr uint8_t VALUE = 0x07;  // light grey on black: some value areas

constexpr uint8_t TOP_LEFT = 0xC9, TOP_RIGHT = 0xBB, BOTTOM_LEFT = 0xC8, BOTTOM_RIGHT = 0xBC;
constexpr uint8_t HORIZONTAL = 0xCD, VERTICAL = 0xBA, LEFT_TEE = 0xCC, RIGHT_TEE = 0xB9;
constexpr uint8_t DOWN_TEE = 0xCB, UP_TEE = 0xCA;

using Image = std::array<Cell, ROWS * COLUMNS>;

constexpr void put(Image& image, int row, int column, uint8_t character) {
    image[row * COLUMNS + column].character = character;
}
constexpr void put_text(Image& image, int row, int column, std::string_view text) {
    for (char c : text) put(image, row, column++, uint8_t(c));
}
constexpr void fill(Image& image, int row, int first, int last, uint8_t character) {
    for (int column = first; column <= last; ++column) put(image, row, column, character);
}
constexpr void paint(Image& image, int row, int first, int last, uint8_t attribute) {
    for (int column = first; column <= last; ++column) image[row * COLUMNS + column].attribute = attribute;
}

// A framed row: sides, blanks between, all in the frame's colour.
constexpr void side_row(Image& image, int row) {
    put(image, row, 0, VERTICAL);
    fill(image, row, 1, 68, ' ');
    put(image, row, 69, VERTICAL);
    paint(image, row, 0, 69, FRAME);
}
// A double line across, split (or not) at column 34.
constexpr void rule_row(Image& image, int row, uint8_t left, uint8_t middle, uint8_t right) {
    put(image, row, 0, left);
    fill(image, row, 1, 68, HORIZONTAL);
    put(image, row, 34, middle);
    put(image, row, 69, right);
    paint(image, row, 0, 69, FRAME);
}

constexpr Image build_image() {
    Image image{};
    // Row 0: ╔══╣ Pellacord v2.00 ╠═══...═╗
    rule_row(image, 0, TOP_LEFT, HORIZONTAL, TOP_RIGHT);
    put(image, 0, 3, RIGHT_TEE);
    put_text(image, 0, 4, " Pellacord v2.00 ");
    put(image, 0, 21, LEFT_TEE);
    paint(image, 0, 5, 20, LABEL);

    side_row(image, 1);
    side_row(image, 2);
    put_text(image, 2, 3, "File Name :");
    paint(image, 2, 3, 15, LABEL);
    paint(image, 2, 16, 23, VALUE);
    paint(image, 2, 24, 68, LABEL);
    side_row(image, 3);

    rule_row(image, 4, LEFT_TEE, DOWN_TEE, RIGHT_TEE);

    side_row(image, 5);
    put(image, 5, 34, VERTICAL);
    put_text(image, 5, 3, "File Size    :");
    put_text(image, 5, 36, "Block Check  :");
    paint(image, 5, 3, 17, LABEL);
    paint(image, 5, 18, 23, VALUE);
    paint(image, 5, 24, 33, LABEL);
    paint(image, 5, 36, 50, LABEL);
    paint(image, 5, 51, 54, VALUE);
    paint(image, 5, 55, 68, LABEL);

    side_row(image, 6);
    put(image, 6, 34, VERTICAL);

    side_row(image, 7);
    put(image, 7, 34, VERTICAL);
    put_text(image, 7, 3, "Bytes Count  :");
    put_text(image, 7, 36, "Trans Time   :");
    paint(image, 7, 3, 33, LABEL);
    paint(image, 7, 36, 50, LABEL);
    paint(image, 7, 51, 63, VALUE);
    paint(image, 7, 64, 68, LABEL);

    rule_row(image, 8, LEFT_TEE, UP_TEE, RIGHT_TEE);

    side_row(image, 9);
    put_text(image, 9, 3, "Last Status/Error :");
    paint(image, 9, 3, 68, LABEL);

    rule_row(image, 10, BOTTOM_LEFT, HORIZONTAL, BOTTOM_RIGHT);
    return image;
}

constexpr Image IMAGE = build_image();

// Fields: 14 on 0 for the name and the status line, 15 on 0 for the rest.
constexpr int YELLOW = 14, WHITE = 15, BLACK = 0;
// Columns 18 to 70 of the screen: from the File Name field to the frame.
constexpr size_t FILE_NAME_ROOM = 53;
// The longest File Name text shown in this window: the next one clears it.
int name_widest = 14;
// Columns 25 to 70 of the screen: from the status field to the frame.
constexpr int STATUS_ROOM = 46;
// The longest status text shown in this window, as for the name.
int status_widest = 30;
std::string status_now;  // show_status's and show_notice's last

// "%-30s" at (9, 25), and wider when a longer text was shown before; a
// text longer than the room is cut at the frame.
void write_status_line(const char* text) {
    print_at(9, 25, YELLOW, BLACK, "%-*.*s", status_widest, STATUS_ROOM, text);
    const int width = int(std::min<size_t>(std::strlen(text), STATUS_ROOM));
    if (width > status_widest) status_widest = width;
}
}  // namespace

const ScreenImage status_window_image{0, 0, ROWS - 1, COLUMNS - 1, IMAGE.data()};

void open_status_window() {
    name_widest = 14;
    status_widest = 30;
    status_now.clear();
    open_image_window(0, 2, &status_window_image, 7, 0);
}

void show_status(const char* text) {
    write_status_line(text);
    status_now = text;
    progress_status(text);
}

void show_status_passing(const char* text) { write_status_line(text); }

const char* status_text() { return status_now.c_str(); }

void show_notice(const char* text) {
    write_status_line(text);
    status_now = text;
    notice_line((std::string("pcord: ") + text).c_str());
}

void show_transfer_time(int32_t n, int32_t bits_per_second) {
    const int32_t cps = bits_per_second / 10;
    if (cps <= 0) return;  // no line speed set: nothing to estimate
    // 32-bit seconds: estimates above 32 767 s (16 bits) are shown as they are.
    const int32_t seconds_total = n / cps;
    const int32_t minutes = seconds_total / 60;
    const int32_t seconds = seconds_total - 60 * minutes;
    // Such a longer estimate is cleared by the next one, as the padded fields are.
    static int widest = 0;
    char text[40];
    const int width = std::snprintf(text, sizeof text, "%2d Min %02d Sec", int(minutes), int(seconds));
    print_at(7, 53, WHITE, BLACK, "%-*s", widest, text);
    if (width > widest) widest = width;
}

void show_file_name(const char* name, const char* renamed_from) {
    std::string text = name;
    if (renamed_from && *renamed_from) {
        // Up to the window's right side: a longer path keeps its end, the
        // part that tells one file from another.
        const std::string lead = " (renamed from ";
        std::string from = renamed_from;
        const size_t fixed = text.size() + lead.size() + 1;
        if (fixed + from.size() > FILE_NAME_ROOM && fixed + 3 < FILE_NAME_ROOM)
            from = "..." + from.substr(from.size() - (FILE_NAME_ROOM - fixed - 3));
        text += lead + from + ")";
    }
    if (text.size() > FILE_NAME_ROOM) text.resize(FILE_NAME_ROOM);
    print_at(2, 18, YELLOW, BLACK, "%-*s", name_widest, text.c_str());
    if (int(text.size()) > name_widest) name_widest = int(text.size());
    progress_file_name(name, renamed_from);
}

void show_file_size(int32_t size, bool receiver) {
    print_at(5, receiver ? 21 : 20, WHITE, BLACK, "%-7ld", long(size));
    progress_file_size(size, receiver);
}

void show_block_check(const char* mode) {
    print_at(5, 53, WHITE, BLACK, "%s", mode);
    progress_block_check(mode);
}

void show_bytes_count(int32_t count) {
    print_at(7, 20, WHITE, BLACK, "%-7ld", long(count));
    progress_bytes_count(count);
}
