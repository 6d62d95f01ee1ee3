// File names inside kelvo are UTF-8 on every system. Windows takes them at its wide-character
// interfaces, so that any Unicode name works whatever the user's code page.
#pragma once

#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kelvo::system {

// A UTF-8 name as a path, for std::filesystem and the file streams (which would otherwise take a
// narrow name in the user's ANSI code page on Windows).
inline std::filesystem::path utf8_path(const std::string& name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

#if defined(_WIN32)

inline std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

inline std::string narrow(const wchar_t* wide, int length = -1)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), n, nullptr, nullptr);
    if (length < 0)
        utf8.pop_back(); // the terminator
    return utf8;
}

// The system's own words for a Windows error code (GetLastError()), as UTF-8 on one line.
inline std::string windows_reason(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string said = n > 0 ? narrow(text, static_cast<int>(n)) : std::string();
    LocalFree(text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.'))
        said.pop_back();
    // Some texts name their subject by an insert ("%1 is not a valid Win32 application").
    for (std::size_t at; (at = said.find("%1")) != std::string::npos;)
        said.replace(at, 2, "the file");
    return said.empty() ? "Windows error " + std::to_string(error) : said;
}
#endif

} // namespace kelvo::system
