// The lines of --patterns=FILE, searched as one.
//
// Ordinary lines are compiled one by one and tried in file order; the first that matches gives the hit.
// A prefilter keeps most texts from most patterns: each pattern's needed texts (regneededtexts: for each
// top-level alternative, a literal run that every match through it contains) go into the multi-literal
// matcher below, one scan of a text stamps the patterns whose texts occur, and only those, and the
// patterns without needed texts, are searched. A text then costs one scan plus the searches of the
// patterns that may match it.
//
// Literal lines (-F) go into the multi-literal matcher themselves, whose cost per byte of text does not grow
// with the number of lines: one pass over the text, and at each position a look at a filter. Lines of four
// bytes or more are keyed by their first four bytes: a hash of those bytes picks a bit of a 2^18-bit filter,
// and only where the bit is set is the table of prefixes asked and each line with that prefix compared in
// full. Shorter lines are kept by their first byte, marked in a 256-entry table. The pass keeps the lowest
// line number that matched so far and where it first matched (the leftmost match of that line, since the
// pass goes left to right), and stops at once when that is the file's first line. Under --word a match
// counts only where no word byte stands next to it; under --whole only at the start, as the whole text.
// Under -i the lines are lowercased here and the texts by the caller, so the matcher compares bytes.
#include "search/pattern_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"
#include "search/search.h"

namespace {

constexpr int FILTER_BITS_LOG2 = 18;
constexpr size_t PREFIX_BYTES = 4;
constexpr int NEEDED_TEXT_LIMIT = 16;  // a pattern of more top-level alternatives is tried on every text

struct Literal {
    std::string text;
    int32_t line;  // under -F the file's line; for a prefilter's needed text, the index of its pattern
};

struct LiteralMatcher {
    std::vector<Literal> literals;                               // in file order
    std::vector<uint64_t> filter;                                // 2^FILTER_BITS_LOG2 bits
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_prefix;  // first four bytes -> literals, in order
    std::vector<uint32_t> short_by_first[256];                   // lines under four bytes, by first byte
    unsigned char short_first[256];                              // 1 where short_by_first is not empty
};

}  // namespace

struct PatternSet {
    int fixed;
    std::vector<regexp *> patterns;  // ordinary lines, in file order
    std::vector<int32_t> lines;      // the file's line number of each pattern
    // -F: the lines themselves. Ordinary lines: the prefilter, holding each pattern's needed texts.
    LiteralMatcher literal;
    std::vector<unsigned char> filtered;  // 1 for a pattern with needed texts, tried only when one occurs
    std::vector<uint32_t> seen;           // `generation` for a pattern one of whose texts the scan found
    uint32_t generation;
    PatternSetMatch match;
    std::vector<std::string> texts;      // every line taken, as the file gives it
    std::vector<int32_t> text_lines;     // the file's line number of each
};

