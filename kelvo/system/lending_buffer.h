// A stream buffer that can lend the stream's next bytes where they already are in memory (a
// regular file, mapped from the system's cache of it) instead of copying them out: a Y4M reader
// made over one takes a frame's samples so, and the frame keeps what it was lent for as long as it
// is held.
#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>

namespace kelvo::system {

class lending_buffer : public std::streambuf {
public:
    virtual ~lending_buffer() = default;

    // The stream's next n bytes, and the stream moved past them; they stay readable while the
    // returned pointer (or a copy of it) lives. Empty where they cannot be lent: the stream has
    // not moved, and the caller reads them as usual.
    virtual std::shared_ptr<const unsigned char> lend(std::size_t n) = 0;
};

} // namespace kelvo::system
