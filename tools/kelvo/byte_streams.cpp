/*
 * Opens kelvo's input and output as C++ streams, over either the standard streams or files. Output
 * bytes pass from the ostream through file_streambuf into a C stream on a temporary file, which
 * commit() renames to the requested path. Without a successful commit, the destructor discards
 * that file. The signal handler covers interruption through pending_path and pending, which are
 * shared by the whole process and hold one path, so only one file output may be in progress at a
 * time.
 */
#include "tools/kelvo/byte_streams.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kelvo::cli {
namespace {

std::string reason(int error)
{
    return std::strerror(error);
}

#if defined(_WIN32)
int current_process_id() { return _getpid(); }
#else
int current_process_id() { return static_cast<int>(getpid()); }
#endif

// The temporary file of the output in progress, removed if a signal ends the run. A fixed buffer,
// since a signal handler may only touch what is already in place.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int sig)
{
    if (pending) {
#if defined(_WIN32)
        std::remove(pending_path);
#else
        unlink(pending_path); // async-signal-safe
#endif
    }
    // Raising the signal again under its default action ends the process by that signal, so the
    // parent sees the real cause.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void watch_for_interruption(const std::string& temporary)
{
    // The buffer also needs the terminating null, so 4095 characters fit and 4096 do not.
    if (temporary.size() >= sizeof pending_path)
        return; // too long to keep for the handler; the normal paths still remove it
    std::memcpy(pending_path, temporary.c_str(), temporary.size() + 1);
    // Set after the copy, so the handler cannot act on a half-written path.
    pending = 1;
    std::signal(SIGINT, remove_pending_and_die);
    std::signal(SIGTERM, remove_pending_and_die);
#if !defined(_WIN32)
    std::signal(SIGHUP, remove_pending_and_die);
#endif
}

void stop_watching()
{
    // The handlers stay installed, but with the flag clear they remove nothing and just end the
    // process.
    pending = 0;
}

// A new file that did not exist before: never replaces anything, not even a file that appeared
// under the same name a moment ago.
std::FILE* create_exclusive(const std::string& path, int& error)
{
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
#endif
    // Meaningful only when null is returned; saved before the cleanup below can change errno.
    error = errno;
    // The file was created but no stream could be made for it, so both the descriptor and the
    // empty file are given up here.
    if (fd >= 0 && file == nullptr) {
#if defined(_WIN32)
        _close(fd);
#else
        close(fd);
#endif
        std::remove(path.c_str());
    }
    return file;
}

// Empty on success, else the reason.
std::string replace_file(const std::string& from, const std::string& to)
{
#if defined(_WIN32)
    // Without the flag, an existing output file would make the move fail.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0)
        return "Windows error " + std::to_string(GetLastError());
#else
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return reason(errno);
#endif
    return {};
}

} // namespace

bool is_standard_stream(const std::string& path)
{
    return path == "-";
}

input_source::input_source(const std::string& path) : path_(path)
{
    if (is_standard_stream(path)) {
#if defined(_WIN32)
        // Text mode would translate line endings and corrupt binary data.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        path_ = "standard input";
        stream_ = &std::cin;
        return;
    }
    std::error_code ec;
    // A failed status is not reported here: it is not a directory, so the open below fails with
    // its own reason.
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status))
        throw std::runtime_error("cannot read " + path + ": it is a directory");
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!file->is_open())
        throw std::runtime_error("cannot open " + path + ": " + reason(errno));
    // Pipes and devices have no size known in advance, so regular_size_ stays empty for them.
    if (std::filesystem::is_regular_file(status)) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec)
            regular_size_ = size;
    }
    owned_ = std::move(file);
    stream_ = owned_.get();
}

file_streambuf::int_type file_streambuf::overflow(int_type c)
{
    // eof means there is no character to write; the answer must differ from eof, which would
    // signal failure.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
}

std::streamsize file_streambuf::xsputn(const char* s, std::streamsize n)
{
    // A count below n makes the ostream set badbit, which commit() checks.
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
}

int file_streambuf::sync()
{
    return std::fflush(file_) == 0 ? 0 : -1;
}

output_target::output_target(const std::string& path) : path_(path)
{
    if (is_standard_stream(path)) {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        path_ = "standard output";
        stream_ = &std::cout;
        return;
    }
    const std::string stem = path + ".kelvo-" + std::to_string(current_process_id());
    int error = 0;
    for (int attempt = 0; attempt < 100 && file_ == nullptr; ++attempt) {
        // For "out.avi" and process 42 the names tried are "out.avi.kelvo-42.tmp", then
        // "out.avi.kelvo-42-1.tmp", up to "-99".
        temporary_ = stem + (attempt ? "-" + std::to_string(attempt) : "") + ".tmp";
        file_ = create_exclusive(temporary_, error);
        // Only a name already taken is worth another attempt; any other error would recur.
        if (file_ == nullptr && error != EEXIST)
            break;
    }
    if (file_ == nullptr)
        throw std::runtime_error("cannot create " + path + ": " + reason(error));
    watch_for_interruption(temporary_);
    buffer_ = std::make_unique<file_streambuf>(file_);
    owned_ = std::make_unique<std::ostream>(buffer_.get());
    stream_ = owned_.get();
}

output_target::~output_target()
{
    if (!committed_)
        discard();
}

void output_target::discard()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // Empty for standard output, where there is nothing to remove.
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        stop_watching();
    }
}

void output_target::commit()
{
    stream_->flush();
    // A null file_ marks standard output, which has no temporary file to rename.
    if (file_ == nullptr) {
        if (!*stream_)
            throw std::runtime_error("cannot write to standard output");
        committed_ = true;
        return;
    }
    const bool written = static_cast<bool>(*stream_) && std::ferror(file_) == 0;
    // Saved at once, because fclose may overwrite errno.
    const int write_error = errno;
    // Closing can still fail on buffered data, so its result counts as part of the write.
    const bool closed = std::fclose(file_) == 0;
    const int close_error = errno;
    // fclose releases the stream even when it fails, so discard() must not close it again.
    file_ = nullptr;
    if (!written || !closed) {
        discard();
        throw std::runtime_error("cannot write " + path_ + ": " + reason(!written ? write_error : close_error));
    }
    if (const std::string failure = replace_file(temporary_, path_); !failure.empty()) {
        discard();
        throw std::runtime_error("cannot create " + path_ + ": " + failure);
    }
    // Kept until after the rename, so that a signal before it still removes the temporary file.
    stop_watching();
    committed_ = true;
}

} // namespace kelvo::cli
