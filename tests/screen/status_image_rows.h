/*
 * Holds the expected picture of the status window as a table that tests compare with the grid or
 * with a terminal, cell by cell. Each row pairs 70 glyphs with colour runs, which follow each
 * other without a gap from column 0 to 69. The window stands two columns in from the screen's
 * edge, so tests add 2 to an image column.
 */
#pragma once
// The status window as it must look: its 11 rows in UTF-8 and their
// attributes as runs of columns (image columns 0-69).
#include <cstdint>
#include <vector>

// Both ends are inclusive: {0, 4} colours five cells.
struct AttributeRun {
    int first, last;
    uint8_t attribute;
};

struct ImageRow {
    // UTF-8, where a frame glyph takes several bytes, so a column is not a byte offset.
    const char* text;
    std::vector<AttributeRun> runs;
};

inline const std::vector<ImageRow>& expected_status_image() {
    // Built at the first call and then shared, so callers get a reference that stays valid.
    static const std::vector<ImageRow> rows = {
        {"╔══╣ Pellacord v2.00 ╠═══════════════════════════════════════════════╗",
         {{0, 4, 0x0C}, {5, 20, 0x0F}, {21, 69, 0x0C}}},
        {"║                                                                    ║", {{0, 69, 0x0C}}},
        {"║  File Name :                                                       ║",
         {{0, 2, 0x0C}, {3, 15, 0x0F}, {16, 23, 0x07}, {24, 68, 0x0F}, {69, 69, 0x0C}}},
        {"║                                                                    ║", {{0, 69, 0x0C}}},
        {"╠═════════════════════════════════╦══════════════════════════════════╣", {{0, 69, 0x0C}}},
        {"║  File Size    :                 ║ Block Check  :                   ║",
         {{0, 2, 0x0C},
          {3, 17, 0x0F},
          {18, 23, 0x07},
          {24, 33, 0x0F},
          {34, 35, 0x0C},
          {36, 50, 0x0F},
          {51, 54, 0x07},
          {55, 68, 0x0F},
          {69, 69, 0x0C}}},
        {"║                                 ║                                  ║", {{0, 69, 0x0C}}},
        {"║  Bytes Count  :                 ║ Trans Time   :                   ║",
         {{0, 2, 0x0C}, {3, 33, 0x0F}, {34, 35, 0x0C}, {36, 50, 0x0F}, {51, 63, 0x07}, {64, 68, 0x0F}, {69, 69, 0x0C}}},
        {"╠═════════════════════════════════╩══════════════════════════════════╣", {{0, 69, 0x0C}}},
        {"║  Last Status/Error :                                               ║",
         {{0, 2, 0x0C}, {3, 68, 0x0F}, {69, 69, 0x0C}}},
        {"╚════════════════════════════════════════════════════════════════════╝", {{0, 69, 0x0C}}},
    };
    return rows;
}
