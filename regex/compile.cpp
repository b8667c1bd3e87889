// Pattern compiler: a recursive-descent parser that emits the node program while it parses.
//
// It runs twice over the text: a sizing pass in which every emission only counts bytes, then an emitting
// pass into a block of exactly that size, so the emitter needs no bounds checks. Both passes go through the
// same routines and take the same path; only the emission routines (regemitnode, regemitbyte,
// regprependnode) and the linkers (reglinkchain, reglinkoperand, through regfollow) tell them apart, by
// `emit_pos` holding the address of `sizing_marker`. Every syntax error is therefore found in the sizing
// pass, before any memory is taken. Cost: linear in the pattern, except that a quantifier moves the code
// emitted since its operand began three bytes on (bounded by the size limit).
//
// Grammar: choice = sequence ('|' sequence)*; sequence = piece*; piece = atom ('*' | '+' | '?')?;
// atom = '^' | '$' | '.' | '[' set ']' | '(' choice ')' | '\' any | run of ordinary characters.
// Each routine returns the first node of what it built (the marker while sizing) or null after reporting
// the error, and tells its caller through `flags_out` what it knows of the construct's shape.
//
// After the emitting pass the three search hints are derived from the program's first nodes.
// regcompilefolded compiles the pattern lowercased by the caller's folding and keeps the folding in the
// record, for the matcher to read texts through.
// Tested in tests/regex/compile_test.cpp (exact programs, errors, the two passes agreeing on generated
// patterns) and, through the matcher, in tests/regex/differential_test.cpp.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "regex/program.h"

