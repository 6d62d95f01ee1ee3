/*
 * Turns a NUL-terminated code page 932 string into UTF-8 in one pass. cp932_to_utf8 classifies the
 * byte at its position, then appends to a single result through append_utf8 for characters it can
 * name and append_escape for the rest. No state outlives a call, and unknown input yields escapes
 * rather than an error.
 */
#include "kelvo/system/code_page.h"

#include <cstdint>
#include <cstdio>

namespace kelvo::system {
namespace {

struct double_byte {
    std::uint16_t code; // lead byte << 8 | trail byte
    char32_t character;
};

// The track captions: "強度" (strength) and "範囲" (range).
constexpr double_byte known_characters[] = {
    {0x8BAD, U'\u5F37'}, // 強
    {0x9378, U'\u5EA6'}, // 度
    {0x94CD, U'\u7BC4'}, // 範
    {0x88CD, U'\u56F2'}, // 囲
};

bool is_lead_byte(unsigned char b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Writes one to three bytes, so c must stay below 0x10000; U+5F37 becomes E5 BC B7.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_escape(std::string& out, unsigned char b)
{
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += hex;
}

} // namespace

std::string cp932_to_utf8(const char* text)
{
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
        const unsigned char b = *s;
        // The backslash is escaped as well, so a literal \x41 in the text cannot pass for an
        // escape written here.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
            ++s;
        } else if (b >= 0xA1 && b <= 0xDF) {
            append_utf8(out, U'\uFF61' + (b - 0xA1)); // half-width katakana
            // Testing for the terminator here keeps the two-byte step below from jumping past it.
            ++s;
        } else if (is_lead_byte(b) && s[1] != 0) {
            const std::uint16_t code = static_cast<std::uint16_t>(b << 8 | s[1]);
            bool found = false;
            for (const double_byte& d : known_characters)
                if (d.code == code) {
                    append_utf8(out, d.character);
                    found = true;
                }
            // Both bytes are consumed as a pair, even when the trail byte is ASCII: 0x83 0x41
            // becomes \x83\x41.
            if (!found) {
                append_escape(out, s[0]);
                append_escape(out, s[1]);
            }
            s += 2;
        } else {
            append_escape(out, b); // control bytes, a backslash, a lone lead byte, unused codes
            ++s;
        }
    }
    return out;
}

} // namespace kelvo::system
