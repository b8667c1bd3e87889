// Text conversions for the search's own files and output; see text_convert.h.
#include "search/text_convert.h"

#ifdef _WIN32

#include <windows.h>

namespace {

// Converts in two passes: the first call, given no buffer, returns the length in UTF-16 units, and
// the second fills a string of that size. The byte count is passed explicitly, so zero bytes
// inside the text are converted too and no terminator is added.
std::wstring to_wide(UINT code_page, std::string_view text) {
    // The system call rejects a length of zero, so empty text is answered here.
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string from_wide(UINT code_page, const wchar_t *wide, size_t count) {
    if (count == 0) return std::string();
    int length = WideCharToMultiByte(code_page, 0, wide, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    // The last two arguments, the default character and its flag, must be null when the code page
    // is UTF-8.
    WideCharToMultiByte(code_page, 0, wide, static_cast<int>(count), &text[0], length, nullptr, nullptr);
    return text;
}

std::wstring bytes_to_wide(std::string_view bytes) {
    // Two bytes make one unit, so an odd last byte is dropped: 5 bytes give 2 units.
    std::wstring wide(bytes.size() / 2, L'\0');
    // The low byte comes first. Without the unsigned casts a byte such as E9 would be
    // sign-extended, and E9 00 would become FFE9 instead of 00E9.
    for (size_t i = 0; i < wide.size(); i++)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return wide;
}

}  // namespace

std::string narrow_to_utf16le(std::string_view text) {
    std::wstring wide = to_wide(CP_ACP, text);
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    // Low byte first whatever the machine's own order: unit 20AC is written as AC 20.
    for (wchar_t unit : wide) {
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xff));
    }
    return bytes;
}

std::string utf16le_to_narrow(std::string_view bytes) {
    std::wstring wide = bytes_to_wide(bytes);
    return from_wide(CP_ACP, wide.data(), wide.size());
}

std::string narrow_to_utf8(std::string_view text) {
    std::wstring wide = to_wide(CP_ACP, text);
    return from_wide(CP_UTF8, wide.data(), wide.size());
}

std::string utf8_to_narrow(std::string_view text) {
    std::wstring wide = to_wide(CP_UTF8, text);
    return from_wide(CP_ACP, wide.data(), wide.size());
}

std::string utf16le_text_to_utf8(std::string_view bytes) {
    std::wstring wide = bytes_to_wide(bytes);
    return from_wide(CP_UTF8, wide.data(), wide.size());
}

#else

#include "format/text_encoding.h"

std::string narrow_to_utf16le(std::string_view text) { return ::utf8_to_utf16le(text); }
std::string utf16le_to_narrow(std::string_view bytes) { return ::utf16le_to_utf8(bytes); }
std::string narrow_to_utf8(std::string_view text) { return std::string(text); }
std::string utf8_to_narrow(std::string_view text) { return std::string(text); }
std::string utf16le_text_to_utf8(std::string_view bytes) { return ::utf16le_to_utf8(bytes); }

#endif