namespace {

// The smallest program, the empty pattern's, is 10 bytes; allocating the fixed fields and the counted code
// alone then always covers the whole declared record, padding included.
constexpr size_t SMALLEST_PROGRAM_BYTES = 10;
static_assert(offsetof(regexp, code) + SMALLEST_PROGRAM_BYTES >= sizeof(regexp), "record padding");

// Each of these ends a literal run.
const char SPECIAL_CHARS[] = "^$.[()|?+*\\";

const char *parse_cursor;     // next unread pattern character
int next_group;               // number of the next group; 1 at the start of each pass
unsigned char *emit_pos;      // next code byte; &sizing_marker throughout the sizing pass
int64_t code_size;            // bytes counted by the sizing pass (wide: a long pattern may count far past the limit)
unsigned char sizing_marker;  // never written; its address marks the sizing pass
unsigned char *emit_begin;    // start of the code block of the emitting pass
int64_t written_size;         // bytes the last emitting pass wrote, kept for the tests

bool sizing() { return emit_pos == &sizing_marker; }

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?'; }

unsigned char *regemitnode(int kind) {
    if (sizing()) {
        code_size += NODE_HEADER_BYTES;
        return &sizing_marker;
    }
    unsigned char *node = emit_pos;
    node[0] = static_cast<unsigned char>(kind);
    node[1] = 0;
    node[2] = 0;
    emit_pos += NODE_HEADER_BYTES;
    return node;
}

void regemitbyte(int value) {
    if (sizing()) {
        code_size += 1;
        return;
    }
    *emit_pos++ = static_cast<unsigned char>(value);
}

// Inserts a node header at `operand`, the first node of the construct parsed last, and moves that construct
// three bytes on. Its links are relative and stay inside it, and nothing links into it yet.
void regprependnode(int kind, unsigned char *operand) {
    if (sizing()) {
        code_size += NODE_HEADER_BYTES;
        return;
    }
    std::memmove(operand + NODE_HEADER_BYTES, operand, static_cast<size_t>(emit_pos - operand));
    emit_pos += NODE_HEADER_BYTES;
    operand[0] = static_cast<unsigned char>(kind);
    operand[1] = 0;
    operand[2] = 0;
}

// Sets the link of the last node of `node`'s chain so that it leads to `target`.
void reglinkchain(unsigned char *node, unsigned char *target) {
    if (node == nullptr || node == &sizing_marker) return;
    unsigned char *last = node;
    for (unsigned char *next = regfollow(last); next != nullptr; next = regfollow(last)) last = next;
    ptrdiff_t distance = node_kind(last) == NODE_LOOP_BACK ? last - target : target - last;
    last[1] = static_cast<unsigned char>((distance >> 8) & 0xFF);
    last[2] = static_cast<unsigned char>(distance & 0xFF);
}

// Links the end of an alternative's operand chain to `target`; other kinds are left alone.
void reglinkoperand(unsigned char *node, unsigned char *target) {
    if (node == nullptr || node == &sizing_marker || node_kind(node) != NODE_ALTERNATIVE) return;
    reglinkchain(node_operand(node), target);
}

unsigned char *regparsechoice(int in_group, int *flags_out);

unsigned char *parse_set() {
    unsigned char *node;
    if (*parse_cursor == '^') {
        node = regemitnode(NODE_NOT_IN_SET);
        ++parse_cursor;
    } else {
        node = regemitnode(NODE_IN_SET);
    }
    // A ']' or '-' in the first place is a member like any other.
    if (*parse_cursor == ']' || *parse_cursor == '-') regemitbyte(*parse_cursor++);
    while (*parse_cursor != '\0' && *parse_cursor != ']') {
        if (*parse_cursor != '-') {
            regemitbyte(*parse_cursor++);
            continue;
        }
        ++parse_cursor;
        if (*parse_cursor == ']' || *parse_cursor == '\0') {
            regemitbyte('-');
            continue;
        }
        // The low end is already in the list: it is the character written before the '-'.
        int low = static_cast<unsigned char>(parse_cursor[-2]);
        int high = static_cast<unsigned char>(parse_cursor[0]);
        if (low > high) {
            regreport("invalid [] range");
            return nullptr;
        }
        for (int value = low + 1; value <= high; ++value) regemitbyte(value);
        ++parse_cursor;
    }
    regemitbyte(0);
    if (*parse_cursor != ']') {
        regreport("unmatched []");
        return nullptr;
    }
    ++parse_cursor;
    return node;
}

// A run of ordinary characters starting at the one just read. The run leaves its last character behind
// when a quantifier follows, so that the quantifier applies to that character alone.
unsigned char *parse_literal_run(int *flags_out) {
    --parse_cursor;
    size_t length = std::strcspn(parse_cursor, SPECIAL_CHARS);
    if (length < 1) {
        regreport("internal disaster");
        return nullptr;
    }
    if (length > 1 && is_quantifier(parse_cursor[length])) --length;
    unsigned char *node = regemitnode(NODE_LITERAL);
    for (size_t i = 0; i < length; ++i) regemitbyte(*parse_cursor++);
    regemitbyte(0);
    *flags_out = SHAPE_NONEMPTY | (length == 1 ? SHAPE_ONE_CHAR : 0);
    return node;
}

unsigned char *regparseatom(int *flags_out) {
    *flags_out = 0;
    char c = *parse_cursor++;
    switch (c) {
    case '\0':
    case '|':
    case ')':
        regreport("internal urp");
        return nullptr;
    case '^':
        return regemitnode(NODE_LINE_START);
    case '$':
        return regemitnode(NODE_LINE_END);
    case '.':
        *flags_out = SHAPE_NONEMPTY | SHAPE_ONE_CHAR;
        return regemitnode(NODE_ANY_CHAR);
    case '(': {
        int group_flags = 0;
        unsigned char *group = regparsechoice(1, &group_flags);
        if (group != nullptr) *flags_out = group_flags & (SHAPE_NONEMPTY | SHAPE_LEADING_REPEAT);
        return group;
    }
    case '*':
    case '+':
    case '?':
        regreport("?+* follows nothing");
        return nullptr;
    case '\\': {
        if (*parse_cursor == '\0') {
            regreport("trailing \\");
            return nullptr;
        }
        unsigned char *node = regemitnode(NODE_LITERAL);
        regemitbyte(*parse_cursor++);
        regemitbyte(0);
        *flags_out = SHAPE_NONEMPTY | SHAPE_ONE_CHAR;
        return node;
    }
    case '[': {
        unsigned char *set = parse_set();
        if (set != nullptr) *flags_out = SHAPE_NONEMPTY | SHAPE_ONE_CHAR;
        return set;
    }
    default:
        return parse_literal_run(flags_out);
    }
}

// `*` or `+` on an atom that is not a single character, in practice a group: A offers one more pass of the
// atom (ending in a loop-back to A) before the way out through B and E.
void build_general_star(unsigned char *atom) {
    regprependnode(NODE_ALTERNATIVE, atom);
    unsigned char *loop_back = regemitnode(NODE_LOOP_BACK);
    reglinkoperand(atom, loop_back);
    reglinkoperand(atom, atom);
    reglinkchain(atom, regemitnode(NODE_ALTERNATIVE));
    reglinkchain(atom, regemitnode(NODE_EMPTY));
}

// The atom once, then B1 (loop back to the atom) or B2 (the way out through E).
void build_general_plus(unsigned char *atom) {
    unsigned char *again = regemitnode(NODE_ALTERNATIVE);
    reglinkchain(atom, again);
    reglinkchain(regemitnode(NODE_LOOP_BACK), atom);
    reglinkchain(again, regemitnode(NODE_ALTERNATIVE));
    reglinkchain(atom, regemitnode(NODE_EMPTY));
}

// A offers the atom, which leads on to E, or B's operand E alone.
void build_option(unsigned char *atom) {
    regprependnode(NODE_ALTERNATIVE, atom);
    reglinkchain(atom, regemitnode(NODE_ALTERNATIVE));
    unsigned char *empty = regemitnode(NODE_EMPTY);
    reglinkchain(atom, empty);
    reglinkoperand(atom, empty);
}

unsigned char *regparsepiece(int *flags_out) {
    int atom_flags = 0;
    unsigned char *atom = regparseatom(&atom_flags);
    if (atom == nullptr) return nullptr;
    char quantifier = *parse_cursor;
    if (!is_quantifier(quantifier)) {
        *flags_out = atom_flags;
        return atom;
    }
    if (!(atom_flags & SHAPE_NONEMPTY) && quantifier != '?') {
        regreport("*+ operand could be empty");
        return nullptr;
    }
    bool one_char = (atom_flags & SHAPE_ONE_CHAR) != 0;
    if (quantifier == '*' && one_char) {
        regprependnode(NODE_REPEAT_STAR, atom);
    } else if (quantifier == '+' && one_char) {
        regprependnode(NODE_REPEAT_PLUS, atom);
    } else if (quantifier == '*') {
        build_general_star(atom);
    } else if (quantifier == '+') {
        build_general_plus(atom);
    } else {
        build_option(atom);
    }
    ++parse_cursor;
    if (is_quantifier(*parse_cursor)) {
        regreport("nested *?+");
        return nullptr;
    }
    *flags_out = quantifier == '+' ? SHAPE_NONEMPTY : SHAPE_LEADING_REPEAT;
    return atom;
}

unsigned char *regparsesequence(int *flags_out) {
    int flags = 0;
    unsigned char *head = regemitnode(NODE_ALTERNATIVE);
    unsigned char *previous = nullptr;
    while (*parse_cursor != '\0' && *parse_cursor != '|' && *parse_cursor != ')') {
        int piece_flags = 0;
        unsigned char *piece = regparsepiece(&piece_flags);
        if (piece == nullptr) return nullptr;
        flags |= piece_flags & SHAPE_NONEMPTY;
        if (previous == nullptr) {
            flags |= piece_flags & SHAPE_LEADING_REPEAT;
        } else {
            reglinkchain(previous, piece);
        }
        previous = piece;
    }
    if (previous == nullptr) regemitnode(NODE_EMPTY);
    *flags_out = flags;
    return head;
}

void merge_sequence_flags(int *flags, int sequence_flags) {
    if (!(sequence_flags & SHAPE_NONEMPTY)) *flags &= ~SHAPE_NONEMPTY;
    *flags |= sequence_flags & SHAPE_LEADING_REPEAT;
}

unsigned char *regparsechoice(int in_group, int *flags_out) {
    int flags = SHAPE_NONEMPTY;
    unsigned char *head = nullptr;
    int group = 0;
    if (in_group) {
        if (next_group >= GROUP_LIMIT) {
            regreport("too many ()");
            return nullptr;
        }
        group = next_group++;
        head = regemitnode(NODE_GROUP_OPEN + group);
    }
    int sequence_flags = 0;
    unsigned char *sequence = regparsesequence(&sequence_flags);
    if (sequence == nullptr) return nullptr;
    if (head != nullptr) {
        reglinkchain(head, sequence);
    } else {
        head = sequence;
    }
    merge_sequence_flags(&flags, sequence_flags);
    while (*parse_cursor == '|') {
        ++parse_cursor;
        sequence = regparsesequence(&sequence_flags);
        if (sequence == nullptr) return nullptr;
        reglinkchain(head, sequence);
        merge_sequence_flags(&flags, sequence_flags);
    }
    unsigned char *closing = regemitnode(in_group ? NODE_GROUP_CLOSE + group : NODE_END);
    reglinkchain(head, closing);
    for (unsigned char *node = head; node != nullptr; node = regfollow(node)) reglinkoperand(node, closing);
    if (in_group) {
        if (*parse_cursor != ')') {
            regreport("unmatched ()");
            return nullptr;
        }
        ++parse_cursor;
    } else if (*parse_cursor != '\0') {
        regreport(*parse_cursor == ')' ? "unmatched ()" : "junk on end");
        return nullptr;
    }
    *flags_out = flags;
    return head;
}

// One pass over the whole pattern; `code` is null for the sizing pass. Returns the top-level flags, or
// -1 after an error has been reported.
int run_pass(const char *pattern, unsigned char *code) {
    parse_cursor = pattern;
    next_group = 1;
    if (code == nullptr) {
        code_size = 0;
        emit_pos = &sizing_marker;
    } else {
        emit_pos = code;
    }
    regemitbyte(PATTERN_MAGIC);
    int flags = 0;
    if (regparsechoice(0, &flags) == nullptr) return -1;
    return flags;
}

// The hints only ever look at the first top-level alternative, and only when it is the only one.
void set_hints(regexp *pattern, int flags) {
    pattern->start_char = 0;
    pattern->anchored = 0;
    pattern->required_text = nullptr;
    pattern->required_length = 0;
    unsigned char *first = regexp_code(pattern) + 1;
    if (node_kind(regfollow(first)) != NODE_END) return;
    unsigned char *scan = node_operand(first);
    if (node_kind(scan) == NODE_LITERAL) {
        pattern->start_char = node_operand(scan)[0];
    } else if (node_kind(scan) == NODE_LINE_START) {
        pattern->anchored = 1;
    }
    if (!(flags & SHAPE_LEADING_REPEAT)) return;
    // Along the top-level chain only: every literal met there is in every match.
    const char *longest = nullptr;
    size_t longest_length = 0;
    for (unsigned char *node = scan; node != nullptr; node = regfollow(node)) {
        if (node_kind(node) != NODE_LITERAL) continue;
        const char *run = reinterpret_cast<const char *>(node_operand(node));
        size_t length = std::strlen(run);
        if (length >= longest_length) {
            longest = run;
            longest_length = length;
        }
    }
    pattern->required_text = longest;
    pattern->required_length = static_cast<int32_t>(longest_length);
}

}  // namespace

