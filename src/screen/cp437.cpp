// Code page 437 glyphs: every byte value is a picture, the control codes
// included, so no cell can put a control byte on the terminal.
#include <array>
#include <cstdint>

#include "screen/render.h"

namespace {
// Unicode code point of each glyph. 0x00 is a blank, 0xFF a no-break space.
constexpr char16_t GLYPH[256] = {
    u' ', u'☺', u'☻',  u'♥',      u'♦', u'♣', u'♠', u'•', u'◘', u'○', u'◙', u'♂', u'♀', u'♪', u'♫', u'☼', u'►', u'◄',
    u'↕', u'‼', u'¶',  u'§',      u'▬', u'↨', u'↑', u'↓', u'→', u'←', u'∟', u'↔', u'▲', u'▼', u' ', u'!', u'"', u'#',
    u'$', u'%', u'&',  u'\'',     u'(', u')', u'*', u'+', u',', u'-', u'.', u'/', u'0', u'1', u'2', u'3', u'4', u'5',
    u'6', u'7', u'8',  u'9',      u':', u';', u'<', u'=', u'>', u'?', u'@', u'A', u'B', u'C', u'D', u'E', u'F', u'G',
    u'H', u'I', u'J',  u'K',      u'L', u'M', u'N', u'O', u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W', u'X', u'Y',
    u'Z', u'[', u'\\', u']',      u'^', u'_', u'`', u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k',
    u'l', u'm', u'n',  u'o',      u'p', u'q', u'r', u's', u't', u'u', u'v', u'w', u'x', u'y', u'z', u'{', u'|', u'}',
    u'~', u'⌂', u'Ç',  u'ü',      u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
    u'É', u'æ', u'Æ',  u'ô',      u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ', u'á', u'í',
    u'ó', u'ú', u'ñ',  u'Ñ',      u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»', u'░', u'▒', u'▓', u'│',
    u'┤', u'╡', u'╢',  u'╖',      u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐', u'└', u'┴', u'┬', u'├', u'─', u'┼',
    u'╞', u'╟', u'╚',  u'╔',      u'╩', u'╦', u'╠', u'═', u'╬', u'╧', u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫',
    u'╪', u'┘', u'┌',  u'█',      u'▄', u'▌', u'▐', u'▀', u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ',
    u'Ω', u'δ', u'∞',  u'φ',      u'ε', u'∩', u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√',
    u'ⁿ', u'²', u'■',  u'\u00A0',
};

// Spells each glyph as a UTF-8 string. The table starts zeroed and no glyph takes more than three
// bytes, so the fourth byte at least stays zero and ends the string.
constexpr std::array<std::array<char, 4>, 256> encode_all() {
    std::array<std::array<char, 4>, 256> table{};
    for (int i = 0; i < 256; ++i) {
        const char16_t c = GLYPH[i];
        auto& out = table[i];
        if (c < 0x80) {
            out[0] = char(c);
        } else if (c < 0x800) {
            // Two bytes for code points from 0x80 to 0x7FF: é, U+00E9, becomes C3 A9.
            out[0] = char(0xC0 | (c >> 6));
            out[1] = char(0x80 | (c & 0x3F));
        } else {
            // Three bytes are enough for the rest, as a char16_t glyph goes no higher than U+FFFF:
            // █, U+2588, becomes E2 96 88.
            out[0] = char(0xE0 | (c >> 12));
            out[1] = char(0x80 | ((c >> 6) & 0x3F));
            out[2] = char(0x80 | (c & 0x3F));
        }
    }
    return table;
}

// Being constexpr, the table is built at compile time and lasts for the whole run, so pointers
// into it stay valid.
constexpr auto UTF8 = encode_all();
}  // namespace

// The index needs no range check: a uint8_t cannot pass the table's 256 entries.
const char* cp437_utf8(uint8_t character) { return UTF8[character].data(); }

// Gives exactly one printable character for each byte, so a cell keeps its width. The order of the
// tests matters from the line glyphs on.
char cp437_ascii(uint8_t character) {
    if (character >= 0x20 && character < 0x7F) return char(character);
    if (character == 0x00 || character == 0xFF) return ' ';
    // The straight lines come before the box-drawing range below, which contains 0xBA, 0xC4 and
    // 0xCD and would turn them into '+'. A corner such as 0xC9 does fall through to it.
    if (character == 0xB3 || character == 0xBA) return '|';
    if (character == 0xC4 || character == 0xCD) return '-';
    if (character >= 0xB4 && character <= 0xDA) return '+';
    if ((character >= 0xB0 && character <= 0xB2) || (character >= 0xDB && character <= 0xDF)) return '#';
    return '?';
}
