/*
 * Gives fuzz input bytes a path that code opening files by name can use. On Linux the path leads
 * to a memory file through its open descriptor; elsewhere it comes from private_folder and
 * write_file. A failed setup step aborts through harness_failed.
 */
#include "fuzz/scratch_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvo::fuzz {
namespace {

[[noreturn]] void harness_failed(const std::string& what)
{
    std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
    std::abort();
}

struct folder {
    folder()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec)
            harness_failed("no temporary folder: " + ec.message());
        std::random_device random;
        for (unsigned attempt = 0; attempt < 1000; ++attempt) {
            const fs::path candidate = base / ("kelvo-fuzz-" + std::to_string(random()));
            // A name already taken returns false, so another random one is tried and an existing
            // folder is not adopted.
            if (fs::create_directory(candidate, ec)) {
                path = candidate.string();
                return;
            }
        }
        harness_failed("cannot make a folder in " + base.string() + ": " + ec.message());
    }
    ~folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

} // namespace

const std::string& private_folder()
{
    // Built on the first call and destroyed at normal exit; abort skips the destructor and leaves
    // the folder behind.
    static const folder f;
    return f.path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so the check below also catches a late write error.
    out.close();
    if (!out)
        harness_failed("cannot write " + path);
}

scratch_file::scratch_file(const std::uint8_t* data, std::size_t size)
{
#if defined(__linux__)
    fd_ = memfd_create("kelvo-fuzz", 0);
    if (fd_ < 0)
        harness_failed("memfd_create failed");
    // A write may take fewer bytes than asked: if 4 of 10 go in, the next pass sends 6 from data +
    // 4.
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd_, data + done, size - done);
        if (n <= 0)
            harness_failed("cannot write the in-memory file");
        done += static_cast<std::size_t>(n);
    }
    // The path works only while fd_ stays open, so it must not be used after this object is gone.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
#else
    // The name is fixed, so on this branch the lifetimes of two objects must not overlap.
    path_ = private_folder() + "/input";
    write_file(path_, data, size);
#endif
}

scratch_file::~scratch_file()
{
#if defined(__linux__)
    close(fd_);
#else
    std::error_code ec;
    std::filesystem::remove(path_, ec);
#endif
}

} // namespace kelvo::fuzz
