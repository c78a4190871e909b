// What the renderer writes for grid changes, checked as strings.
#include <gtest/gtest.h>

#include <iconv.h>

#include <regex>
#include <string>

#include "screen/render.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "screen/window.h"
#include "system/console.h"

namespace {

// The grid and the console settings are global, so SetUp resets both for each test. It also
// renders once and drops the result, so the strings compared later hold only what the test itself
// caused.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        console = Console{};
        screen_init_columns(80);
        render_changes();
    }
    // Tests change the size and the utf8 flag of the global console; putting the defaults back
    // keeps that from reaching other tests.
    void TearDown() override { console = Console{}; }
};

// The renderer's own sequences: cursor position, SGR, cursor visibility.
const std::regex OWN_SEQUENCE("\x1b\\[(\\d+;\\d+H|[0-9;]*m|\\?25[hl])");

// Removes just the sequences OWN_SEQUENCE matches. Another escape sequence, such as an erase,
// stays in the text and makes a comparison fail.
std::string without_own_sequences(const std::string& out) { return std::regex_replace(out, OWN_SEQUENCE, ""); }

TEST_F(RenderTest, OneChangedCellIsOnePositionOneAttributeOneGlyph) {
    // Grid positions count from 0 and terminal positions from 1, so row 3, column 10 is written as
    // 4;11.
    print_at(3, 10, 15, 0, "abc");
    // The cursor ends right behind the text, where the pen already is.
    EXPECT_EQ(render_changes(), "\x1b[4;11H\x1b[0;97;40mabc\x1b[0m");
    // Only the third cell differs from what was drawn, so output starts at grid column 12, written
    // as 4;13.
    print_at(3, 10, 15, 0, "abd");
    EXPECT_EQ(render_changes(), "\x1b[4;13H\x1b[0;97;40md\x1b[0m");
    // print_at leaves the grid cursor at column 13, where the terminal's cursor already stands
    // after the last render, so not even a position is written.
    print_at(3, 10, 15, 0, "abd");  // same cells: only the cursor moves back
    EXPECT_EQ(render_changes(), "");
    move_cursor(0, 0);
    EXPECT_EQ(render_changes(), "\x1b[1;1H");
    EXPECT_EQ(render_changes(), "");
}

TEST_F(RenderTest, AttributeChangesOnlyWhereTheAttributeChanges) {
    move_cursor(0, 0);
    write_text("ab", 14, 0);
    // The same attribute as the write before, so both texts go out as one run, "abcd", under a
    // single SGR.
    write_text("cd", 14, 0);
    write_text("ef", 12, 1);
    move_cursor(1, 0);
    // The pen has to jump to row 1, but the attribute from "ef" is still in force: a position is
    // written and no second SGR.
    write_text("g", 12, 1);
    EXPECT_EQ(render_changes(), "\x1b[1;1H\x1b[0;93;40mabcd\x1b[0;91;44mef\x1b[2;1Hg\x1b[0m");
}

TEST_F(RenderTest, PcColoursMapToAnsi) {
    // PC order: black, blue, green, cyan, red, magenta, brown, grey.
    const char* foreground[16] = {"30", "34", "32", "36", "31", "35", "33", "37",
                                  "90", "94", "92", "96", "91", "95", "93", "97"};
    const char* background[8] = {"40", "44", "42", "46", "41", "45", "43", "47"};
    for (int f = 0; f < 16; ++f) {
        for (int b = 0; b < 8; ++b) {
            // A fresh, already rendered grid for each pair keeps the expected string independent
            // of the pair before. For f = 1 and b = 4 it holds 34;41.
            screen_init_columns(80);
            render_changes();
            print_at(0, 0, f, b, "x");
            const std::string expected =
                std::string("\x1b[1;1H\x1b[0;") + foreground[f] + ";" + background[b] + "mx\x1b[0m";
            EXPECT_EQ(render_changes(), expected) << f << " on " << b;
        }
    }
    screen_init_columns(80);
    render_changes();
    // 20 is 16 + 4: the 16 turns into the blink bit, written as SGR 5, and the 4 is red, 31.
    print_at(0, 0, 20, 1, "x");  // attribute 0x94: red on blue, blinking
    EXPECT_EQ(render_changes(), "\x1b[1;1H\x1b[0;31;44;5mx\x1b[0m");
}