unsigned char *regfollow(unsigned char *node) {
    if (node == &sizing_marker) return nullptr;
    return node_follower(node);
}

regexp *regcompile(const char *pattern) {
    ++regex_compile_count;
    if (pattern == nullptr) {
        regreport("NULL argument");
        return nullptr;
    }
    if (run_pass(pattern, nullptr) < 0) return nullptr;
    if (code_size >= CODE_SIZE_LIMIT) {
        regreport("regexp too big");
        return nullptr;
    }
    // Exactly the counted code bytes, so that an emitter writing more than it counted is caught by the
    // sanitizer build.
    regexp *record = static_cast<regexp *>(std::malloc(offsetof(regexp, code) + static_cast<size_t>(code_size)));
    if (record == nullptr) {
        regreport("out of space");
        return nullptr;
    }
    emit_begin = regexp_code(record);
    int flags = run_pass(pattern, emit_begin);
    if (flags < 0) {
        std::free(record);
        return nullptr;
    }
    written_size = emit_pos - emit_begin;
    // No search has filled the slots yet; null makes a premature regsub expand to nothing rather than read
    // whatever the heap held.
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        record->group_start[slot] = nullptr;
        record->group_end[slot] = nullptr;
    }
    set_hints(record, flags);
    record->folding = nullptr;
    return record;
}

regexp *regcompilefolded(const char *pattern, const RegexpFolding *folding) {
    if (folding == nullptr || pattern == nullptr) return regcompile(pattern);
    if (!regfoldingcheck(folding)) {
        ++regex_compile_count;
        regreport("bad case folding");
        return nullptr;
    }
    size_t size = std::strlen(pattern) + 1;
    char *lowered = static_cast<char *>(std::malloc(size));
    if (lowered == nullptr) {
        ++regex_compile_count;
        regreport("out of space");
        return nullptr;
    }
    std::memcpy(lowered, pattern, size);
    regfoldtext(folding, lowered);
    regexp *record = regcompile(lowered);
    std::free(lowered);
    if (record != nullptr) record->folding = folding;
    return record;
}

unsigned long regex_compile_count;  // calls of regcompile so far

CompileSizes reglastcompilesizes() {
    return CompileSizes{static_cast<long>(code_size), static_cast<long>(written_size)};
}
