// Differential test of the pattern engine against PCRE2.
//
// A fixed-seed generator builds random patterns as small syntax trees (literal runs, escaped characters, `.`,
// sets and negated sets with ranges, groups, alternatives, `^`, `$` and the quantifiers `*`, `+`, `?` on
// single atoms and on groups), writes each tree once in this engine's spelling and once in PCRE2's, and runs
// both engines over short texts: random ones over a small alphabet and ones built to match the tree. Both
// are leftmost-first backtrackers with greedy quantifiers, so they must agree on whether a text matches,
// where the match lies, and where every group lies (null / unset alike).
//
// The PCRE2 spelling differs where the languages do:
//   - `^` and `$` hold only at the very start and end of the text: \A and \z (a line break means nothing);
//   - `.` matches every byte: PCRE2_DOTALL (and PCRE2's shortcuts are off, see PCRE2_COMPILE_OPTIONS);
//   - a set is expanded into its member list by this engine's rule (a backslash is an ordinary member, a
//     range starts at the character before its `-`, a leading `]` or `-` is a member) and written as a class
//     of \x{..} members; literal bytes are written as \x{..} too, so `{`, `}`, `]` and `-` stay plain bytes;
//   - bytes compare exactly: no UTF mode and no case folding on either side.
// Group captures follow the same rule on both sides: a group reports its last pass on the successful path,
// and keeps a capture from an earlier iteration when the last iteration did not pass it (PCRE2 keeps such
// captures too; it does not reset them per iteration the way ECMAScript engines do).
//
// Patterns the language refuses are predicted from the tree, with the message the compiler must print, and
// left out of the comparison. Every accepted pattern is also searched with the record's three search hints
// cleared, and once more by the plain walk, without the matcher's own shortcuts either: hints and
// shortcuts may skip work but never change a result.
//
// The texts are at most 12 bytes (48 for patterns that repeat no group) and `*` and `+` nest at most two
// deep, so that PCRE2, a plain backtracker here, stays inside its match limit; the few searches on which it
// gives up are counted and left out. regsearch gives up on none: any message it prints is a disagreement.
//
// A second comparison holds the matcher's bounded walk (explicit stack, memo of failures) to its recursive
// walk, the plain backtracker it must agree with, on patterns with repetitions nested three deep and
// groups four deep, over texts short enough for the recursive walk to finish within its old bounds.
// Faults the comparisons found are kept as fixed cases in the table at the end.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "regex/program.h"
#include "regex/regexp.h"