TEST_F(RenderTest, UntouchedCellsAreNeverDrawn) {
    print_at(5, 0, 7, 0, "a");
    // Column 1 between the two letters was never written. The renderer jumps over it with a
    // position instead of sending a blank, which would wipe what the terminal shows there.
    print_at(5, 2, 7, 0, "b");
    EXPECT_EQ(render_changes(), "\x1b[6;1H\x1b[0;37;40ma\x1b[6;3Hb\x1b[0m");
}

TEST_F(RenderTest, CellsOutsideTheTerminalAreNotDrawn) {
    // Set after SetUp, so the grid keeps its 80 columns while the terminal is smaller.
    console.columns = 60;
    console.rows = 5;
    print_at(4, 58, 7, 0, "abcd");  // columns 58-61, wraps nowhere: 60+ is off-screen
    // This leaves the grid cursor at row 6, column 2. The row is limited to the terminal's last,
    // 4, which gives the 5;3 checked at the end.
    print_at(6, 0, 7, 0, "zz");     // row 6 is below a 5-row terminal
    const std::string out = render_changes();
    EXPECT_EQ(without_own_sequences(out), "ab");
    EXPECT_EQ(out.find("zz"), std::string::npos);
    // The cursor is kept on the terminal.
    EXPECT_EQ(out.substr(out.size() - 6), "\x1b[5;3H") << out;
}

TEST_F(RenderTest, NothingDrawnYetLeavesTheTerminalCursorAlone) {
    screen_init_columns(80);
    // With no cell drawn since the reset, moving the cursor yields no position; only the
    // visibility change is written.
    move_cursor(5, 5);
    show_cursor();
    EXPECT_EQ(render_changes(), "\x1b[?25h");
    print_at(1, 1, 7, 0, "x");
    EXPECT_EQ(render_changes(), "\x1b[2;2H\x1b[0;37;40mx\x1b[0m");
}

TEST_F(RenderTest, CursorVisibility) {
    hide_cursor();
    EXPECT_EQ(render_changes(), "\x1b[?25l");
    // Hiding an already hidden cursor is no change, so nothing is written.
    hide_cursor();
    EXPECT_EQ(render_changes(), "");
    show_cursor();
    EXPECT_EQ(render_changes(), "\x1b[?25h");
}

TEST_F(RenderTest, CursorPastTheRowEndShowsOnTheNextRow) {
    // The ten characters fill columns 70-79 and leave the grid cursor at column 80, which is no
    // cell. On the terminal that becomes row 3, column 0, written as 4;1.
    print_at(2, 70, 7, 0, "0123456789");
    const std::string out = render_changes();
    EXPECT_EQ(out.substr(out.size() - 6), "\x1b[4;1H");
}

TEST_F(RenderTest, LeavingPutsTheCursorBelowTheWindowAndShowsIt) {
    open_status_window();
    hide_cursor();
    render_changes();
    // Left unrendered on purpose: render_leave_changes must write pending changes first, hence the
    // leading cursor sequence in the expected string.
    show_cursor();
    // Columns 0-1 and 72 on of rows 0-10 are erased, then everything below.
    std::string sides;
    for (int row = 1; row <= 11; ++row)
        sides += "\x1b[" + std::to_string(row) + ";2H\x1b[1K\x1b[" + std::to_string(row) + ";73H\x1b[K";
    EXPECT_EQ(render_leave_changes(10), "\x1b[?25h" + sides + "\x1b[11;1H\r\n\x1b[J\x1b[?25h");
    console.rows = 8;  // a short terminal: the last line, then the terminal scrolls
    std::string short_sides;
    for (int row = 1; row <= 8; ++row)
        short_sides += "\x1b[" + std::to_string(row) + ";2H\x1b[1K\x1b[" + std::to_string(row) + ";73H\x1b[K";
    EXPECT_EQ(render_leave_changes(10), "\x1b[1;1H" + short_sides + "\x1b[8;1H\r\n\x1b[J\x1b[?25h");
}

TEST_F(RenderTest, LeavingErasesOnlyAroundWhatWasDrawn) {
    // Row 0 is full, so no erase is expected for it, and none for the unwritten row 1. In row 2
    // "hi" covers columns 5-6: the erases take columns 0-4 and 7 onwards.
    print_at(0, 0, 7, 0, "%s", std::string(80, 'x').c_str());  // a whole row: nothing beside it
    print_at(2, 5, 7, 0, "hi");
    render_changes();
    EXPECT_EQ(render_leave_changes(2), "\x1b[3;5H\x1b[1K\x1b[3;8H\x1b[K\x1b[3;1H\r\n\x1b[J\x1b[?25h");
}

