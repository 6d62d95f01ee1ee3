// kelvo's side of the system: the conversion of the editor's code page for captions.
#include <gtest/gtest.h>

#include "kelvo/system/code_page.h"

namespace kelvo::cli {
namespace {

TEST(kelvo_code_page, captions_convert_and_unknown_bytes_show_as_escapes)
{
    const struct {
        const char* cp932;
        const char* utf8;
    } cases[] = {
        {"\x8B\xAD\x93\x78", "\xE5\xBC\xB7\xE5\xBA\xA6"}, // 強度
        {"\x94\xCD\x88\xCD", "\xE7\xAF\x84\xE5\x9B\xB2"}, // 範囲
        {"Mirevale  SSE for AviUtl", "Mirevale  SSE for AviUtl"},
        {"\xB6\xDF", "\xEF\xBD\xB6\xEF\xBE\x9F"},          // half-width katakana
        {"a\x82\xA0z", "a\\x82\\xA0z"},                  // a double-byte character not in the table
        {"end\x8B", "end\\x8B"},                         // a lead byte without its trail byte
        {"tab\tback\\slash", "tab\\x09back\\x5Cslash"},  // escapes stay unambiguous
        {"\x80\xFD", "\\x80\\xFD"},                      // bytes no character starts with
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(system::cp932_to_utf8(c.cp932), c.utf8) << c.cp932;
}

} // namespace
} // namespace kelvo::cli
