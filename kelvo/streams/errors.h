// The faults kelvo tells apart by their exit status: a bad command line (2), a bad input (1).
#pragma once

#include <stdexcept>

namespace kelvo::streams {

// A bad command line: exit status 2.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A fault in the input (truncated frame, malformed header, ...): the message names it, and the
// frame (from 0) where one is concerned.
class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kelvo::streams
