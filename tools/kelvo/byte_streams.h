// The files behind kelvo's INPUT and OUTPUT, where "-" stands for standard input or output.
//
// The input is only ever read. The output goes to a new temporary file beside OUTPUT, created so
// that it can never replace an existing file, and is renamed to OUTPUT only on commit(); a run that
// fails, throws or is interrupted leaves no partial file. Standard output cannot be taken back: a
// failure there simply stops writing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace kelvo::cli {

// True for the name that means standard input or output.
bool is_standard_stream(const std::string& path);

class input_source {
public:
    // Throws std::runtime_error naming the path and the reason when it cannot be opened.
    explicit input_source(const std::string& path);
    input_source(const input_source&) = delete;
    input_source& operator=(const input_source&) = delete;

    std::istream& stream() { return *stream_; }
    // For messages: the path, or "standard input".
    const std::string& path() const { return path_; }
    // The size in bytes when the input is a regular file (known before reading), else nothing.
    std::optional<std::uint64_t> regular_size() const { return regular_size_; }

private:
    std::string path_;
    std::unique_ptr<std::istream> owned_;
    std::istream* stream_ = nullptr;
    std::optional<std::uint64_t> regular_size_;
};

// A stream buffer over a C stream: kelvo's own, so the output can be opened exclusively.
class file_streambuf : public std::streambuf {
public:
    explicit file_streambuf(std::FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::FILE* file_;
};

class output_target {
public:
    // Creates the temporary file (or takes standard output). Throws std::runtime_error naming the
    // path and the reason when that fails.
    explicit output_target(const std::string& path);
    ~output_target();
    output_target(const output_target&) = delete;
    output_target& operator=(const output_target&) = delete;

    std::ostream& stream() { return *stream_; }
    // For messages: the path, or "standard output".
    const std::string& path() const { return path_; }

    // Flushes and closes, then renames the temporary file to the path. Throws on any failure,
    // having removed the temporary file.
    void commit();

private:
    void discard();

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<file_streambuf> buffer_;
    std::unique_ptr<std::ostream> owned_;
    std::ostream* stream_ = nullptr;
    bool committed_ = false;
};

} // namespace kelvo::cli
