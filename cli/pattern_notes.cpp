// Notes on search texts written with the habits of other tools (see cli/pattern_notes.h).
//
// The text is first cut into the engine's own atoms, as regex/compile.cpp reads them: an escape is a
// backslash and the one character after it, a set runs from its '[' to the ']' that closes it (a backslash
// is a member there, so nothing in a set is noted), and every other special character is an atom of its
// own. The finders then look at the atoms, not the bytes, so that `\\d` (a backslash, then d) and `[\d]` are
// never taken for \d.
//
// - Class escapes: an escape of one of the letters of CLASS_ESCAPES; one note per letter.
// - Counted repeats: a '{' after a piece, with the digits and comma of {n}, {n,}, {n,m} or {,m} and a '}';
//   one note for them all. Where the piece is one atom and the count small, the note spells the repeat out
//   in this language ([0-9][0-9] for \d{2}). A '{' after a space is left alone: "Error {0}" is a format
//   string far more often than a count.
// - Windows paths: an escape of a letter where a path would have its separator, after a drive ("C:\U"),
//   after a variable ("%SystemRoot%\S"), after a root key's short name ("HKLM\S"), in a text that begins
//   with an escaped backslash ("\\server\share"), or as the second of two or more parts in a row
//   ("Software\Microsoft", "\Microsoft\Windows": a word, then escapes of letters each followed by more of a
//   name). Parts that begin with \b, \d, \s or \w alone are no sign: "foo\bbar", "one\stwo" and "id\d5" are
//   searches with other tools' classes. A text that escapes a backslash elsewhere was written by someone who
//   knows to. A path gets one note, in place of the class notes, which would only mislead there: it names
//   the first escape and gives the text with each backslash doubled.
#include "cli/pattern_notes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "search/pattern_set.h"

