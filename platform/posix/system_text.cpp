// The system's texts on POSIX: the message table behind FormatMessageA and the case folding of CharLowerA.
//
// CharLowerA folds ASCII letters and the two-byte UTF-8 letters whose small form has two bytes too, so that a
// folded text keeps its length and every position in it.
//
// The table holds the Windows wording of every status this layer returns, each ended by "\n" (Windows ends
// them with "\r\n"; a POSIX terminal wants the bare line feed). A status without a text leaves the buffer as
// it was, so a caller's placeholder stays visible.
#include <cstdint>
#include <cstring>

#include "platform/registry.h"

namespace {

struct SystemMessage {
    DWORD status;
    const char *text;
};

const SystemMessage SYSTEM_MESSAGES[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\n"},
    {ERROR_MORE_DATA, "More data is available.\n"},
    {ERROR_REGISTRY_CORRUPT, "The registry is corrupted. The structure of one of the files containing registry data is "
                             "corrupted, or the system's memory image of the file is corrupted, or the file could not be "
                             "recovered because the alternate copy or log was absent or corrupted.\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\n"},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page.\n"},
};

// Flags that change nothing here: the message comes from the table either way, and it has no inserts.
const DWORD FORMAT_MESSAGE_IGNORE_INSERTS_FLAG = 0x0200;

}  // namespace

DWORD FormatMessageA(DWORD flags, const void *, DWORD message_id, DWORD, char *buffer, DWORD size, va_list *) {
    if ((flags & ~FORMAT_MESSAGE_IGNORE_INSERTS_FLAG) != FORMAT_MESSAGE_FROM_SYSTEM || !buffer) return 0;
    for (const SystemMessage &message : SYSTEM_MESSAGES) {
        if (message.status != message_id) continue;
        const size_t length = strlen(message.text);
        if (length + 1 > size) return 0;  // too small: Windows fails and leaves the buffer, so do we
        memcpy(buffer, message.text, length + 1);
        return static_cast<DWORD>(length);
    }
    return 0;
}

namespace {

// The lowercase form of `code` (a code point of two UTF-8 bytes, U+0080 to U+07FF) when it is a capital whose
// small letter also takes two bytes, else `code` itself: Latin-1 Supplement, Latin Extended-A, Greek and
// Cyrillic. Capitals whose small letter is encoded in another length (U+0130, whose lowercase is an ASCII i)
// are left alone, since the folding must move no byte.
unsigned lower_two_byte_letter(unsigned code) {
    auto odd_to_even_pair = [](unsigned c) { return c % 2 == 1 ? c + 1 : c; };
    auto even_to_odd_pair = [](unsigned c) { return c % 2 == 0 ? c + 1 : c; };
    if (code >= 0xC0 && code <= 0xDE && code != 0xD7) return code + 0x20;
    if (code >= 0x100 && code <= 0x137 && code != 0x130) return even_to_odd_pair(code);
    if (code >= 0x139 && code <= 0x148) return odd_to_even_pair(code);
    if (code >= 0x14A && code <= 0x177) return even_to_odd_pair(code);
    if (code == 0x178) return 0xFF;
    if (code >= 0x179 && code <= 0x17E) return odd_to_even_pair(code);
    if (code == 0x386) return 0x3AC;
    if (code >= 0x388 && code <= 0x38A) return code + 0x25;
    if (code == 0x38C) return 0x3CC;
    if (code == 0x38E || code == 0x38F) return code + 0x3F;
    if ((code >= 0x391 && code <= 0x3A1) || (code >= 0x3A3 && code <= 0x3AB)) return code + 0x20;
    if (code >= 0x3D8 && code <= 0x3EF) return even_to_odd_pair(code);
    if (code >= 0x400 && code <= 0x40F) return code + 0x50;
    if (code >= 0x410 && code <= 0x42F) return code + 0x20;
    if (code >= 0x460 && code <= 0x481) return even_to_odd_pair(code);
    if (code >= 0x48A && code <= 0x4BF) return even_to_odd_pair(code);
    if (code == 0x4C0) return 0x4CF;
    if (code >= 0x4C1 && code <= 0x4CE) return odd_to_even_pair(code);
    if (code >= 0x4D0 && code <= 0x52F) return even_to_odd_pair(code);
    return code;
}

}  // namespace

namespace {

// Lowers the ASCII letters of the leading run of 8-byte words that hold ASCII alone, all at once in each word
// (a byte is a capital when adding 0x3F carries into its top bit and adding 0x25 does not); returns where
// that run ends. A word that holds any other byte is left to the caller, byte by byte: its bytes may start
// a two-byte letter.
unsigned char *lower_ascii_words(unsigned char *at, const unsigned char *end) {
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t tops = 0x8080808080808080ull;
    for (; end - at >= 8; at += 8) {
        uint64_t word;
        memcpy(&word, at, 8);
        if (word & tops) break;
        const uint64_t capital = ((word + (0x80 - 'A') * ones) ^ (word + (0x7F - 'Z') * ones)) & tops;
        word |= capital >> 2;
        memcpy(at, &word, 8);
    }
    return at;
}

}  // namespace

char *CharLowerA(char *text) {
    if (!text) return text;
    unsigned char *start = reinterpret_cast<unsigned char *>(text);
    start = lower_ascii_words(start, start + strlen(text));
    for (unsigned char *at = start; *at; ++at) {
        if (*at >= 'A' && *at <= 'Z') {
            *at = static_cast<unsigned char>(*at - 'A' + 'a');
        } else if (*at >= 0xC2 && *at <= 0xDF && at[1] >= 0x80 && at[1] <= 0xBF) {
            // A two-byte sequence; the bytes of longer sequences never look like one, since their
            // continuation bytes lie below 0xC0.
            unsigned code = lower_two_byte_letter((at[0] & 0x1Fu) << 6 | (at[1] & 0x3Fu));
            at[0] = static_cast<unsigned char>(0xC0 | code >> 6);
            at[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            ++at;
        }
    }
    return text;
}