namespace {

constexpr uint64_t GENERATOR_SEED = 0x4869766568756e64;  // fixed: a failure is reproduced by running again
constexpr int PATTERN_COUNT = 20000;
constexpr int RANDOM_TEXTS_PER_PATTERN = 4;
constexpr int BUILT_TEXTS_PER_PATTERN = 4;
constexpr size_t TEXT_LIMIT_BYTES = 12;
constexpr int LONG_TEXTS_PER_PATTERN = 2;
constexpr size_t LONG_TEXT_LIMIT_BYTES = 48;
constexpr int GROUP_DEPTH_LIMIT = 3;
constexpr int LOOP_DEPTH_LIMIT = 2;  // `*` and `+` pieces inside each other (groups and single atoms)
constexpr size_t REPORTED_DISAGREEMENTS = 15;
constexpr int WALK_PATTERN_COUNT = 6000;
constexpr int WALK_TEXTS_PER_PATTERN = 6;
constexpr size_t WALK_TEXT_LIMIT_BYTES = 14;

// `.` matches every byte, a line break included. The rest turn off PCRE2's own shortcuts (quantifiers made
// possessive where it proves no backtracking can help, `.*` taken as an anchor, start-of-match scans), so
// that the peer is a plain backtracker: the shortcuts are meant to change no result, and a fault in them
// would otherwise pass for one of ours.
constexpr uint32_t PCRE2_COMPILE_OPTIONS =
    PCRE2_DOTALL | PCRE2_NO_AUTO_POSSESS | PCRE2_NO_DOTSTAR_ANCHOR | PCRE2_NO_START_OPTIMIZE;

// Bytes of the generated patterns and texts. Letters dominate so that matches are frequent; the
// punctuation is there to meet the escapes, the plain-outside-sets characters and the set syntax, and the
// bytes above 127 to meet every place where a byte could be taken as a negative char.
const char LITERAL_ALPHABET[] = "aaabbbccc]{}-\xe9\xff";
const char ESCAPED_ALPHABET[] = "^$.[]()|?+*\\{}ab-\x80";
const char SET_ALPHABET[] = "abcabcabc-\\^.\xe9\xff";
const char TEXT_ALPHABET[] = "aaaabbbbcccc.-\\]{}^$(*|\n\xe9\xff\x80";  // a line break is an ordinary byte

// splitmix64: the same sequence on every platform, unlike the standard library's distributions.
struct Random {
    uint64_t state;
};

uint64_t random_next(Random &random) {
    uint64_t z = (random.state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

int random_below(Random &random, int bound) { return static_cast<int>(random_next(random) % bound); }

bool random_percent(Random &random, int percent) { return random_below(random, 100) < percent; }

char random_char(Random &random, const char *alphabet) {
    return alphabet[random_below(random, static_cast<int>(std::strlen(alphabet)))];
}

// ---------------------------------------------------------------------------------------------------------
// Syntax trees

enum class Atom { Literal, Escaped, AnyChar, Set, Group, LineStart, LineEnd, StrayQuantifier };

struct Piece;
using Sequence = std::vector<Piece>;
using Choice = std::vector<Sequence>;

struct Piece {
    Atom atom = Atom::Literal;
    // Literal: the run (one character when quantified); Escaped: the character after the backslash;
    // Set: everything between the brackets, a leading ^ included.
    std::string text;
    Choice group;             // Group: its alternatives
    std::string quantifiers;  // "", one of * + ?, or two of them (refused as nested)
};

struct SetMembers {
    bool negated = false;
    bool valid = true;  // false: an inverted range
    std::string members;
};

// The member list exactly as this engine builds it from the text between the brackets.
SetMembers set_expand(const std::string &body) {
    SetMembers set;
    size_t i = 0;
    if (i < body.size() && body[i] == '^') {
        set.negated = true;
        ++i;
    }
    if (i < body.size() && (body[i] == ']' || body[i] == '-')) set.members += body[i++];
    while (i < body.size()) {
        if (body[i] != '-') {
            set.members += body[i++];
            continue;
        }
        ++i;
        if (i == body.size()) {  // a `-` just before the closing bracket
            set.members += '-';
            continue;
        }
        unsigned low = static_cast<unsigned char>(body[i - 2]);
        unsigned high = static_cast<unsigned char>(body[i]);
        if (low > high) {
            set.valid = false;
            return set;
        }
        for (unsigned value = low + 1; value <= high; ++value) set.members += static_cast<char>(value);
        ++i;
    }
    return set;
}

// ---------------------------------------------------------------------------------------------------------
// Generator

struct GeneratorState {
    Random random;
    int depth = 0;
    int loops = 0;
    int depth_limit = GROUP_DEPTH_LIMIT;
    int loop_limit = LOOP_DEPTH_LIMIT;
};

Choice generate_choice(GeneratorState &state);
bool choice_nonempty(const Choice &choice);

std::string generate_set_body(Random &random) {
    std::string body;
    if (random_percent(random, 30)) body += '^';
    size_t opening = body.size();
    if (random_percent(random, 15)) body += random_char(random, "]-");
    int members = 1 + random_below(random, 4);
    for (int k = 0; k < members; ++k) {
        if (random_percent(random, 25)) {
            char low = random_char(random, "abce\x80\xe9\xff\\.");
            char high = random_char(random, "abce\x80\xe9\xff\\.");
            // Mostly in order: an inverted range refuses the whole pattern.
            if (static_cast<unsigned char>(low) > static_cast<unsigned char>(high) && random_percent(random, 90))
                std::swap(low, high);
            body += low;
            body += '-';
            body += high;
            continue;
        }
        char member = random_char(random, SET_ALPHABET);
        if (member == '^' && body.size() == opening) member = 'a';  // would negate instead
        body += member;
    }
    return body;
}

std::string generate_quantifiers(GeneratorState &state, Atom atom) {
    int roll = random_below(state.random, 100);
    bool anchor = atom == Atom::LineStart || atom == Atom::LineEnd;
    if (roll >= (anchor ? 12 : 45)) return "";
    std::string quantifier(1, "*+?"[random_below(state.random, 3)]);
    if (quantifier != "?" && state.loops >= state.loop_limit) quantifier = "?";
    if (random_percent(state.random, 1)) quantifier += "*+?"[random_below(state.random, 3)];
    return quantifier;
}

Piece generate_piece(GeneratorState &state, bool first_in_sequence) {
    Piece piece;
    int roll = random_below(state.random, 100);
    if (first_in_sequence && roll == 0) {
        piece.atom = Atom::StrayQuantifier;
        piece.text = std::string(1, "*+?"[random_below(state.random, 3)]);
        return piece;
    }
    if (roll < 34) {
        piece.atom = Atom::Literal;
    } else if (roll < 44) {
        piece.atom = Atom::Escaped;
    } else if (roll < 54) {
        piece.atom = Atom::AnyChar;
    } else if (roll < 70) {
        piece.atom = Atom::Set;
    } else if (roll < 92 && state.depth < state.depth_limit) {
        piece.atom = Atom::Group;
    } else if (roll < 96) {
        piece.atom = Atom::LineStart;
    } else {
        piece.atom = Atom::LineEnd;
    }
    piece.quantifiers = generate_quantifiers(state, piece.atom);
    switch (piece.atom) {
    case Atom::Literal: {
        int length = piece.quantifiers.empty() ? 1 + random_below(state.random, 3) : 1;
        for (int k = 0; k < length; ++k) piece.text += random_char(state.random, LITERAL_ALPHABET);
        break;
    }
    case Atom::Escaped:
        piece.text = std::string(1, random_char(state.random, ESCAPED_ALPHABET));
        break;
    case Atom::Set:
        piece.text = generate_set_body(state.random);
        break;
    case Atom::Group: {
        bool loop = !piece.quantifiers.empty() && piece.quantifiers[0] != '?';
        ++state.depth;
        state.loops += loop;
        // A group under `*` or `+` that can match the empty string is refused; draw again most of the time,
        // so that the refusals stay a small share and the matcher gets the rest.
        for (int tries = 0; tries < 4; ++tries) {
            piece.group = generate_choice(state);
            if (!loop || choice_nonempty(piece.group) || random_percent(state.random, 25)) break;
        }
        state.loops -= loop;
        --state.depth;
        break;
    }
    default:
        break;
    }
    return piece;
}

Sequence generate_sequence(GeneratorState &state) {
    Sequence sequence;
    int length = random_percent(state.random, 8) ? 0 : 1 + random_below(state.random, 4);
    for (int k = 0; k < length; ++k) sequence.push_back(generate_piece(state, k == 0));
    return sequence;
}

Choice generate_choice(GeneratorState &state) {
    Choice choice;
    int alternatives = random_percent(state.random, 70) ? 1 : 2 + random_below(state.random, 2);
    for (int k = 0; k < alternatives; ++k) choice.push_back(generate_sequence(state));
    return choice;
}

// ---------------------------------------------------------------------------------------------------------
// Spellings

std::string engine_spelling(const Choice &choice);

std::string engine_spelling(const Piece &piece) {
    std::string atom;
    switch (piece.atom) {
    case Atom::Literal: atom = piece.text; break;
    case Atom::Escaped: atom = "\\" + piece.text; break;
    case Atom::AnyChar: atom = "."; break;
    case Atom::Set: atom = "[" + piece.text + "]"; break;
    case Atom::Group: atom = "(" + engine_spelling(piece.group) + ")"; break;
    case Atom::LineStart: atom = "^"; break;
    case Atom::LineEnd: atom = "$"; break;
    case Atom::StrayQuantifier: atom = piece.text; break;
    }
    return atom + piece.quantifiers;
}

std::string engine_spelling(const Choice &choice) {
    std::string text;
    for (size_t k = 0; k < choice.size(); ++k) {
        if (k > 0) text += '|';
        for (const Piece &piece : choice[k]) text += engine_spelling(piece);
    }
    return text;
}

std::string pcre2_bytes(const std::string &bytes) {
    std::string text;
    char escape[16];
    for (unsigned char byte : bytes) {
        std::snprintf(escape, sizeof escape, "\\x{%02x}", byte);
        text += escape;
    }
    return text;
}

std::string pcre2_spelling(const Choice &choice);

// Only for trees the language accepts.
std::string pcre2_spelling(const Piece &piece) {
    std::string atom;
    switch (piece.atom) {
    case Atom::Literal:
    case Atom::Escaped: atom = pcre2_bytes(piece.text); break;
    case Atom::AnyChar: atom = "."; break;
    case Atom::Set: {
        SetMembers set = set_expand(piece.text);
        atom = std::string(set.negated ? "[^" : "[") + pcre2_bytes(set.members) + "]";
        break;
    }
    case Atom::Group: atom = "(" + pcre2_spelling(piece.group) + ")"; break;
    // Only `?` can follow an anchor here; PCRE2 takes a quantified assertion in a group.
    case Atom::LineStart: atom = piece.quantifiers.empty() ? "\\A" : "(?:\\A)"; break;
    case Atom::LineEnd: atom = piece.quantifiers.empty() ? "\\z" : "(?:\\z)"; break;
    case Atom::StrayQuantifier: break;
    }
    return atom + piece.quantifiers;
}

std::string pcre2_spelling(const Choice &choice) {
    std::string text;
    for (size_t k = 0; k < choice.size(); ++k) {
        if (k > 0) text += '|';
        for (const Piece &piece : choice[k]) text += pcre2_spelling(piece);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// What the language accepts

bool choice_nonempty(const Choice &choice);

// Mirrors the compiler's shape rule: anchors count as possibly empty, `*` and `?` pieces too.
bool atom_nonempty(const Piece &piece) {
    switch (piece.atom) {
    case Atom::LineStart:
    case Atom::LineEnd: return false;
    case Atom::Group: return choice_nonempty(piece.group);
    default: return true;
    }
}

bool piece_nonempty(const Piece &piece) {
    if (piece.quantifiers.empty()) return atom_nonempty(piece);
    return piece.quantifiers[0] == '+';
}

bool choice_nonempty(const Choice &choice) {
    for (const Sequence &sequence : choice) {
        bool nonempty = false;
        for (const Piece &piece : sequence) nonempty = nonempty || piece_nonempty(piece);
        if (!nonempty) return false;
    }
    return true;
}

// The message of the first error in text order, which is the one the compiler reports; empty when the
// pattern is accepted. `groups` counts the opening parentheses met so far.
std::string refusal_of(const Choice &choice, int &groups);

std::string refusal_of(const Piece &piece, int &groups) {
    switch (piece.atom) {
    case Atom::StrayQuantifier: return "?+* follows nothing";
    case Atom::Set:
        if (!set_expand(piece.text).valid) return "invalid [] range";
        break;
    case Atom::Group: {
        if (++groups >= GROUP_LIMIT) return "too many ()";
        std::string inner = refusal_of(piece.group, groups);
        if (!inner.empty()) return inner;
        break;
    }
    default: break;
    }
    if (!piece.quantifiers.empty() && piece.quantifiers[0] != '?' && !atom_nonempty(piece))
        return "*+ operand could be empty";
    if (piece.quantifiers.size() > 1) return "nested *?+";
    return "";
}

std::string refusal_of(const Choice &choice, int &groups) {
    for (const Sequence &sequence : choice) {
        for (const Piece &piece : sequence) {
            std::string message = refusal_of(piece, groups);
            if (!message.empty()) return message;
        }
    }
    return "";
}

// ---------------------------------------------------------------------------------------------------------
// Texts

void append_matching(const Choice &choice, Random &random, size_t limit, std::string &text);

void append_matching_atom(const Piece &piece, Random &random, size_t limit, std::string &text) {
    switch (piece.atom) {
    case Atom::Literal:
    case Atom::Escaped: text += piece.text; break;
    case Atom::AnyChar: text += random_char(random, TEXT_ALPHABET); break;
    case Atom::Set: {
        SetMembers set = set_expand(piece.text);
        if (!set.negated) {
            text += set.members[random_below(random, static_cast<int>(set.members.size()))];
            break;
        }
        char byte = random_char(random, TEXT_ALPHABET);
        for (int tries = 0; tries < 8 && set.members.find(byte) != std::string::npos; ++tries)
            byte = random_char(random, TEXT_ALPHABET);
        text += byte;
        break;
    }
    case Atom::Group: append_matching(piece.group, random, limit, text); break;
    default: break;
    }
}

// A text that the tree matches, as far as the anchors allow.
void append_matching(const Choice &choice, Random &random, size_t limit, std::string &text) {
    const Sequence &sequence = choice[random_below(random, static_cast<int>(choice.size()))];
    for (const Piece &piece : sequence) {
        int repeats = 1;
        if (!piece.quantifiers.empty()) {
            char quantifier = piece.quantifiers[0];
            repeats = quantifier == '?' ? random_below(random, 2) : quantifier == '+' ? 1 + random_below(random, 3)
                                                                                     : random_below(random, 4);
        }
        for (int k = 0; k < repeats && text.size() < limit; ++k) append_matching_atom(piece, random, limit, text);
    }
}

std::string random_text(Random &random, size_t length) {
    std::string text;
    while (text.size() < length) text += random_char(random, TEXT_ALPHABET);
    return text;
}

bool repeats_a_group(const Choice &choice) {
    for (const Sequence &sequence : choice) {
        for (const Piece &piece : sequence) {
            if (piece.atom != Atom::Group) continue;
            if (!piece.quantifiers.empty() && piece.quantifiers[0] != '?') return true;
            if (repeats_a_group(piece.group)) return true;
        }
    }
    return false;
}

std::vector<std::string> texts_for(const Choice &choice, Random &random) {
    std::vector<std::string> texts;
    for (int k = 0; k < RANDOM_TEXTS_PER_PATTERN; ++k)
        texts.push_back(random_text(random, random_below(random, TEXT_LIMIT_BYTES + 1)));
    for (int k = 0; k < BUILT_TEXTS_PER_PATTERN; ++k) {
        std::string text = random_text(random, random_below(random, 3));
        append_matching(choice, random, TEXT_LIMIT_BYTES, text);
        text += random_text(random, random_below(random, 3));
        if (text.size() > TEXT_LIMIT_BYTES) text.resize(TEXT_LIMIT_BYTES);
        texts.push_back(text);
    }
    // Longer texts with several near and full matches, for the search's skipping between start positions.
    // Only where no group is repeated: a repeated group with overlapping alternatives, such as `(a|a)*c`,
    // can backtrack exponentially with the length of the text.
    if (repeats_a_group(choice)) return texts;
    for (int k = 0; k < LONG_TEXTS_PER_PATTERN; ++k) {
        std::string text;
        while (text.size() < LONG_TEXT_LIMIT_BYTES) {
            text += random_text(random, random_below(random, 6));
            if (random_percent(random, 70)) append_matching(choice, random, LONG_TEXT_LIMIT_BYTES, text);
        }
        text.resize(LONG_TEXT_LIMIT_BYTES - random_below(random, 8));
        texts.push_back(text);
    }
    return texts;
}

// ---------------------------------------------------------------------------------------------------------
// Running both engines

struct Outcome {
    bool matched = false;
    int start[GROUP_LIMIT];  // byte offsets, -1 for a group that took no part
    int end[GROUP_LIMIT];
};

Outcome engine_search(regexp *record, const std::string &text) {
    Outcome outcome;
    outcome.matched = regsearch(record, text.c_str()) == 1;
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        const char *start = outcome.matched ? record->group_start[slot] : nullptr;
        const char *end = outcome.matched ? record->group_end[slot] : nullptr;
        outcome.start[slot] = start ? static_cast<int>(start - text.c_str()) : -1;
        outcome.end[slot] = end ? static_cast<int>(end - text.c_str()) : -1;
    }
    return outcome;
}

Outcome engine_search_without_hints(regexp *record, const std::string &text) {
    unsigned char start_char = record->start_char;
    unsigned char anchored = record->anchored;
    const char *required_text = record->required_text;
    int32_t required_length = record->required_length;
    record->start_char = 0;
    record->anchored = 0;
    record->required_text = nullptr;
    record->required_length = 0;
    Outcome outcome = engine_search(record, text);
    record->start_char = start_char;
    record->anchored = anchored;
    record->required_text = required_text;
    record->required_length = required_length;
    return outcome;
}

// `error` receives PCRE2's code when it fails for another reason than no match.
Outcome pcre2_search(pcre2_code *code, pcre2_match_data *data, const std::string &text, int &error) {
    Outcome outcome;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    error = rc < 0 && rc != PCRE2_ERROR_NOMATCH ? rc : 0;
    outcome.matched = rc > 0;
    PCRE2_SIZE *vector = pcre2_get_ovector_pointer(data);
    uint32_t pairs = pcre2_get_ovector_count(data);
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        bool set = outcome.matched && slot < rc && static_cast<uint32_t>(slot) < pairs &&
                   vector[2 * slot] != PCRE2_UNSET;
        outcome.start[slot] = set ? static_cast<int>(vector[2 * slot]) : -1;
        outcome.end[slot] = set ? static_cast<int>(vector[2 * slot + 1]) : -1;
    }
    return outcome;
}

bool same_outcome(const Outcome &a, const Outcome &b) {
    if (a.matched != b.matched) return false;
    if (!a.matched) return true;
    for (int slot = 0; slot < GROUP_LIMIT; ++slot)
        if (a.start[slot] != b.start[slot] || a.end[slot] != b.end[slot]) return false;
    return true;
}

std::string printable(const std::string &bytes) {
    std::string text;
    char escape[8];
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte != '"') {
            text += static_cast<char>(byte);
        } else {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        }
    }
    return "\"" + text + "\"";
}

std::string describe(const Outcome &outcome) {
    if (!outcome.matched) return "no match";
    std::string text = "match";
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        if (outcome.start[slot] < 0 && outcome.end[slot] < 0) continue;
        text += " " + std::to_string(slot) + ":" + std::to_string(outcome.start[slot]) + "-" +
                std::to_string(outcome.end[slot]);
    }
    return text;
}

