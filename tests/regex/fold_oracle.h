// The folded search held to the way -i worked before the engine folded: lowercase a copy of the pattern and
// of the text, compile the one and search the other. Shared by tests/regex/fold_test.cpp and the fold fuzz
// harness. The comparison is of everything a caller sees: whether the pattern compiles and what it prints,
// whether each search matches, and every slot as offsets into the text, for regsearch, each bound of
// regsearchwithin and regsearchfrom from a few positions.
#ifndef HIVEHOUND_TESTS_REGEX_FOLD_ORACLE_H
#define HIVEHOUND_TESTS_REGEX_FOLD_ORACLE_H

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "regex/program.h"
#include "regex/regexp.h"

namespace fold_oracle {

// A Windows code page as a table: ASCII letters and the Latin-1 capitals 0xC0 to 0xDE (but 0xD7), byte by byte.
inline RegexpFolding code_page_folding() {
    RegexpFolding folding{};
    for (int byte = 0; byte < 256; ++byte) {
        bool capital = (byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7);
        folding.single[byte] = static_cast<unsigned char>(capital ? byte + 0x20 : byte);
    }
    return folding;
}

// Lowercases a text in place as the oracle's folding does (CharLowerA, or a test's own table).
using Lowercase = std::function<void(char *)>;

inline std::string lowered(const std::string &text, const Lowercase &lowercase) {
    std::string copy = text;
    lowercase(&copy[0]);
    return copy;
}

inline std::string slots_of(const regexp *record, const char *text) {
    std::string out;
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        const char *start = record->group_start[slot];
        const char *end = record->group_end[slot];
        char cell[48];
        std::snprintf(cell, sizeof cell, " %ld-%ld", start ? long(start - text) : -1L, end ? long(end - text) : -1L);
        out += cell;
    }
    return out;
}

// One search of each kind: its result, and the slots after a match.
inline std::string outcome(regexp *record, const char *text, int kind, size_t from) {
    int found = 0;
    switch (kind) {
    case 0: found = regsearch(record, text); break;
    case 1: found = regsearchwithin(record, text, REGEXP_WORD); break;
    case 2: found = regsearchwithin(record, text, REGEXP_WHOLE); break;
    default: found = regsearchfrom(record, text, text + from, static_cast<RegexpBounds>(kind - 3)); break;
    }
    return found == 1 ? "match" + slots_of(record, text) : "none";
}

// The first difference between the folded search and the oracle for `pattern` over `text`, or "".
// Engine messages are expected on neither side; they go wherever standard output goes.
inline std::string difference(const std::string &pattern, const std::string &text, const RegexpFolding *folding,
                              const Lowercase &lowercase) {
    regexp *expected = regcompile(lowered(pattern, lowercase).c_str());
    regexp *folded = regcompilefolded(pattern.c_str(), folding);
    std::string found;
    if ((expected == nullptr) != (folded == nullptr)) {
        found = expected ? "only the oracle compiles" : "only the folded record compiles";
    } else if (expected != nullptr) {
        const std::string lower = lowered(text, lowercase);
        size_t froms[] = {0, 1, text.size() / 2, text.size()};
        for (int kind = 0; kind < 6 && found.empty(); ++kind) {
            for (size_t from : froms) {
                if (from > text.size() || (kind < 3 && from != 0)) continue;
                std::string want = outcome(expected, lower.c_str(), kind, from);
                std::string got = outcome(folded, text.c_str(), kind, from);
                if (want != got) {
                    found = "search kind " + std::to_string(kind) + " from " + std::to_string(from) + ": oracle " +
                            want + ", folded " + got;
                    break;
                }
            }
        }
    }
    std::free(expected);
    std::free(folded);
    return found;
}

}  // namespace fold_oracle

#endif