TEST_F(RenderTest, ResetRedrawsEverythingWritten) {
    print_at(0, 5, 7, 0, "hi");
    render_changes();
    // Without the reset the next render would find no changed cell and write no text.
    render_reset();
    EXPECT_EQ(without_own_sequences(render_changes()), "hi");
}

TEST_F(RenderTest, Utf8GlyphsAgreeWithIconvIbm437) {
    iconv_t convert = iconv_open("UTF-8", "IBM437");
    if (convert == iconv_t(-1)) GTEST_SKIP() << "no IBM437 converter";
    // Codes below 0x20 are left to ControlCodesAreGlyphs, as they are pictures here.
    for (int c = 0x20; c < 0x100; ++c) {
        if (c == 0x7F) continue;  // iconv keeps DEL a control code; the glyph is ⌂
        char in = char(c);
        char out[8] = {};
        char* in_at = &in;
        char* out_at = out;
        // iconv moves the pointers and lowers the counts, so they are set anew for each code. One
        // byte of the zeroed buffer is held back to end the string.
        size_t in_left = 1, out_left = sizeof out - 1;
        ASSERT_NE(iconv(convert, &in_at, &in_left, &out_at, &out_left), size_t(-1)) << c;
        EXPECT_STREQ(cp437_utf8(uint8_t(c)), out) << std::hex << c;
    }
    iconv_close(convert);
}

TEST_F(RenderTest, ControlCodesAreGlyphs) {
    const char* expected[32] = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
                                "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
    for (int c = 0; c < 32; ++c) EXPECT_STREQ(cp437_utf8(uint8_t(c)), expected[c]) << c;
    EXPECT_STREQ(cp437_utf8(0x7F), "⌂");
    EXPECT_STREQ(cp437_utf8(0xFF), "\u00A0");
}

// A peer's text (the sender's identification, a file name) full of control
// bytes, ESC and C1 codes reaches the terminal as pictures only.
TEST_F(RenderTest, PeerTextCannotInjectTerminalSequences) {
    // The literal is split because a hex escape takes every hex digit that follows: "\x9b31" would
    // be read as one number.
    std::string hostile =
        "\x1b[2J\x1b]0;owned\x07\r\n\x9b"
        "31m\x08\x7f\x1b"
        "c";
    // Starts at 1, since a zero byte would end the string that print_at gets through c_str().
    for (int c = 1; c < 32; ++c) hostile += char(c);
    for (bool utf8 : {true, false}) {
        screen_init_columns(80);
        console.utf8 = utf8;
        open_status_window();
        render_changes();
        // %-30s pads but does not cut: all 55 bytes are put, from column 25 to the row's last
        // cell.
        print_at(9, 25, 14, 0, "%-30s", hostile.c_str());
        const std::string out = render_changes();
        const std::string text = without_own_sequences(out);
        for (unsigned char c : text) {
            ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "raw control byte " << int(c) << " (utf8 " << utf8 << ")";
        }
        // No C1 control characters in the UTF-8 either (U+0080..U+009F is C2 80..C2 9F).
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            ASSERT_FALSE(uint8_t(text[i]) == 0xC2 && uint8_t(text[i + 1]) < 0xA0) << "C1 at " << i;
        }
        if (utf8) {
            // rfind with position 0 tests for a prefix: the text must begin with these glyphs, one
            // for each hostile byte.
            EXPECT_EQ(text.rfind("←[2J←]0;owned•♪◙¢31m◘⌂←c☺☻♥", 0), 0u) << text;
        } else {
            EXPECT_EQ(text.rfind("?[2J?]0;owned????31m???c???", 0), 0u) << text;
        }
    }
}

TEST_F(RenderTest, AsciiStandInsWithoutUtf8) {
    console.utf8 = false;
    open_status_window();
    const std::string text = without_own_sequences(render_changes());
    // Without UTF-8 each cell is one byte, so the first 70 bytes are the window's top row: 22 + 47
    // + 1.
    EXPECT_EQ(text.substr(0, 70), "+--+ Pellacord v2.00 +" + std::string(47, '-') + "+");
    for (unsigned char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
    EXPECT_EQ(cp437_ascii(0xBA), '|');
    EXPECT_EQ(cp437_ascii(0xB3), '|');
    EXPECT_EQ(cp437_ascii(0xC4), '-');
    EXPECT_EQ(cp437_ascii(0xC9), '+');
    EXPECT_EQ(cp437_ascii(0x82), '?');
    EXPECT_EQ(cp437_ascii(0x01), '?');
    EXPECT_EQ(cp437_ascii('A'), 'A');
}

}  // namespace
