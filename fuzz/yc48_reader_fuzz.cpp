// Fuzzes kelvo's raw yc48 reader: the first two bytes choose the frame size, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tools/kelvo/yc48.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const kelvo::cli::frame_size frame{1 + data[0] % 64, 1 + data[1] % 64};
    // A regular file in memory, so the reader sees a size it can check before reading.
    const int fd = memfd_create("yc48", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data + 2, size - 2) != static_cast<ssize_t>(size - 2)) {
        close(fd);
        return 0;
    }
    try {
        kelvo::cli::input_source input("/proc/self/fd/" + std::to_string(fd));
        auto reader = kelvo::cli::open_yc48_reader(input, frame);
        std::vector<PIXEL_YC> pixels(frame.pixels());
        std::unique_ptr<kelvo::cli::frame_extra> extra;
        while (reader->read(pixels.data(), extra)) {
        }
    } catch (const kelvo::cli::input_error&) {
        // A fault named to the user.
    }
    close(fd);
    return 0;
}