// Everything the engine prints during the comparison goes to a temporary file instead of the test log (the
// expected refusals alone come by the thousand); each call's share is taken right after it and checked.
struct OutputRecorder {
    int saved_stdout = -1;
    std::FILE *file = nullptr;
    long taken = 0;  // bytes of the file already handed out
};

void recorder_start(OutputRecorder &recorder) {
    std::fflush(stdout);
    recorder.file = std::tmpfile();
    ASSERT_NE(recorder.file, nullptr);
    recorder.saved_stdout = dup(STDOUT_FILENO);
    ASSERT_GE(recorder.saved_stdout, 0);
    ASSERT_GE(dup2(fileno(recorder.file), STDOUT_FILENO), 0);
}

// What was printed since the last call.
std::string recorder_take(OutputRecorder &recorder) {
    std::fflush(stdout);
    std::string printed;
    char buffer[512];
    ssize_t got;
    while ((got = pread(fileno(recorder.file), buffer, sizeof buffer, recorder.taken)) > 0) {
        printed.append(buffer, static_cast<size_t>(got));
        recorder.taken += got;
    }
    return printed;
}

void recorder_stop(OutputRecorder &recorder) {
    std::fflush(stdout);
    if (recorder.saved_stdout >= 0) {
        dup2(recorder.saved_stdout, STDOUT_FILENO);
        close(recorder.saved_stdout);
    }
    if (recorder.file != nullptr) std::fclose(recorder.file);
    recorder = OutputRecorder{};
}

