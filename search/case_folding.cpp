// The system's lowercasing as a RegexpFolding: each byte alone and, on POSIX, each two-byte UTF-8 letter
// lowercased by CharLowerA itself, so that the engine folds exactly as CharLowerA does. CharLowerA reads
// a text from left to right and each character on its own (a two-byte letter when a lead byte comes before
// a continuation byte, else a single byte), which is what such a table can say. A Windows code page of
// more than one byte per character is not: its second bytes may look like ASCII letters.
#include "search/case_folding.h"

#include <cstdint>

#include "platform/registry.h"

namespace {

// Whether the text CharLowerA folds is read one byte per character.
bool single_byte_text() {
#ifdef _WIN32
    CPINFO info;
    return GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 1;
#else
    return true;
#endif
}

bool build_folding(RegexpFolding *folding) {
    if (!single_byte_text()) return false;
    folding->single[0] = 0;
    for (int byte = 1; byte < 256; ++byte) {
        char text[2] = {static_cast<char>(byte), '\0'};
        CharLowerA(text);
        folding->single[byte] = static_cast<unsigned char>(text[0]);
    }
#ifdef _WIN32
    folding->two_byte_letters = false;
#else
    folding->two_byte_letters = true;
    for (unsigned code = 0; code < 0x800; ++code) {
        if (code < 0x80) {
            folding->two_byte[code] = static_cast<uint16_t>(code);
            continue;
        }
        char text[3] = {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F)), '\0'};
        CharLowerA(text);
        folding->two_byte[code] = static_cast<uint16_t>((static_cast<unsigned char>(text[0]) & 0x1Fu) << 6 |
                                                        (static_cast<unsigned char>(text[1]) & 0x3Fu));
    }
#endif
    return regfoldingcheck(folding);
}

}  // namespace

const RegexpFolding *case_folding_of_system() {
    static RegexpFolding folding;
    static const bool built = build_folding(&folding);
    return built ? &folding : nullptr;
}