namespace {

uint32_t prefix_of(const char *text) {
    uint32_t prefix;
    memcpy(&prefix, text, PREFIX_BYTES);
    return prefix;
}

uint32_t filter_slot(uint32_t prefix) { return (prefix * 0x9E3779B1u) >> (32 - FILTER_BITS_LOG2); }

void literal_add(LiteralMatcher *matcher, const std::string &text, int32_t line) {
    const uint32_t index = static_cast<uint32_t>(matcher->literals.size());
    matcher->literals.push_back(Literal{text, line});
    if (text.size() < PREFIX_BYTES) {
        const unsigned char first = static_cast<unsigned char>(text[0]);
        matcher->short_by_first[first].push_back(index);
        matcher->short_first[first] = 1;
        return;
    }
    const uint32_t prefix = prefix_of(text.data());
    const uint32_t slot = filter_slot(prefix);
    matcher->filter[slot >> 6] |= uint64_t{1} << (slot & 63);
    matcher->by_prefix[prefix].push_back(index);
}

int within_bounds(const char *text, size_t length, size_t start, size_t end, RegexpBounds bounds) {
    if (bounds == REGEXP_WHOLE) return start == 0 && end == length;
    if (bounds == REGEXP_WORD) {
        if (start > 0 && regwordbyte(static_cast<unsigned char>(text[start - 1]))) return 0;
        if (end < length && regwordbyte(static_cast<unsigned char>(text[end]))) return 0;
    }
    return 1;
}

// Calls visit(index, at) for each literal that occurs at each position `at` of the text, positions from
// the left and, at one position, literals in the order they were added, until visit returns 0. Positions
// from `last_start` on are not looked at.
template <typename Visit>
void scan_literals(const LiteralMatcher &matcher, const char *text, size_t length, size_t last_start, Visit visit) {
    auto try_list = [&](const std::vector<uint32_t> &candidates, size_t at) {
        for (uint32_t index : candidates) {
            const std::string &literal = matcher.literals[index].text;
            if (literal.size() > length - at || memcmp(text + at, literal.data(), literal.size()) != 0) continue;
            if (!visit(index, at)) return false;
        }
        return true;
    };
    for (size_t at = 0; at < last_start; at++) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (matcher.short_first[byte] && !try_list(matcher.short_by_first[byte], at)) return;
        if (length - at < PREFIX_BYTES) continue;
        const uint32_t prefix = prefix_of(text + at);
        const uint32_t slot = filter_slot(prefix);
        if (!(matcher.filter[slot >> 6] & (uint64_t{1} << (slot & 63)))) continue;
        auto found = matcher.by_prefix.find(prefix);
        if (found != matcher.by_prefix.end() && !try_list(found->second, at)) return;
    }
}

// -F: the first line in file order that occurs within the bounds, at its leftmost place.
int literal_search(PatternSet *set, const char *text, RegexpBounds bounds) {
    const LiteralMatcher &matcher = set->literal;
    const size_t length = strlen(text);
    const uint32_t none = static_cast<uint32_t>(matcher.literals.size());
    uint32_t best = none;
    size_t best_at = 0;
    const size_t last_start = bounds == REGEXP_WHOLE ? (length > 0 ? 1 : 0) : length;
    scan_literals(matcher, text, length, last_start, [&](uint32_t index, size_t at) {
        const size_t end = at + matcher.literals[index].text.size();
        if (index < best && within_bounds(text, length, at, end, bounds)) {
            best = index;
            best_at = at;
        }
        return best != 0;  // the file's first line cannot be bettered
    });
    if (best == none) return 0;
    const Literal &literal = matcher.literals[best];
    set->match = PatternSetMatch{literal.line, text + best_at, text + best_at + literal.text.size()};
    return 1;
}

// Ordinary lines: in file order, each pattern whose needed texts (regneededtexts) the prefilter found in the
// text, or that has none; the first that matches gives the hit.
int ordinary_search(PatternSet *set, const char *text, RegexpBounds bounds) {
    const size_t length = strlen(text);
    if (++set->generation == 0) {  // wrapped: no stamp may look current
        std::fill(set->seen.begin(), set->seen.end(), 0);
        set->generation = 1;
    }
    scan_literals(set->literal, text, length, length, [&](uint32_t index, size_t) {
        set->seen[static_cast<size_t>(set->literal.literals[index].line)] = set->generation;
        return 1;
    });
    for (size_t index = 0; index < set->patterns.size(); index++) {
        if (set->filtered[index] && set->seen[index] != set->generation) continue;
        regexp *pattern = set->patterns[index];
        const int found = bounds == REGEXP_ANYWHERE ? regsearch(pattern, text) : regsearchwithin(pattern, text, bounds);
        if (!found) continue;
        set->match = PatternSetMatch{set->lines[index], pattern->group_start[0], pattern->group_end[0]};
        return 1;
    }
    return 0;
}

int read_whole_file(const char *path, std::string *contents) {
    FILE *file = fopen(path, "rb");
    if (!file) return 0;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) contents->append(block, got);
    const int failed = ferror(file);
    const int saved = errno;
    fclose(file);
    errno = saved;
    return !failed;
}