namespace {

enum AtomKind { ATOM_CHAR, ATOM_ESCAPE, ATOM_ANY, ATOM_SET, ATOM_OPEN, ATOM_CLOSE, ATOM_BAR, ATOM_REPEAT, ATOM_ANCHOR };

struct Atom {
    AtomKind kind;
    char c;     // the character; for an escape the one escaped (0 for a backslash at the very end)
    size_t at;  // where it begins in the text
    size_t size;
};

// Where the set that opens at `at` ends: just past its ']', or at the end of a set left open.
size_t set_end(const char *text, size_t at, size_t size) {
    size_t end = at + 1;
    if (end < size && text[end] == '^') end++;
    if (end < size && (text[end] == ']' || text[end] == '-')) end++;  // a member in the first place
    while (end < size && text[end] != ']') end++;
    return end < size ? end + 1 : size;
}

AtomKind kind_of(char c) {
    switch (c) {
    case '\\': return ATOM_ESCAPE;
    case '.': return ATOM_ANY;
    case '[': return ATOM_SET;
    case '(': return ATOM_OPEN;
    case ')': return ATOM_CLOSE;
    case '|': return ATOM_BAR;
    case '*': case '+': case '?': return ATOM_REPEAT;
    case '^': case '$': return ATOM_ANCHOR;
    default: return ATOM_CHAR;
    }
}

std::vector<Atom> atoms_of(const char *text) {
    std::vector<Atom> atoms;
    const size_t size = strlen(text);
    size_t at = 0;
    while (at < size) {
        Atom atom{kind_of(text[at]), text[at], at, 1};
        if (atom.kind == ATOM_ESCAPE) {
            atom.c = at + 1 < size ? text[at + 1] : '\0';
            atom.size = at + 1 < size ? 2 : 1;
        } else if (atom.kind == ATOM_SET) {
            atom.size = set_end(text, at, size) - at;
        }
        atoms.push_back(atom);
        at += atom.size;
    }
    return atoms;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }

bool is_char(const Atom &atom, char c) { return atom.kind == ATOM_CHAR && atom.c == c; }
bool is_word_atom(const Atom &atom) { return atom.kind == ATOM_CHAR && (is_alnum(atom.c) || atom.c == '_'); }

// ---------------------------------------------------------------------------------------------------------
// Class escapes.

struct ClassEscape {
    char letter;
    const char *instead;
    const char *as_set;  // the set that stands for it in a spelled-out repeat, or null
};

const ClassEscape CLASS_ESCAPES[] = {
    {'d', "for a digit write [0-9]", "[0-9]"},
    {'D', "for any character but a digit write [^0-9]", "[^0-9]"},
    {'w', "for a letter, digit or _ write [A-Za-z0-9_]", "[A-Za-z0-9_]"},
    {'W', "for any character but a letter, digit or _ write [^A-Za-z0-9_]", "[^A-Za-z0-9_]"},
    {'s', "for a space write [ ], and type a tab into the set itself for a tab too (\\t is the letter t)", nullptr},
    {'S', "for any character but a space write [^ ], and type a tab into the set itself to leave out tabs too",
     nullptr},
    {'b', "for a match that is a whole word use --word", nullptr},
    {'B', "no pattern marks a place inside a word", nullptr},
};

const ClassEscape *class_escape_of(const Atom &atom) {
    if (atom.kind != ATOM_ESCAPE) return nullptr;
    for (const ClassEscape &escape : CLASS_ESCAPES)
        if (escape.letter == atom.c) return &escape;
    return nullptr;
}

std::string class_escape_note(const ClassEscape &escape) {
    return std::string("\"\\") + escape.letter + "\" matches the letter " + escape.letter + " here; " +
           escape.instead;
}

// ---------------------------------------------------------------------------------------------------------
// Counted repeats.

constexpr int UNBOUNDED = -1;
constexpr int COUNT_CAP = 1000;              // larger counts are never spelled out
constexpr size_t SPELLED_REPEAT_BYTES = 40;  // nor repeats that would take more than this

struct Count {
    size_t size;  // of the whole {...}; 0 when the text at the brace is no count
    int low, high;
};

// Reads the digits at `text`: their number, capped at COUNT_CAP, and how many there are.
size_t read_number(const char *text, int *value) {
    size_t length = 0;
    *value = 0;
    while (is_digit(text[length])) {
        *value = std::min(COUNT_CAP, *value * 10 + (text[length] - '0'));
        length++;
    }
    return length;
}

Count count_at(const char *text) {
    Count count{0, 0, 0};
    size_t at = 1;  // past the '{'
    const size_t low_digits = read_number(text + at, &count.low);
    at += low_digits;
    if (text[at] == ',') {
        at++;
        const size_t high_digits = read_number(text + at, &count.high);
        at += high_digits;
        if (high_digits == 0) {
            if (low_digits == 0) return count;  // "{,}"
            count.high = UNBOUNDED;
        }
    } else {
        if (low_digits == 0) return count;  // "{}"
        count.high = count.low;
    }
    if (text[at] != '}') return count;
    count.size = at + 1;
    return count;
}

bool ends_piece(const Atom &atom) {
    switch (atom.kind) {
    case ATOM_CHAR: return atom.c != ' ' && atom.c != '\t';
    case ATOM_ESCAPE: case ATOM_ANY: case ATOM_SET: case ATOM_CLOSE: case ATOM_REPEAT: return true;
    default: return false;
    }
}

std::string repeated(const std::string &piece, int times) {
    std::string out;
    for (int time = 0; time < times; time++) out += piece;
    return out;
}

// The piece repeated as the count says, in this language; empty where that cannot be said briefly.
std::string spelled_repeat(const std::string &piece, const Count &count) {
    if (piece.empty() || count.low >= COUNT_CAP || count.high >= COUNT_CAP) return "";
    std::string out;
    if (count.high == UNBOUNDED)
        out = count.low == 0 ? piece + "*" : repeated(piece, count.low - 1) + piece + "+";
    else if (count.high >= count.low && count.high > 0)
        out = repeated(piece, count.low) + repeated(piece + "?", count.high - count.low);
    return out.size() <= SPELLED_REPEAT_BYTES ? out : "";
}

// The piece before a count as it would be written again: one atom, a class escape as its set.
std::string piece_text(const char *text, const Atom &atom) {
    const std::string written(text + atom.at, atom.size);
    if (atom.kind == ATOM_CHAR || atom.kind == ATOM_ANY || atom.kind == ATOM_SET) return written;
    if (atom.kind != ATOM_ESCAPE) return "";
    const ClassEscape *escape = class_escape_of(atom);
    if (!escape) return written;
    return escape->as_set ? escape->as_set : "";
}

std::string counted_repeat_note(const char *text, const Atom &piece, const Atom &brace, const Count &count) {
    const std::string written(text + brace.at, count.size);
    std::string note = "\"" + written + "\" matches the characters " + written + " here, not a count; ";
    const std::string spelled = spelled_repeat(piece_text(text, piece), count);
    if (spelled.empty()) return note + "repeat the piece (aa for a{2}) or use + for one or more";
    return note + "for " + std::string(text + piece.at, piece.size) + written + " write " + spelled;
}

// ---------------------------------------------------------------------------------------------------------
// Windows paths.

bool is_path_escape(const Atom &atom) { return atom.kind == ATOM_ESCAPE && is_letter(atom.c); }

bool is_name_atom(const Atom &atom) {
    if (atom.kind == ATOM_ANY) return true;
    return atom.kind == ATOM_CHAR && (is_alnum(atom.c) || strchr(" _-~$", atom.c) != nullptr);
}

// How many atoms of a name follow the escape at `index`; the first must be a letter or digit.
size_t part_length(const std::vector<Atom> &atoms, size_t index) {
    size_t end = index + 1;
    if (end >= atoms.size() || atoms[end].kind != ATOM_CHAR || !is_alnum(atoms[end].c)) return 0;
    while (end < atoms.size() && is_name_atom(atoms[end])) end++;
    return end - index - 1;
}

// Where the run of word characters that ends just before `index` begins.
size_t word_start(const std::vector<Atom> &atoms, size_t index) {
    size_t start = index;
    while (start > 0 && is_word_atom(atoms[start - 1])) start--;
    return start;
}

bool word_holds_letter(const std::vector<Atom> &atoms, size_t start, size_t end) {
    for (size_t index = start; index < end; index++)
        if (is_letter(atoms[index].c)) return true;
    return false;
}

bool after_drive(const std::vector<Atom> &atoms, size_t index) {
    if (index < 2 || !is_char(atoms[index - 1], ':')) return false;
    const Atom &drive = atoms[index - 2];
    return drive.kind == ATOM_CHAR && is_letter(drive.c) && (index == 2 || !is_word_atom(atoms[index - 3]));
}

bool after_variable(const std::vector<Atom> &atoms, size_t index) {
    if (index < 3 || !is_char(atoms[index - 1], '%')) return false;
    const size_t start = word_start(atoms, index - 1);
    return start < index - 1 && start > 0 && is_char(atoms[start - 1], '%');
}

bool after_root_key(const char *text, const std::vector<Atom> &atoms, size_t index) {
    const size_t start = word_start(atoms, index);
    return index - start >= 3 && (text[atoms[start].at] == 'H' || text[atoms[start].at] == 'h') &&
           (text[atoms[start + 1].at] == 'K' || text[atoms[start + 1].at] == 'k');
}

bool begins_with_escaped_backslash(const std::vector<Atom> &atoms) {
    const size_t lead = !atoms.empty() && atoms[0].kind == ATOM_ANCHOR && atoms[0].c == '^' ? 1 : 0;
    return atoms.size() > lead + 1 && atoms[lead].kind == ATOM_ESCAPE && atoms[lead].c == '\\' &&
           atoms[lead + 1].kind == ATOM_CHAR && is_alnum(atoms[lead + 1].c);
}

// True when the escape at `index` begins a run of two or more path parts, the word before it counted.
// *run_end is where the run ends: an escape inside it begins no run that this one did not try.
bool starts_part_run(const std::vector<Atom> &atoms, size_t index, size_t *run_end) {
    const size_t start = word_start(atoms, index);
    int parts = index - start >= 2 && word_holds_letter(atoms, start, index) ? 1 : 0;
    bool all_class_escapes = true;  // every part so far begins with \b, \d, \s or \w
    size_t at = index;
    while (at < atoms.size() && is_path_escape(atoms[at])) {
        const size_t length = part_length(atoms, at);
        if (length == 0) break;
        parts++;
        if (!strchr("bdsw", atoms[at].c)) all_class_escapes = false;
        at += length + 1;
    }
    *run_end = at;
    return parts >= 2 && !all_class_escapes;
}

bool escapes_backslash_past_start(const std::vector<Atom> &atoms, bool leading_backslash) {
    for (size_t index = 0; index < atoms.size(); index++) {
        if (atoms[index].kind != ATOM_ESCAPE || atoms[index].c != '\\') continue;
        const bool is_lead = leading_backslash && (index == 0 || (index == 1 && atoms[0].kind == ATOM_ANCHOR));
        if (!is_lead) return true;
    }
    return false;
}

// The index of the escape that shows the text to be a path, or atoms.size() when it is not one.
size_t path_escape_index(const char *text, const std::vector<Atom> &atoms) {
    const bool leading_backslash = begins_with_escaped_backslash(atoms);
    if (escapes_backslash_past_start(atoms, leading_backslash)) return atoms.size();
    size_t first = atoms.size();
    size_t run_end = 0;
    for (size_t index = 0; index < atoms.size(); index++) {
        if (!is_path_escape(atoms[index])) continue;
        if (first == atoms.size()) first = index;
        if (leading_backslash || after_drive(atoms, index) || after_variable(atoms, index) ||
            after_root_key(text, atoms, index))
            return first;
        if (index >= run_end && starts_part_run(atoms, index, &run_end)) return first;
    }
    return atoms.size();
}

std::string backslashes_doubled(const char *text) {
    std::string out;
    for (const char *at = text; *at; at++) {
        if (*at == '\\') out += '\\';
        out += *at;
    }
    return out;
}

std::string path_note(const char *text, const Atom &escape) {
    return std::string("\"\\") + escape.c + "\" matches just " + escape.c + " here, so \"" + text +
           "\" is not read as a path; write '" + backslashes_doubled(text) + "' (each backslash doubled) or use -F";
}

struct PlacedNote {
    size_t at;
    std::string text;
};

void add_class_notes(const std::vector<Atom> &atoms, std::vector<PlacedNote> *notes) {
    std::string noted;
    for (const Atom &atom : atoms) {
        const ClassEscape *escape = class_escape_of(atom);
        if (!escape || noted.find(escape->letter) != std::string::npos) continue;
        noted += escape->letter;
        notes->push_back(PlacedNote{atom.at, class_escape_note(*escape)});
    }
}

void add_repeat_note(const char *text, const std::vector<Atom> &atoms, std::vector<PlacedNote> *notes) {
    for (size_t index = 1; index < atoms.size(); index++) {
        if (!is_char(atoms[index], '{') || !ends_piece(atoms[index - 1])) continue;
        const Count count = count_at(text + atoms[index].at);
        if (count.size == 0) continue;
        notes->push_back(PlacedNote{atoms[index].at, counted_repeat_note(text, atoms[index - 1], atoms[index], count)});
        return;
    }
}

}  // namespace