struct Tally {
    int patterns = 0;
    int refused = 0;
    std::map<std::string, int> refusals;  // by message
    int searches = 0;
    int matches = 0;
    int too_costly = 0;  // PCRE2 gave up at its match limit
    std::vector<std::string> disagreements;
};

void note_disagreement(Tally &tally, const std::string &what) { tally.disagreements.push_back(what); }

// The shortest descriptions come first: they hold the smallest patterns, the quickest to reduce by hand.
void report_disagreements(std::vector<std::string> disagreements) {
    std::stable_sort(disagreements.begin(), disagreements.end(),
                     [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    for (size_t k = 0; k < disagreements.size() && k < REPORTED_DISAGREEMENTS; ++k) ADD_FAILURE() << disagreements[k];
    if (disagreements.size() > REPORTED_DISAGREEMENTS)
        ADD_FAILURE() << disagreements.size() - REPORTED_DISAGREEMENTS << " more disagreements";
}

void compare_on_texts(regexp *record, pcre2_code *code, const std::string &pattern, const std::string &translated,
                      const std::vector<std::string> &texts, OutputRecorder &recorder, Tally &tally) {
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
    for (const std::string &text : texts) {
        std::string where = "pattern " + printable(pattern) + " (PCRE2 " + printable(translated) + ") on " +
                            printable(text) + ": ";
        int error = 0;
        Outcome peer = pcre2_search(code, data, text, error);
        // Nested repetitions over a text that fails late can backtrack exponentially; PCRE2 then stops at
        // its match limit and has no answer to compare with. Such cases are counted, not compared.
        if (error == PCRE2_ERROR_MATCHLIMIT || error == PCRE2_ERROR_DEPTHLIMIT || error == PCRE2_ERROR_HEAPLIMIT) {
            ++tally.too_costly;
            continue;
        }
        Outcome ours = engine_search(record, text);
        std::string printed = recorder_take(recorder);
        Outcome unhinted = engine_search_without_hints(record, text);
        regsetplainwalk(true);
        Outcome plain = engine_search_without_hints(record, text);
        regsetplainwalk(false);
        printed += recorder_take(recorder);
        // A compiled program meets no damage, and no search gives up.
        if (!printed.empty()) {
            note_disagreement(tally, where + "regsearch printed " + printable(printed));
            continue;
        }
        ++tally.searches;
        tally.matches += ours.matched;
        if (error != 0) {
            note_disagreement(tally, where + "PCRE2 failed with code " + std::to_string(error));
        } else if (!same_outcome(ours, peer)) {
            // The plain walk's outcome tells a fault of the walk from one of the shortcuts that skip it.
            note_disagreement(tally, where + "regsearch " + describe(ours) + ", PCRE2 " + describe(peer) +
                                         ", plain walk " + describe(plain));
        }
        if (!same_outcome(ours, unhinted) || !same_outcome(ours, plain))
            note_disagreement(tally, where + "with hints " + describe(ours) + ", without " + describe(unhinted) +
                                         ", plain walk " + describe(plain));
    }
    pcre2_match_data_free(data);
}

void run_one_pattern(GeneratorState &state, OutputRecorder &recorder, Tally &tally) {
    Choice tree = generate_choice(state);
    std::string pattern = engine_spelling(tree);
    int groups = 0;
    std::string refusal = refusal_of(tree, groups);
    ++tally.patterns;

    regexp *record = regcompile(pattern.c_str());
    std::string printed = recorder_take(recorder);
    if (!refusal.empty()) {
        ++tally.refused;
        ++tally.refusals[refusal];
        std::string expected = "Regular expression error: " + refusal + "\n";
        if (record != nullptr)
            note_disagreement(tally, "pattern " + printable(pattern) + " compiled; expected refusal " + refusal);
        else if (printed != expected)
            note_disagreement(tally, "pattern " + printable(pattern) + " printed " + printable(printed) +
                                         ", expected " + printable(expected));
        std::free(record);
        return;
    }
    if (record == nullptr || !printed.empty()) {
        note_disagreement(tally, "pattern " + printable(pattern) + " printed " + printable(printed) +
                                     (record == nullptr ? " and was refused" : "") + "; the language accepts it");
        std::free(record);
        return;
    }

    std::string translated = pcre2_spelling(tree);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.c_str()), translated.size(),
                                     PCRE2_COMPILE_OPTIONS, &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        note_disagreement(tally, "PCRE2 refused the translation " + printable(translated) + " of " +
                                     printable(pattern) + " (code " + std::to_string(error_code) + ")");
    } else {
        compare_on_texts(record, code, pattern, translated, texts_for(tree, state.random), recorder, tally);
        pcre2_code_free(code);
    }
    std::free(record);
}