// Splits `contents` into lines at LF, each without its LF or CRLF; a UTF-8 byte order mark at the start is
// not part of the first line.
std::vector<std::string> split_lines(const std::string &contents) {
    std::vector<std::string> lines;
    size_t at = contents.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < contents.size()) {
        size_t end = contents.find('\n', at);
        if (end == std::string::npos) end = contents.size();
        size_t line_end = end;
        if (line_end > at && contents[line_end - 1] == '\r') line_end--;
        lines.push_back(contents.substr(at, line_end - at));
        at = end + 1;
    }
    return lines;
}

// The engine's form of a line: lowercased under -i (as the search text is), a new heap block to free().
regexp *compile_line(const std::string &line, int ignore_case) {
    std::string text = line;
    if (ignore_case) CharLowerA(&text[0]);
    return regcompile(text.c_str());
}

int add_line(PatternSet *set, const std::string &text, int32_t line, int ignore_case, const char *path,
             FILE *report) {
    if (text.find('\0') != std::string::npos) {
        fprintf(stderr, "hivehound: --patterns=%s: line %d holds a zero byte, which no text searched holds\n", path,
                line);
        return 0;
    }
    set->texts.push_back(text);
    set->text_lines.push_back(line);
    if (set->fixed) {
        std::string literal = text;
        if (ignore_case) CharLowerA(&literal[0]);
        literal_add(&set->literal, literal, line);
        return 1;
    }
    regexp *pattern = compile_line(text, ignore_case);
    if (!pattern) {
        fprintf(report, "Error compiling the regular expression %s (line %d of %s)\n", text.c_str(), line, path);
        return 0;
    }
    const char *needed[NEEDED_TEXT_LIMIT];
    const int count = regneededtexts(pattern, needed, NEEDED_TEXT_LIMIT);
    const int32_t index = static_cast<int32_t>(set->patterns.size());
    for (int at = 0; at < count; at++) literal_add(&set->literal, needed[at], index);
    set->filtered.push_back(count > 0 ? 1 : 0);
    set->seen.push_back(0);
    set->patterns.push_back(pattern);
    set->lines.push_back(line);
    return 1;
}

}  // namespace

PatternSet *pattern_set_load(const char *path, int fixed, int ignore_case, FILE *report, int *status) {
    *status = STATUS_USAGE_ERROR;
    std::string contents;
    if (!read_whole_file(path, &contents)) {
        fprintf(stderr, "hivehound: --patterns=%s: cannot be read: %s\n", path, strerror(errno));
        return nullptr;
    }
    PatternSet *set = new PatternSet();
    set->fixed = fixed;
    set->literal.filter.assign((size_t{1} << FILTER_BITS_LOG2) / 64, 0);
    const std::vector<std::string> lines = split_lines(contents);
    size_t taken = 0;
    for (size_t index = 0; index < lines.size(); index++) {
        if (lines[index].empty()) continue;
        if (!add_line(set, lines[index], static_cast<int32_t>(index + 1), ignore_case, path, report)) {
            pattern_set_free(set);
            return nullptr;
        }
        taken++;
    }
    if (taken == 0) {
        fprintf(stderr, "hivehound: --patterns=%s: holds no pattern\n", path);
        pattern_set_free(set);
        return nullptr;
    }
    *status = STATUS_DONE;
    return set;
}

void pattern_set_free(PatternSet *set) {
    if (!set) return;
    for (regexp *pattern : set->patterns) free(pattern);
    delete set;
}

int pattern_set_search(PatternSet *set, const char *text, RegexpBounds bounds) {
    return set->fixed ? literal_search(set, text, bounds) : ordinary_search(set, text, bounds);
}

PatternSetMatch pattern_set_match(const PatternSet *set) { return set->match; }

size_t pattern_set_line_count(const PatternSet *set) { return set->texts.size(); }

PatternSetLine pattern_set_line(const PatternSet *set, size_t index) {
    return PatternSetLine{set->text_lines[index], set->texts[index].c_str()};
}
