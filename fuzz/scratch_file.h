// Fuzz inputs as files kelvo opens by name, private to this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::fuzz {

// A folder of this process's own under the system's temporary folder, made on first use and
// removed with everything in it at exit.
const std::string& private_folder();

// Writes `size` bytes to `path`, replacing it; aborts where it cannot (the harness, not the target,
// failed).
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// Bytes as a regular file, so a reader sees a size it can check before reading: in memory on
// Linux, a file in the private folder elsewhere.
class scratch_file {
public:
    scratch_file(const std::uint8_t* data, std::size_t size);
    ~scratch_file();
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace kelvo::fuzz
