// Hivehound's pattern engine: the public interface.
//
// A pattern is compiled once into a `regexp` record, a single heap block that holds the match positions,
// three search hints and the node program. `regsearch` runs the program over a zero-terminated text and
// leaves the leftmost match and its groups in the record's slots (`regsearchwithin` the leftmost that is a
// whole word or the whole text, `regsearchfrom` the leftmost from a position on); `regsub` expands a
// replacement template from those slots. Every error is printed once through `regreport` and reported to
// the caller by the function's failure value.
//
// Case folding is the caller's, given as data (RegexpFolding): `regcompilefolded` lowercases the pattern
// with it, and every search of that record compares the text as if it had been lowercased the same way,
// without a copy of it. The slots point into the text as it is stored.
//
// The engine keeps its working state in module-level variables: one compile or search at a time.
#ifndef HIVEHOUND_REGEX_REGEXP_H
#define HIVEHOUND_REGEX_REGEXP_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Slot 0 holds the whole match, slots 1 to 9 the groups.
constexpr int GROUP_LIMIT = 10;

// First byte of every compiled program; the record's only integrity mark.
constexpr unsigned char PATTERN_MAGIC = 156;

// How the platform lowercases a text, as data. Lowercasing keeps the length of every text and moves no byte,
// so a byte of the lowercased text is a function of the bytes around it in the stored one: the small form
// of a two-byte UTF-8 letter (a lead byte 0xC2 to 0xDF followed by a continuation byte 0x80 to 0xBF) when
// `two_byte_letters` is set and the byte is one of such a pair, else `single[byte]`. The pairs are judged
// as a left-to-right reading finds them: a continuation byte belongs to the lead byte just before it.
struct RegexpFolding {
    unsigned char single[256];     // each byte on its own; 0 only for 0 (regfoldingcheck holds to that)
    bool two_byte_letters;         // fold two-byte UTF-8 letters through `two_byte`
    uint16_t two_byte[0x800];      // by code point U+0080 to U+07FF: its small letter, also of two bytes
};

struct regexp {
    // Positions inside the text of the last successful search; null for a group that took no part.
    // Meaningful only after `regsearch` returned 1, and only while that text is alive and unchanged in length.
    const char *group_start[GROUP_LIMIT];
    const char *group_end[GROUP_LIMIT];
    unsigned char start_char;     // not 0: every match begins with this byte
    unsigned char anchored;       // 1: a match can only begin at the start of the text
    const char *required_text;    // a run every match contains; points into `code`, or null
    int32_t required_length;      // length of `required_text`, 0 when it is null
    const RegexpFolding *folding; // regcompilefolded's folding, or null: texts are compared as they are
    unsigned char code[1];        // PATTERN_MAGIC and the node program; the block extends past this field
};

// Compiles `pattern` (zero-terminated, not changed). Returns a new record owned by the caller, to be
// released with free(), or null after printing the reason through `regreport`.
regexp *regcompile(const char *pattern);

// regcompile of `pattern` lowercased by `folding` (regfoldtext), for case-insensitive searching: every
// search of the record finds what a search of the lowercased text would find, at the same positions.
// `folding` must stay alive and unchanged while the record is used; null is regcompile. A folding that
// regfoldingcheck refuses is reported ("bad case folding") and nothing is compiled.
regexp *regcompilefolded(const char *pattern, const RegexpFolding *folding);

// Whether `folding` keeps every text's length and terminator: no byte but 0 folds to 0, and every entry of
// `two_byte` (when used) is a code point of two UTF-8 bytes.
bool regfoldingcheck(const RegexpFolding *folding);

// Lowercases the zero-terminated `text` in place as `folding` says; what a folded search compares.
void regfoldtext(const RegexpFolding *folding, char *text);

// Searches `text` for the leftmost match. Returns 1 and fills the slots, or 0. A search that makes no
// attempt (bad arguments, a missing required text or start byte) leaves the slots as they were. Every
// search of a record that regcompile made gives the exact result, whatever the pattern and the text: its
// time is bounded by the program's size times the text's length, its memory likewise (on the heap, kept
// for the next search), and it uses under 32 KiB of stack. It prints nothing then, unless the memory cannot be had ("out of memory", and 0). Only a record
// whose program was damaged after regcompile can print the walk's damage messages, or "recursion too
// deep" or "backtracking limit reached" when its walk would never end (see regex/bounded_walk.cpp).
int regsearch(regexp *pattern, const char *text);

// regsearch of a text whose length (the bytes before its terminator, strlen(text)) the caller knows, so that
// a search that needs it (`$`) does not count it again. The same result and slots as regsearch; a length of
// SIZE_MAX says it is not known.
int regsearchlength(regexp *pattern, const char *text, size_t length);

// Where regsearchwithin lets a match lie: anywhere (as regsearch), as a whole word (no word byte just
// before its start or just after its end, see regwordbyte), or over the whole text.
enum RegexpBounds { REGEXP_ANYWHERE = 0, REGEXP_WORD = 1, REGEXP_WHOLE = 2 };

// regsearch for the leftmost match that keeps `bounds`. The bounds are part of the match, not a check of the
// match regsearch finds: where that one is not whole, the walk backtracks to the other ways the pattern can
// match at the same start (`ab|abc` finds "abc" as a word in "abc d"), then tries later starts. Under
// REGEXP_WHOLE it is the match of ^(pattern)$ without the group. Same bounds of time and memory as regsearch.
int regsearchwithin(regexp *pattern, const char *text, RegexpBounds bounds);

// regsearchwithin for the leftmost match that begins at `from` or later, `from` a position inside `text`
// (its terminator included): for every match of a text in turn. `^`, `$` and the bounds keep their meaning
// for the whole text, so `^` holds only at `text` and a word bound looks at the byte before `from`. Same
// bounds of time and memory as regsearch, over the whole text.
int regsearchfrom(regexp *pattern, const char *text, const char *from, RegexpBounds bounds);

// The word bytes of REGEXP_WORD: ASCII letters, digits, the underscore, and every byte from 0x80, so that
// a word never ends inside a UTF-8 letter (or a letter of a Windows code page).
inline int regwordbyte(unsigned char byte) {
    return byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
}

// For each top-level alternative of a record that regcompile made, the longest literal run on its chain,
// which every match through that alternative contains, into texts[0 .. count) (zero-terminated, pointing
// into the record). Returns the count, or 0 when an alternative has no such run or there are more than
// `capacity` of them. A text that holds none of the runs has no match: callers that search many patterns
// use the runs to pass over the patterns that cannot match.
int regneededtexts(regexp *pattern, const char **texts, int capacity);

// Expands `template_text` from the slots of the last successful search into `destination`, which has room
// for `capacity` bytes. Writes at most `capacity` bytes, the terminator included, and always terminates the
// destination when capacity > 0 and no error was reported. Returns the length the whole expansion needs
// (without its terminator): a result >= capacity means the expansion was cut and must be redone into a
// larger buffer. Returns -1 after printing an error through `regreport`; the destination then holds
// whatever was expanded before the error, or is untouched for bad arguments or a damaged record.
long regsub(const regexp *pattern, const char *template_text, char *destination, size_t capacity);

// Prints "Regular expression error: <message>" as one line on standard output, or on the stream that
// regreportto chose.
void regreport(const char *message);

// Sends every later report to `stream` (standard error, for a caller whose standard output holds only data).
void regreportto(FILE *stream);

// The node that follows `node` in matching order, or null when its link is 0.
unsigned char *regfollow(unsigned char *node);

#endif