TEST(RegexDifferential, RandomPatternsAgreeWithPcre2) {
    GeneratorState state{Random{GENERATOR_SEED}};
    Tally tally;
    OutputRecorder recorder;
    recorder_start(recorder);
    for (int k = 0; k < PATTERN_COUNT; ++k) run_one_pattern(state, recorder, tally);
    recorder_stop(recorder);

    std::printf("%d patterns (%d refused), %d searches compared, %d of them matched; left out: %d at PCRE2's "
                "match limit\n",
                tally.patterns, tally.refused, tally.searches, tally.matches, tally.too_costly);
    for (const auto &entry : tally.refusals)
        std::printf("  refused with %s: %d\n", entry.first.c_str(), entry.second);
    report_disagreements(tally.disagreements);
    // Searches left out must stay rare, or the comparison would miss whole kinds of pattern.
    EXPECT_LT(tally.too_costly, tally.searches / 1000);
    // A generator drifting into texts that never match (or always do) would compare nothing of interest.
    EXPECT_GT(tally.matches, tally.searches / 5);
    EXPECT_LT(tally.matches, tally.searches * 4 / 5);
    EXPECT_GT(tally.refused, 0);
    EXPECT_LT(tally.refused, tally.patterns / 4);
}

// Texts for the walk comparison: mostly runs over the pattern's own letters, where nested repetitions
// backtrack the most, cut at a random point so that many fail late.
std::string walk_text(Random &random) {
    static const char alphabet[] = "aaaabbbcc.\xe9-";
    std::string text;
    size_t length = static_cast<size_t>(random_below(random, static_cast<int>(WALK_TEXT_LIMIT_BYTES) + 1));
    while (text.size() < length) text.append(static_cast<size_t>(1 + random_below(random, 6)), random_char(random, alphabet));
    text.resize(length);
    return text;
}