std::vector<std::string> pattern_notes_find(const char *pattern) {
    const std::vector<Atom> atoms = atoms_of(pattern);
    std::vector<PlacedNote> notes;
    const size_t path_escape = path_escape_index(pattern, atoms);
    if (path_escape < atoms.size())
        notes.push_back(PlacedNote{atoms[path_escape].at, path_note(pattern, atoms[path_escape])});
    else
        add_class_notes(atoms, &notes);
    add_repeat_note(pattern, atoms, &notes);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const PlacedNote &a, const PlacedNote &b) { return a.at < b.at; });
    std::vector<std::string> texts;
    for (PlacedNote &note : notes) texts.push_back(std::move(note.text));
    return texts;
}

std::vector<std::string> pattern_notes_for_list(const std::vector<NumberedPattern> &lines, const char *path) {
    std::vector<std::string> out;
    size_t left_out = 0;
    for (const NumberedPattern &line : lines) {
        const std::vector<std::string> notes = pattern_notes_find(line.text);
        if (notes.empty()) continue;
        if (left_out > 0 || (!out.empty() && out.size() + notes.size() > LIST_NOTE_LINES)) {
            left_out++;
            continue;
        }
        const std::string lead = "line " + std::to_string(line.line) + " of " + path + ": ";
        for (const std::string &note : notes) out.push_back(lead + note);
    }
    if (left_out > 0)
        out.push_back("notes on " + std::to_string(left_out) + (left_out == 1 ? " more line of " : " more lines of ") +
                      path + " are not shown");
    return out;
}

namespace {

void print_notes(const std::vector<std::string> &notes) {
    for (const std::string &note : notes) fprintf(stderr, "hivehound: %s\n", note.c_str());
}

}  // namespace

void pattern_notes_print(const char *pattern) { print_notes(pattern_notes_find(pattern)); }

void pattern_notes_print_list(const PatternSet *set, const char *path) {
    std::vector<NumberedPattern> lines;
    const size_t count = pattern_set_line_count(set);
    for (size_t index = 0; index < count; index++) {
        const PatternSetLine line = pattern_set_line(set, index);
        lines.push_back(NumberedPattern{line.line, line.text});
    }
    print_notes(pattern_notes_for_list(lines, path));
}
