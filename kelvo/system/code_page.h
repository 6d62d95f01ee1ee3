// Text from a module's registration table, which is in the editor's ANSI code page 932 (Shift-JIS),
// shown as UTF-8.
#pragma once

#include <string>

namespace kelvo::system {

// Printable ASCII and half-width katakana convert by rule; of the double-byte characters only the
// ones the Kelvo modules carry are in the table. Every other byte is shown as a \xHH escape, so
// nothing unknown is passed on raw.
std::string cp932_to_utf8(const char* text);

} // namespace kelvo::system