// The recursive walk alone, within its old bounds, is the reference: where it prints nothing it has
// finished, and the bounded walk, from the first attempt or from the automatic handover, must give the
// same result and slots, print nothing, and stay within the search's step bound.
TEST(RegexDifferential, TheBoundedWalkAgreesWithTheRecursiveWalk) {
    GeneratorState state{Random{GENERATOR_SEED ^ 0x626f756e646564}};
    state.depth_limit = 4;
    state.loop_limit = 3;
    OutputRecorder recorder;
    recorder_start(recorder);
    int compared = 0;
    int matched = 0;
    int unfinished = 0;
    int nested = 0;  // searches of patterns with a repetition inside a repeated group
    std::vector<std::string> disagreements;
    for (int k = 0; k < WALK_PATTERN_COUNT; ++k) {
        Choice tree = generate_choice(state);
        std::string pattern = engine_spelling(tree);
        regexp *record = regcompile(pattern.c_str());
        recorder_take(recorder);
        if (record == nullptr) continue;
        bool nests = repeats_a_group(tree) && std::count_if(pattern.begin(), pattern.end(), [](char c) {
                                                  return c == '*' || c == '+';
                                              }) > 1;
        for (int t = 0; t < WALK_TEXTS_PER_PATTERN; ++t) {
            std::string text = t % 2 == 0 ? walk_text(state.random) : random_text(state.random, 1 + random_below(state.random, 12));
            std::string where = "pattern " + printable(pattern) + " on " + printable(text) + ": ";
            regsetwalk(WALK_RECURSIVE);
            Outcome reference = engine_search(record, text);
            regsetwalk(WALK_AUTOMATIC);
            if (!recorder_take(recorder).empty()) {
                ++unfinished;
                continue;
            }
            ++compared;
            matched += reference.matched;
            nested += nests;
            for (WalkChoice choice : {WALK_BOUNDED, WALK_AUTOMATIC}) {
                regsetwalk(choice);
                Outcome bounded = engine_search(record, text);
                long steps = reglastsearchsteps();
                regsetwalk(WALK_AUTOMATIC);
                const char *name = choice == WALK_BOUNDED ? "bounded walk " : "automatic walk ";
                std::string printed = recorder_take(recorder);
                if (!printed.empty())
                    disagreements.push_back(where + name + "printed " + printable(printed));
                if (!same_outcome(bounded, reference))
                    disagreements.push_back(where + name + describe(bounded) + ", recursive walk " + describe(reference));
                if (steps > regsearchstepbound(record, text.size()))
                    disagreements.push_back(where + name + "took " + std::to_string(steps) + " steps, over its bound");
            }
        }
        std::free(record);
    }
    recorder_stop(recorder);
    std::printf("%d searches compared (%d of patterns with nested repetitions), %d of them matched; %d left out "
                "where the recursive walk stopped at its old bounds\n",
                compared, nested, matched, unfinished);
    report_disagreements(disagreements);
    EXPECT_GT(nested, compared / 10);
    EXPECT_GT(matched, compared / 5);
    EXPECT_LT(matched, compared * 4 / 5);
    EXPECT_LT(unfinished, compared / 100);
}

