// A fuzz input read as a sequence of fields: its bytes in order, then zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::fuzz {

struct byte_source {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    std::int16_t next_word() { return static_cast<std::int16_t>(next() | next() << 8); }
};

inline std::int16_t clamp16(std::int32_t v)
{
    return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

} // namespace kelvo::fuzz