// The set rule the translation depends on; a slip here would hide engine faults behind a matching error.
TEST(RegexDifferential, SetExpansionFollowsTheEnginesRule) {
    struct Case {
        const char *name;
        const char *body;
        bool negated;
        bool valid;
        const char *members;
    };
    const Case cases[] = {
        {"a range starts at the character before its dash", "a-c-e", false, true, "abcde"},
        {"a leading bracket is a member and may start a range", "]-a", false, true, "]^_`a"},
        {"a leading dash is a member", "-a", false, true, "-a"},
        {"a dash before the closing bracket is a member", "a-", false, true, "a-"},
        {"a dash right after the caret is a member", "^-a", true, true, "-a"},
        {"a backslash is an ordinary member", "a\\-z", false, true, "a\\]^_`abcdefghijklmnopqrstuvwxyz"},
        {"equal ends add nothing", "a-a", false, true, "a"},
        {"an inverted range is refused", "z-a", false, false, ""},
        {"bytes above 127 compare unsigned", "a-\xe9", false, true, nullptr},
    };
    for (const Case &c : cases) {
        SetMembers set = set_expand(c.body);
        EXPECT_EQ(set.negated, c.negated) << c.name;
        EXPECT_EQ(set.valid, c.valid) << c.name;
        if (c.valid && c.members != nullptr) {
            EXPECT_EQ(set.members, c.members) << c.name;
        }
    }
    EXPECT_EQ(set_expand("a-\xe9").members.size(), 0xe9u - 'a' + 1);
}

// Fixed cases with the result this engine must give (slots as start-end byte offsets, groups that took no
// part left out): the capture rule that the comparison takes PCRE2 to share, and every disagreement the
// comparison has found, reduced to its smallest form.
TEST(RegexDifferential, FixedCases) {
    struct Case {
        const char *name;
        const char *pattern;
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"the last pass of a repeated group wins", "(ab)*c", "ababc", "match 0:0-5 1:2-4"},
        {"an earlier iteration's capture survives an iteration that skipped the group", "((a)|b)*", "ab",
         "match 0:0-2 1:1-2 2:0-1"},
    };
    for (const Case &c : cases) {
        regexp *record = regcompile(c.pattern);
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(describe(engine_search(record, c.text)), c.expected) << c.name;
        std::free(record);
    }
}

}  // namespace
