// Pattern matcher: backtracking over the node program, leftmost match first.
//
// `regsearch` tries start positions from left to right, narrowed by the compiler's hints (required text,
// start byte, anchoring); `regattempt` runs one attempt at one position; `regwalk` follows a node chain in a
// loop and recurses only for real choices, repeats and group nodes; `regcount` counts how many bytes a
// repeat's one-byte operand takes. A repeat counts once and then gives bytes back by arithmetic, trying the
// rest of the pattern at each count (largest first). Group slots are written while a success travels back
// up the recursion, only into slots still null, so each group reports the last pass through it on the
// successful path, and failed paths leave nothing to undo.
//
// Two walks. Every search starts in this recursive walk, which is the quickest for the searches users
// make: linear for patterns without nested choices. Its cost can grow polynomially with backtracking and
// exponentially with nested repetitions, and its depth with the text, so it counts its steps (node visits
// and the bytes its repeats count) and its depth; past HANDOVER_STEPS plus HANDOVER_STEPS_PER_BYTE per
// byte of text, or HANDOVER_DEPTH levels, it stops, and the attempt it was in starts again in the bounded
// walk of regex/bounded_walk.cpp, which finishes the search with the same result and slots in time bounded
// by the program's size times the text's length, on a heap stack. (Once its first HANDOVER_STEPS are
// spent, and again at the handover, a search that lacks the literal every match contains ends there.) The recursive walk's part is linear
// in the text, so the whole search is bounded (regsearchstepbound). A program whose layout the bounded
// walk cannot trust (only one damaged by hand, which may print a message at any step, so that a walk
// started again would print it twice) stays in the recursive walk, and the handover points are its
// guards: it stops with "backtracking limit reached" or "recursion too deep".
//
// Bounds (regsearchwithin): a whole-word search makes attempts only where no word byte comes before, and a
// whole-text search only at the start; in both walks the end node then holds only where the bounds let a
// match end, so a match that ends wrongly backtracks like any failed path. Each test depends on the
// position alone, so the bounded walk's memo and the speed-ups below stay sound; the plain regsearch is
// the same code instantiated without the start test.
//
// Speed-ups of our own, none of which changes a result, a slot or a message:
//   - a search plan per record, derived from the program at its first search and kept (SearchPlan);
//   - the recursive walk tests a byte against a set of a sound program through a 256-bit table made with
//     the plan (SetTables), not by a search of the set's member list;
//   - with no hint, start positions are filtered by the set of bytes that can begin a match (scanned for
//     with the library's span routine when there are few of them), and a text
//     is refused at once (its slots cleared, as the attempts would have left them) when it lacks the
//     longest literal of the top-level chain, which every match contains;
//   - after a failed attempt of a pattern that begins with a one-byte repeat, the positions inside the
//     run that the repeat took are passed over (for `.*`, all of them): their attempts could only try the
//     rest of the pattern where the failed one already had;
//   - a search whose pattern has a required text stops once no occurrence is left after the position.
//     This and the literal of the top-level chain rest on the program's structure, so they are only used
//     on programs laid out as the compiler lays them out (program_is_sound); the others hold for any
//     bytes, since they pass over only paths that fail on a byte without reaching anything else;
//   - a choice skips, without a call, an alternative that begins with a literal the next byte cannot
//     start, and goes on with its last alternative in the same loop instead of a recursive call;
//   - a repeat looks past group nodes for the literal that follows it, tries only the counts that leave
//     that literal's first byte next, and only the largest count when its operand cannot take that byte.
//   - fast paths that stand for whole searches (fast_search): a program of one literal is found by a scan
//     and a compare, without a walk (under a folding that is ASCII's for it, by a scan for a pair of its
//     bytes in both cases, PairFinder); the literal nodes that follow one another at a program's start
//     (an escaped byte is a node of its own) are one run to these scans; a program that begins with a
//     literal run, under a folding, is attempted only where the whole run is; a run at a fixed distance
//     from every match's start is searched for first and attempts made that far before it; a program of
//     fixed width before `$` is attempted only where it would end at the text's end (one of a literal
//     before `$` compared there);
//     a choice of literal runs is compared in place, only the alternatives that begin with the byte there
//     (a table by first byte); a program of one-byte tests alone (a GUID written out) is attempted by a
//     table of the bytes each position takes (find_fixed_program).
//     A failed fast path leaves the slots as the search it stands for would (cleared once that search
//     would have made an attempt); where every slot is null already it need not find out whether that
//     search would have cleared them, and skips the scan for a start byte that would tell.
//   - the fast paths that walk nowhere (one literal, a literal before `$`, a program of one-byte tests)
//     are taken by regsearch before the walk's set-up (front_search), which on a short text costs as much
//     as the scan itself; the run at a fixed offset is found by the pair scan; between attempts, the scan
//     for the bytes that can begin a match takes them together in blocks (ByteSet);
//   - a caller that knows the text's length gives it (regsearchlength): `$` and `.*` need no count of
//     it, and a program of one-byte tests is not attempted on a text too short for it.
//   - a single literal is searched by the plan's pair scan, except where the plan in hand is another
//     record's one made since the last compile: a caller that searches many records in turn would make a
//     plan at every search, which costs as much as several searches; that search takes strchr and a
//     compare instead.
// Case folding (regcompilefolded): every byte the walks and scans read is read lowercased through the
// record's folding (regex/folding.h); the recursive walk is instantiated with and without it, so that a
// search without a folding reads bytes as it always did.
// The searching ones are dropped for the rest of a search as soon as it has printed a message, so that a
// damaged program prints each message as often as the plain walk would. A plan belongs to one record,
// known by its address and the count of compiles so far, and follows its program as it was at the first
// search: a program changed by hand after that is searched with the plan of its old bytes.
//
// Tested in tests/regex/match_test.cpp (results, slots, messages, costly searches, and the speed-ups and
// the bounded walk against the plain walk) and against PCRE2 in tests/regex/differential_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "regex/bounded_walk.h"
#include "regex/folding.h"
#include "regex/program.h"

namespace {

// When the recursive walk hands a search over to the bounded walk. One level (regwalk with its chain
// loop, and a group or repeat frame) measures about 85 bytes of stack in an optimised x86-64 build and
// about 100 with the sanitizers, so 256 levels take about 24 KiB, which a thread of 64 KiB holds beside
// its caller's frames (the tests search on one); the byte bound is for builds with larger frames than
// measured. Steps are node visits and the bytes a repeat counts. Over the benchmark's corpus of registry
// strings the searches of its seven ordinary patterns take at most 126 steps (`.*\.exe`; the others 36
// or fewer, bench/README.md), and a search over a long value that runs in time linear in it takes a few
// steps per byte: the handover point leaves both far behind, and keeps the recursive walk's part of any
// search linear in the text.
constexpr int HANDOVER_DEPTH = 256;
constexpr uintptr_t HANDOVER_STACK_BYTES = 24u << 10;
constexpr long HANDOVER_STEPS = 20000;
constexpr long HANDOVER_STEPS_PER_BYTE = 32;

// The recursive walk without a handover, kept as the reference the bounded walk is tested against
// (regsetwalk): its old bounds then stop a search with a message, as they did before there was a bounded
// walk.
constexpr int REFERENCE_DEPTH_LIMIT = 32000;
constexpr uintptr_t REFERENCE_STACK_LIMIT_BYTES = 4u << 20;
constexpr long REFERENCE_ATTEMPT_STEP_LIMIT = 20000000;
constexpr long REFERENCE_SEARCH_STEP_LIMIT = 500000000;

const char *text_cursor;          // current position in the text
const char *text_begin;           // start of the searched text: the one place where NODE_LINE_START holds
const char **active_group_start;  // slots of the record being matched
const char **active_group_end;

int walk_depth;             // recursive regwalk calls pending
uintptr_t stack_top;        // the frame address of the search, where the stack bound is measured from
long steps_granted;         // steps the recursive walk may take in this search before steps_exceeded()
long steps_left;            // of those, not taken yet (negative once a repeat's count overshot them)
long attempt_first_step;    // steps taken when this attempt began
// What this search has done so far, as bits of one byte that a search clears with one store.
enum : unsigned char {
    WALK_STOPPED = 1,   // every pending call returns 0; no attempt follows unless handing over
    HANDING_OVER = 2,   // the recursive walk has given this search to the bounded walk
    BOUNDED_ON = 4,     // this search's attempts run in the bounded walk
    LENGTH_KNOWN = 8,   // bounded.length holds the text's length
    REFERENCE = 16,     // the walk chosen is WALK_RECURSIVE
    LENGTH_GIVEN = 32,  // the caller gave the length (regsearchlength): bounded.length holds it already
};
unsigned char search_state;
WalkChoice walk_choice_wanted = WALK_AUTOMATIC;  // regsetwalk
long first_grant = HANDOVER_STEPS;               // 0 for WALK_BOUNDED: the first step hands over
unsigned char first_state = 0;                   // REFERENCE for WALK_RECURSIVE
BoundedSearch bounded;
bool shortcuts_off;         // the speed-ups are off for the rest of this search: a message was printed
bool plain_walk_wanted;     // the speed-ups are off for every search (regsetplainwalk)
bool slots_cleared;         // the record's slots were cleared by this search's first attempt
// Where a match may end: REGEXP_ANYWHERE but during regsearchwithin, which sets it and puts it back.
RegexpBounds match_bounds = REGEXP_ANYWHERE;

// The folding of the record being searched (regcompilefolded), or null.
const RegexpFolding *active_folding;

unsigned char byte_at(const char *position) { return static_cast<unsigned char>(*position); }

// The byte of the text at `position` as the search compares it: lowercased under a folding. The recursive
// walk is instantiated with FOLD false and true, so that a search without a folding reads bytes as it
// always did.
template <bool FOLD>
unsigned char walk_byte(const char *position) {
    return FOLD ? folded_at(active_folding, text_begin, position) : byte_at(position);
}

unsigned char text_byte(const char *position) {
    return active_folding != nullptr ? walk_byte<true>(position) : walk_byte<false>(position);
}

}  // namespace

void walk_report(const char *message) {
    shortcuts_off = true;
    regreport(message);
}

namespace {

bool walk_stopped() { return search_state & WALK_STOPPED; }

// The record being searched, found from its slots: `group_start` is its first field.
static_assert(offsetof(regexp, group_start) == 0, "the slots begin the record");
regexp *active_pattern() { return reinterpret_cast<regexp *>(active_group_start); }

void stop_walk(const char *message) {
    if (!walk_stopped()) walk_report(message);
    search_state |= WALK_STOPPED;
}

bool in_list(const unsigned char *list, unsigned char byte) {
    return byte != 0 && std::strchr(reinterpret_cast<const char *>(list), byte) != nullptr;
}

// Sets as bit tables, for the program of the plan (make_plan, for a sound program only): `set_table_of`
// gives, for the code offset of each of its first SET_TABLE_LIMIT set nodes, 1 + the index of the node's
// table, 0 for every other offset. The walks test a byte with one load there, where the member list takes
// a byte search. The tables follow the program as it was when the plan was made, like the rest of the plan.
constexpr int SET_TABLE_LIMIT = 255;
struct SetTables {
    const unsigned char *code;  // the program whose sets these are, or null for none
    unsigned long compile_count;
    size_t end;                 // every offset in set_table_of is below this
    int count;
    uint16_t offsets[SET_TABLE_LIMIT];
    uint64_t bits[SET_TABLE_LIMIT][4];
};
SetTables set_tables;
unsigned char set_table_of[CODE_SIZE_LIMIT];
// The code of the record being searched when its sets have tables and the speed-ups are on, else null.
const unsigned char *walk_sets;

// The table of the set node or operand at `node`, or null when it has none.
inline const uint64_t *set_table(const unsigned char *node) {
    if (walk_sets == nullptr) return nullptr;
    uintptr_t offset = reinterpret_cast<uintptr_t>(node) - reinterpret_cast<uintptr_t>(walk_sets);
    if (offset >= set_tables.end) return nullptr;
    unsigned slot = set_table_of[offset];
    return slot != 0 ? set_tables.bits[slot - 1] : nullptr;
}

inline bool table_has(const uint64_t *table, unsigned char byte) { return (table[byte >> 6] >> (byte & 63)) & 1; }

// in_list for the set node or operand at `node`.
inline bool set_has(unsigned char *node, unsigned char byte) {
    const uint64_t *table = set_table(node);
    return table != nullptr ? table_has(table, byte) : in_list(node_operand(node), byte);
}

bool one_byte_operand(unsigned char kind) {
    return kind == NODE_ANY_CHAR || kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL;
}

// The bytes from `position` to the text's end: what `.` takes. From the length, where it is known.
inline size_t bytes_to_end(const char *position) {
    if (search_state & (LENGTH_KNOWN | LENGTH_GIVEN)) return size_t(text_begin + bounded.length - position);
    return std::strlen(position);
}

// How many bytes from `from` on a repeat's one-byte operand takes when the text is read through the active
// folding; an operand of another kind takes none.
size_t folded_span(unsigned char *operand, const char *from) {
    const unsigned char *list = node_operand(operand);
    size_t count = 0;
    switch (node_kind(operand)) {
    case NODE_ANY_CHAR:
        return bytes_to_end(from);
    case NODE_IN_SET:
        while (set_has(operand, folded_at(active_folding, text_begin, from + count))) ++count;
        return count;
    case NODE_NOT_IN_SET:
        while (from[count] != '\0' && !set_has(operand, folded_at(active_folding, text_begin, from + count))) ++count;
        return count;
    case NODE_LITERAL:
        while (from[count] != '\0' && folded_at(active_folding, text_begin, from + count) == list[0]) ++count;
        return count;
    default:
        return 0;
    }
}

// Moves text_cursor past the bytes the repeat operand takes and returns their number.
template <bool FOLD>
long regcount(unsigned char *operand) {
    const char *start = text_cursor;
    const char *list = reinterpret_cast<const char *>(node_operand(operand));
    size_t count = 0;
    if (FOLD && one_byte_operand(node_kind(operand))) {
        count = folded_span(operand, start);
        text_cursor = start + count;
        return static_cast<long>(count);
    }
    switch (node_kind(operand)) {
    case NODE_ANY_CHAR:
        count = bytes_to_end(start);
        break;
    case NODE_IN_SET:
        if (const uint64_t *table = set_table(operand)) {
            // The terminator is in no table.
            while (table_has(table, static_cast<unsigned char>(start[count]))) ++count;
        } else {
            count = std::strspn(start, list);
        }
        break;
    case NODE_NOT_IN_SET:
        if (const uint64_t *table = set_table(operand)) {
            while (start[count] != '\0' && !table_has(table, static_cast<unsigned char>(start[count]))) ++count;
        } else {
            count = std::strcspn(start, list);
        }
        break;
    case NODE_LITERAL:
        while (start[count] != '\0' && start[count] == list[0]) ++count;
        break;
    default:
        walk_report("internal foulup");
        return 0;
    }
    text_cursor = start + count;
    return static_cast<long>(count);
}

// The first byte that the text must hold right after a repeat for the rest of the pattern to have a
// chance, or -1 when there is none to go by. Looks through nodes that match the empty string without a
// choice (group nodes, NODE_EMPTY, single alternatives) to a literal; gives up on anything else.
int repeat_look_ahead(unsigned char *follower) {
    if (node_kind(follower) == NODE_LITERAL) return node_operand(follower)[0];
    if (shortcuts_off) return -1;
    unsigned char *node = follower;
    for (int hops = 0; hops < 16 && node != nullptr; ++hops) {
        unsigned char kind = node_kind(node);
        unsigned char *next = node_follower(node);
        if (kind == NODE_LITERAL) return node_operand(node)[0];
        if (next == nullptr) return -1;
        if ((kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + GROUP_LIMIT) ||
            (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + GROUP_LIMIT) || kind == NODE_EMPTY) {
            node = next;
        } else if (kind == NODE_ALTERNATIVE && node_kind(next) != NODE_ALTERNATIVE) {
            node = node_operand(node);
        } else {
            return -1;
        }
    }
    return -1;
}

template <bool FOLD>
int regwalk(unsigned char *node);

size_t text_length() {
    if (!(search_state & (LENGTH_KNOWN | LENGTH_GIVEN))) bounded.length = std::strlen(text_begin);
    search_state |= LENGTH_KNOWN;
    return bounded.length;
}

// The walk stops and the bounded walk takes the search over from this attempt on.
void hand_over() {
    search_state |= HANDING_OVER | WALK_STOPPED;
}

uintptr_t frame_address() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Stacks grow downwards on every platform the tool is built for.
uintptr_t stack_used() { return stack_top - frame_address(); }

long steps_taken() { return steps_granted - steps_left; }

bool literal_ahead(regexp *pattern, const char *position);

void grant_steps_up_to(long limit) {
    steps_left = limit - steps_taken();
    steps_granted = limit;
}

// Past the steps granted: hands the search over, stops the walk at a guard, or grants more. Out of line,
// as it runs at most a few times in a search. A program the bounded walk cannot trust (one damaged by
// hand) stays in this walk, and the handover point is its guard.
__attribute__((noinline)) bool steps_exceeded() {
    long taken = steps_taken();
    if (walk_choice_wanted == WALK_RECURSIVE) {
        if (taken - attempt_first_step > REFERENCE_ATTEMPT_STEP_LIMIT || taken > REFERENCE_SEARCH_STEP_LIMIT) {
            stop_walk("backtracking limit reached");
            return true;
        }
        grant_steps_up_to(std::min(attempt_first_step + REFERENCE_ATTEMPT_STEP_LIMIT, REFERENCE_SEARCH_STEP_LIMIT));
        return false;
    }
    // The first time: a search that costs this much is worth a look for the literal every match contains
    // (searches with a start byte or anchoring have not looked for it yet).
    if (!(search_state & LENGTH_KNOWN) && !literal_ahead(active_pattern(), text_begin)) return true;
    long limit = HANDOVER_STEPS + HANDOVER_STEPS_PER_BYTE * long(text_length() + 1);
    bool trusted = bounded_trusts(active_pattern());
    if (taken <= limit && !(trusted && walk_choice_wanted == WALK_BOUNDED)) {
        grant_steps_up_to(limit);
        return false;
    }
    if (trusted) {
        hand_over();
    } else {
        stop_walk("backtracking limit reached");
    }
    return true;
}

// Past the handover depth: the same choice as steps_exceeded(); true when the walk stops. The reference
// walk goes on to its own bounds.
__attribute__((noinline)) bool depth_exceeded() {
    if (walk_choice_wanted == WALK_RECURSIVE) {
        if (walk_depth < REFERENCE_DEPTH_LIMIT && stack_used() <= REFERENCE_STACK_LIMIT_BYTES) return false;
        stop_walk("recursion too deep");
    } else if (bounded_trusts(active_pattern())) {
        hand_over();
    } else {
        stop_walk("recursion too deep");
    }
    return true;
}

// What walk_choice returns when the choice has matched; null says that it failed.
unsigned char choice_matched;

// Tries the alternatives of a choice in order. The last one needs no recursive call, since its outcome is
// the choice's: its operand is returned for the caller's loop to go on with. Otherwise returns
// &choice_matched or null, the outcome of the whole choice.
template <bool FOLD>
unsigned char *walk_choice(unsigned char *alternative) {
    const char *saved = text_cursor;
    unsigned char next_byte = walk_byte<FOLD>(saved);
    for (;;) {
        unsigned char *operand = node_operand(alternative);
        unsigned char *following = node_follower(alternative);
        bool last = following == nullptr || node_kind(following) != NODE_ALTERNATIVE;
        // An alternative that begins with a literal fails at once, and silently, on any other byte.
        bool hopeless = node_kind(operand) == NODE_LITERAL && node_operand(operand)[0] != next_byte;
        if (last) return hopeless ? nullptr : operand;
        if (!hopeless) {
            if (regwalk<FOLD>(operand)) return &choice_matched;
            text_cursor = saved;
            if (walk_stopped()) return nullptr;
        }
        alternative = following;
    }
}

// Whether a repeat's one-byte operand takes `byte`; true for kinds it cannot judge.
bool operand_takes(unsigned char *operand, unsigned char byte) {
    const unsigned char *list = node_operand(operand);
    switch (node_kind(operand)) {
    case NODE_ANY_CHAR:
        return byte != 0;
    case NODE_IN_SET:
        return set_has(operand, byte);
    case NODE_NOT_IN_SET:
        return byte != 0 && !set_has(operand, byte);
    case NODE_LITERAL:
        return byte == list[0];
    default:
        return true;
    }
}

template <bool FOLD>
int walk_repeat(unsigned char *repeat, unsigned char *follower) {
    int look_ahead = repeat_look_ahead(follower);
    long minimum = node_kind(repeat) == NODE_REPEAT_PLUS ? 1 : 0;
    const char *start = text_cursor;
    long count = regcount<FOLD>(node_operand(repeat));
    steps_left -= count;
    if (count < minimum) return 0;
    if (look_ahead >= 0 && !shortcuts_off && !operand_takes(node_operand(repeat), look_ahead)) {
        // Every byte the repeat took differs from the look-ahead byte, so only the largest count can have
        // it next: giving bytes back cannot help.
        if (walk_byte<FOLD>(start + count) != look_ahead) return 0;
        text_cursor = start + count;
        return regwalk<FOLD>(follower);
    }
    for (;;) {
        if (look_ahead >= 0) {
            // Only the counts that leave the look-ahead byte next can lead anywhere.
            while (count >= minimum && walk_byte<FOLD>(start + count) != look_ahead) --count;
            if (count < minimum) return 0;
        }
        text_cursor = start + count;
        if (regwalk<FOLD>(follower)) return 1;
        if (walk_stopped()) return 0;
        if (--count < minimum) return 0;
    }
}

template <bool FOLD>
int walk_group(unsigned char *follower, const char **slot) {
    const char *saved = text_cursor;
    if (!regwalk<FOLD>(follower)) return 0;
    if (*slot == nullptr) *slot = saved;
    return 1;
}

// The loop along one chain; returns 1 when the rest of the pattern from `node` has matched.
template <bool FOLD>
__attribute__((always_inline)) inline int walk_chain(unsigned char *node) {
    if (node == nullptr) {
        walk_report("corrupted pointers");
        return 0;
    }
    for (;;) {
        if (--steps_left < 0 && steps_exceeded()) return 0;
        unsigned char kind = node_kind(node);
        unsigned char *next = node_follower(node);
        switch (kind) {
        case NODE_END:
            return regendwithin(match_bounds, walk_byte<FOLD>(text_cursor));
        case NODE_LINE_START:
            if (text_cursor != text_begin) return 0;
            break;
        case NODE_LINE_END:
            if (*text_cursor != '\0') return 0;
            break;
        case NODE_ANY_CHAR:
            if (*text_cursor == '\0') return 0;
            ++text_cursor;
            break;
        case NODE_IN_SET:
            if (!set_has(node, walk_byte<FOLD>(text_cursor))) return 0;
            ++text_cursor;
            break;
        case NODE_NOT_IN_SET:
            if (*text_cursor == '\0' || set_has(node, walk_byte<FOLD>(text_cursor))) return 0;
            ++text_cursor;
            break;
        case NODE_ALTERNATIVE:
            if (next == nullptr) {
                walk_report("corrupted pointers");
                return 0;
            }
            if (node_kind(next) == NODE_ALTERNATIVE) {
                next = walk_choice<FOLD>(node);
                if (next == nullptr) return 0;
                if (next == &choice_matched) return 1;
            } else {
                next = node_operand(node);
            }
            break;
        case NODE_LOOP_BACK:
        case NODE_EMPTY:
            break;
        case NODE_LITERAL: {
            const unsigned char *run = node_operand(node);
            const unsigned char *text = reinterpret_cast<const unsigned char *>(text_cursor);
            if (FOLD) {
                size_t folded = folded_run_length(active_folding, text_begin, text_cursor, run);
                if (folded == 0) return 0;
                text_cursor += folded;
                break;
            }
            if (run[0] != text[0]) return 0;
            // The text's terminating zero differs from every byte of the run, so this stops inside it.
            size_t length = 1;
            while (run[length] != 0 && run[length] == text[length]) ++length;
            if (run[length] != 0) return 0;
            text_cursor += length;
            break;
        }
        case NODE_REPEAT_STAR:
        case NODE_REPEAT_PLUS:
            if (next == nullptr) {
                walk_report("corrupted pointers");
                return 0;
            }
            return walk_repeat<FOLD>(node, next);
        default:
            if (kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + GROUP_LIMIT)
                return walk_group<FOLD>(next, &active_group_start[kind - NODE_GROUP_OPEN]);
            if (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + GROUP_LIMIT)
                return walk_group<FOLD>(next, &active_group_end[kind - NODE_GROUP_CLOSE]);
            walk_report("memory corruption");
            return 0;
        }
        if (next == nullptr) {
            walk_report("corrupted pointers");
            return 0;
        }
        node = next;
    }
}


template <bool FOLD>
int regwalk(unsigned char *node) {
    if (walk_stopped()) return 0;
    if ((walk_depth >= HANDOVER_DEPTH || stack_used() > HANDOVER_STACK_BYTES) && depth_exceeded()) return 0;
    ++walk_depth;
    int matched = walk_chain<FOLD>(node);
    --walk_depth;
    return matched;
}

// By stores of two slots at a time, written out: a fill or a copy of the whole block may become a string
// instruction (rep movs, rep stos), whose start-up costs as much as a whole search of a short text.
struct SlotPair {
    const char *first, *second;
};
inline void clear_slot_pairs(const char **slots) {
    static_assert(GROUP_LIMIT == 10, "five pairs of slots");
    SlotPair none = {nullptr, nullptr};
    std::memcpy(slots + 0, &none, sizeof none);
    std::memcpy(slots + 2, &none, sizeof none);
    std::memcpy(slots + 4, &none, sizeof none);
    std::memcpy(slots + 6, &none, sizeof none);
    std::memcpy(slots + 8, &none, sizeof none);
}

void clear_slots(regexp *pattern) {
    clear_slot_pairs(pattern->group_start);
    clear_slot_pairs(pattern->group_end);
    slots_cleared = true;
}

// Whether every slot is null already, as a failed search leaves them: clearing them again changes nothing,
// so a failed fast path need not find out whether its search would have cleared them.
inline bool slots_already_clear(const regexp *pattern) {
    uintptr_t any = 0;
    for (int k = 0; k < GROUP_LIMIT; ++k)
        any |= reinterpret_cast<uintptr_t>(pattern->group_start[k]) | reinterpret_cast<uintptr_t>(pattern->group_end[k]);
    return any == 0;
}

// Starts the bounded walk for the rest of this search; false after a message when it cannot have its memory.
bool start_bounded_walk(regexp *pattern) {
    bounded.pattern = pattern;
    bounded.text = text_begin;
    text_length();
    bounded.plain = shortcuts_off;
    bounded.bounds = match_bounds;
    bounded.folding = active_folding;
    search_state |= BOUNDED_ON;
    if (bounded_start(&bounded)) return true;
    search_state |= WALK_STOPPED;
    return false;
}

int regattempt(regexp *pattern, const char *position) {
    text_cursor = position;
    active_group_start = pattern->group_start;
    active_group_end = pattern->group_end;
    // Only a successful walk writes slots, and success ends the search: after the first attempt has cleared
    // them they stay null for every later one.
    if (!slots_cleared) clear_slots(pattern);
    walk_sets = !shortcuts_off && set_tables.code == regexp_code(pattern) &&
                        set_tables.compile_count == regcompilecount()
                    ? set_tables.code
                    : nullptr;
    if (!(search_state & BOUNDED_ON)) {
        if (search_state & REFERENCE) {
            attempt_first_step = steps_taken();
            grant_steps_up_to(attempt_first_step);  // steps_exceeded() grants this attempt's steps
        }
        unsigned char *first = regexp_code(pattern) + 1;
        if (active_folding != nullptr ? regwalk<true>(first) : regwalk<false>(first)) {
            pattern->group_start[0] = position;
            pattern->group_end[0] = text_cursor;
            return 1;
        }
        if (!(search_state & HANDING_OVER)) return 0;
        // Before the costly part, what the search over every position checks as it goes: a literal that
        // every match contains must still lie ahead, else no attempt from here on can succeed.
        if (!literal_ahead(pattern, position)) return 0;
        // Nothing of the attempt is kept: a walk that returns 0 has written no slot. The bounded walk
        // does it again from the start.
        search_state &= static_cast<unsigned char>(~WALK_STOPPED);
        if (!start_bounded_walk(pattern)) return 0;
    }
    size_t end = 0;
    int found = bounded_attempt(&bounded, size_t(position - text_begin), &end);
    if (bounded.stopped) search_state |= WALK_STOPPED;
    if (!found) return 0;
    pattern->group_start[0] = position;
    pattern->group_end[0] = text_begin + end;
    return 1;
}

bool folded_text_present(const regexp *pattern, const char *text);

bool required_text_present(const regexp *pattern, const char *text) {
    if (active_folding != nullptr) return folded_text_present(pattern, text);
    const char *required = pattern->required_text;
    size_t length = static_cast<size_t>(pattern->required_length);
    for (const char *at = std::strchr(text, required[0]); at != nullptr && *at != '\0';
         at = std::strchr(at + 1, required[0])) {
        if (std::strncmp(at, required, length) == 0) return true;
    }
    // A required text of no bytes (only in a hand-made record) is found at the terminating zero.
    return required[0] == '\0';
}

// The bytes with which a match can begin, for start positions after the first. Worked out from the nodes
// an attempt meets before it consumes anything; gives up (returns false) on whatever might match without
// consuming, consume any byte, or be damaged.
struct FirstBytes {
    uint64_t bits[4];
};

void add_byte(FirstBytes *first, unsigned char byte) { first->bits[byte >> 6] |= uint64_t(1) << (byte & 63); }

bool has_byte(const FirstBytes &first, unsigned char byte) { return (first.bits[byte >> 6] >> (byte & 63)) & 1; }

bool add_operand_bytes(FirstBytes *first, unsigned char *operand) {
    const unsigned char *list = node_operand(operand);
    switch (node_kind(operand)) {
    case NODE_IN_SET:
        for (; *list != 0; ++list) add_byte(first, *list);
        return true;
    case NODE_NOT_IN_SET: {
        FirstBytes members{};
        for (; *list != 0; ++list) add_byte(&members, *list);
        add_byte(&members, 0);
        for (int word = 0; word < 4; ++word) first->bits[word] |= ~members.bits[word];
        return true;
    }
    case NODE_LITERAL:
        add_byte(first, list[0]);
        return true;
    default:  // NODE_ANY_CHAR takes anything; other kinds are damage
        return false;
    }
}

bool collect_first_bytes(FirstBytes *first, unsigned char *node, int *budget) {
    while (node != nullptr) {
        if (--*budget < 0) return false;
        unsigned char kind = node_kind(node);
        unsigned char *next = node_follower(node);
        switch (kind) {
        case NODE_LINE_START:  // holds at the first position only, which is always attempted
            return true;
        case NODE_LINE_END:  // holds only at the terminating zero, where nothing more can be consumed
            add_byte(first, 0);
            return true;
        case NODE_IN_SET:
        case NODE_NOT_IN_SET:
        case NODE_LITERAL:
            return add_operand_bytes(first, node);
        case NODE_ALTERNATIVE:
            if (next == nullptr) return false;
            if (node_kind(next) != NODE_ALTERNATIVE) {
                node = node_operand(node);
                continue;
            }
            for (unsigned char *alternative = node;
                 alternative != nullptr && node_kind(alternative) == NODE_ALTERNATIVE;
                 alternative = node_follower(alternative)) {
                if (!collect_first_bytes(first, node_operand(alternative), budget)) return false;
            }
            return true;
        case NODE_EMPTY:
            break;
        case NODE_REPEAT_STAR:
        case NODE_REPEAT_PLUS:
            if (next == nullptr || !add_operand_bytes(first, node_operand(node))) return false;
            if (kind == NODE_REPEAT_PLUS) return true;
            break;
        default:
            if ((kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + GROUP_LIMIT) ||
                (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + GROUP_LIMIT))
                break;
            return false;  // NODE_END (an empty match), NODE_ANY_CHAR, a loop-back, damage
        }
        node = next;
    }
    return false;
}

long strnlen_bounded(const char *text, long limit) {
    long length = 0;
    while (length <= limit && text[length] != '\0') ++length;
    return length;
}

// The operand of the repeat node that begins a pattern of one top-level alternative, or null. An attempt
// at p whose leading repeat takes the bytes up to q tries the rest of the pattern at every position it
// can reach from p; the attempts from p + 1 to q would only try some of them again.
unsigned char *leading_repeat_operand(regexp *pattern) {
    unsigned char *first = regexp_code(pattern) + 1;
    unsigned char *next = node_follower(first);
    if (node_kind(first) != NODE_ALTERNATIVE || next == nullptr || node_kind(next) == NODE_ALTERNATIVE)
        return nullptr;
    unsigned char *scan = node_operand(first);
    if (node_kind(scan) != NODE_REPEAT_STAR && node_kind(scan) != NODE_REPEAT_PLUS) return nullptr;
    if (node_follower(scan) == nullptr) return nullptr;
    unsigned char *operand = node_operand(scan);
    unsigned char kind = node_kind(operand);
    bool one_byte = kind == NODE_ANY_CHAR || kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL;
    return one_byte ? operand : nullptr;
}

// How many bytes from `from` on a repeat's one-byte operand (of a kind regcount handles) takes.
size_t operand_span(unsigned char *operand, const char *from) {
    if (active_folding != nullptr) return folded_span(operand, from);
    const char *list = reinterpret_cast<const char *>(node_operand(operand));
    switch (node_kind(operand)) {
    case NODE_ANY_CHAR:
        return bytes_to_end(from);
    case NODE_IN_SET:
        return std::strspn(from, list);
    case NODE_NOT_IN_SET:
        return std::strcspn(from, list);
    default: {
        size_t count = 0;
        while (from[count] != '\0' && from[count] == list[0]) ++count;
        return count;
    }
    }
}

bool known_kind(unsigned char kind) {
    return kind <= NODE_REPEAT_PLUS || (kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + GROUP_LIMIT) ||
           (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + GROUP_LIMIT);
}

// Walks the chain from `node` to its NODE_END, at most `hop_limit` nodes, keeping in *longest its longest
// literal run (null when there is none). False when the chain holds a node of an unknown kind, breaks off,
// or is longer than that.
bool chain_longest_literal(unsigned char *node, int hop_limit, const char **longest) {
    size_t longest_length = 0;
    *longest = nullptr;
    for (int hops = 0; node != nullptr; ++hops) {
        const unsigned char kind = node_kind(node);
        if (kind == NODE_END) return true;
        if (hops == hop_limit || !known_kind(kind)) return false;
        if (kind == NODE_LITERAL) {
            const char *run = reinterpret_cast<const char *>(node_operand(node));
            const size_t length = std::strlen(run);
            if (length > longest_length) {
                *longest = run;
                longest_length = length;
            }
        }
        node = node_follower(node);
    }
    return false;
}

// The longest literal on the top-level chain of a pattern with one top-level alternative, or null. The
// chain passes over the insides of groups, repetitions and options, so every match contains it; the
// compiler's required text is the same walk, kept only for patterns that begin with a `*` or `?` piece.
const char *chain_literal(regexp *pattern) {
    unsigned char *first = regexp_code(pattern) + 1;
    unsigned char *next = node_follower(first);
    if (node_kind(first) != NODE_ALTERNATIVE || next == nullptr || node_kind(next) != NODE_END) return nullptr;
    const char *longest = nullptr;
    return chain_longest_literal(node_operand(first), 64, &longest) ? longest : nullptr;
}

// Whether every match contains every literal on the top-level chain, and no walk can meet damage. The two
// speed-ups that rest on the first (giving a text up when it lacks the chain's literal, stopping the
// search once the required text is behind it) hold only for programs laid out as the compiler lays them
// out; a program damaged by hand may reach NODE_END past a literal, or print messages at positions that
// they would pass over. Checked once per plan, linear in the program:
//   - the top-level alternative is the only one, and its link leads to the program's one NODE_END;
//   - the nodes lie end to end up to it, of known kinds, each repeat followed by a one-byte operand;
//   - every link but an operand's is nonzero and lands on a node that is not an operand;
//   - the chain (from the first node, by links) runs forwards to NODE_END, and a link from a node between
//     two chain nodes lands between them, on an earlier chain node, or on a later one with no literal on
//     the chain before it but from the next chain node on.
// Then every path that gets past a literal on the chain passes through it.
enum : unsigned char { FRONT_NONE, FRONT_PAIR, FRONT_END_LITERAL, FRONT_START_FIXED, FRONT_OFFSET_FIXED, FRONT_CHOICE };

enum : unsigned char { PLACE_NODE = 1, PLACE_OPERAND = 2, PLACE_CHAIN = 4 };
unsigned char place_of[CODE_SIZE_LIMIT];             // what begins at each code position; zero again after use
unsigned short literals_before[CODE_SIZE_LIMIT];     // for a chain node: how many chain literals precede it

bool one_byte_kind(unsigned char kind) {
    return kind == NODE_ANY_CHAR || kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL;
}

size_t link_target(const unsigned char *code, size_t at) {
    unsigned link = node_link(code + at);
    return node_kind(code + at) == NODE_LOOP_BACK ? at - link : at + link;  // wraps past 0 when damaged
}

// Lays out the nodes of code[1, end) in place_of; false when they do not lie end to end up to `end`.
bool lay_out_nodes(const unsigned char *code, size_t end) {
    bool operand_next = false;
    size_t at = 1;
    while (at < end) {
        unsigned char kind = code[at];
        if (!known_kind(kind) || kind == NODE_END || at + NODE_HEADER_BYTES > end) return false;
        if (operand_next && !one_byte_kind(kind)) return false;
        size_t size = NODE_HEADER_BYTES;
        if (kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL) {
            const void *zero = std::memchr(code + at + NODE_HEADER_BYTES, 0, end - at - NODE_HEADER_BYTES);
            if (zero == nullptr) return false;
            size = size_t(static_cast<const unsigned char *>(zero) - (code + at)) + 1;
        }
        place_of[at] = operand_next ? PLACE_OPERAND : PLACE_NODE;
        operand_next = !operand_next && (kind == NODE_REPEAT_STAR || kind == NODE_REPEAT_PLUS);
        at += size;
    }
    place_of[end] = PLACE_NODE;
    return at == end && !operand_next;
}

bool links_are_sound(const unsigned char *code, size_t end, const char *required, bool *required_on_chain) {
    // The chain, forwards from the first alternative's operand to the end.
    unsigned short literals = 0;
    for (size_t at = 1 + NODE_HEADER_BYTES;; at = link_target(code, at)) {
        if (place_of[at] != PLACE_NODE) return false;
        place_of[at] |= PLACE_CHAIN;
        literals_before[at] = literals;
        if (at == end) break;
        if (node_kind(code + at) == NODE_LITERAL) {
            ++literals;
            if (reinterpret_cast<const char *>(node_operand(const_cast<unsigned char *>(code + at))) == required)
                *required_on_chain = true;
        }
        if (node_link(code + at) == 0 || node_kind(code + at) == NODE_LOOP_BACK || link_target(code, at) > end)
            return false;
    }
    size_t chain_node = 1 + NODE_HEADER_BYTES;  // the last chain node at or before `at`
    size_t next_chain_node = chain_node;        // the first chain node after `at`
    for (size_t at = 1 + NODE_HEADER_BYTES; at < end; ++at) {
        if (place_of[at] == 0 || place_of[at] == PLACE_OPERAND) continue;
        if (place_of[at] & PLACE_CHAIN) {
            chain_node = at;
            for (next_chain_node = at + 1; !(place_of[next_chain_node] & PLACE_CHAIN); ++next_chain_node) {
            }
            continue;
        }
        size_t target = link_target(code, at);
        if (node_link(code + at) == 0 || target < 1 || target > end || place_of[target] == 0 ||
            place_of[target] == PLACE_OPERAND)
            return false;
        bool inside = target >= chain_node && target <= next_chain_node;
        bool onto_chain = (place_of[target] & PLACE_CHAIN) &&
                          (target < chain_node || literals_before[target] == literals_before[next_chain_node]);
        if (!inside && !onto_chain) return false;
    }
    return true;
}

// Also tells whether `required` (or null) is the run of a literal on the chain.
bool program_is_sound(const unsigned char *code, const char *required, bool *required_on_chain) {
    *required_on_chain = false;
    const unsigned char *first = code + 1;
    if (node_kind(first) != NODE_ALTERNATIVE || node_link(first) == 0) return false;
    size_t end = 1 + node_link(first);
    if (end + NODE_HEADER_BYTES > size_t(CODE_SIZE_LIMIT)) return false;
    if (node_kind(code + end) != NODE_END || node_link(code + end) != 0) return false;
    bool sound = lay_out_nodes(code, end) && links_are_sound(code, end, required, required_on_chain);
    std::memset(place_of, 0, end + 1);
    return sound;
}

// What the search over every position derives from a program: worked out at the first search with a
// record after its compile, and kept for the searches that follow, since the tool searches thousands of
// texts with one pattern. A record is known by its address and the count of compiles when the plan was
// made, so a record freed and another compiled at the same address gets a plan of its own. A program is not
// expected to change after its first search: the plan follows the bytes it was worked out from.
constexpr int ALTERNATIVE_LITERALS = 16;
constexpr size_t MASKED_RUN_LIMIT = 64;
constexpr size_t FIXED_LIMIT = 64;

struct SearchPlan {
    const regexp *record;
    unsigned long compile_count;
    const char *chain_literal;  // see chain_literal()
    bool sound;                 // see program_is_sound()
    const char *chain_run;      // the record's required text when the plan was made, if a chain literal's run
    unsigned char *leading_repeat;  // see leading_repeat_operand()
    bool filtered;              // first_bytes holds every byte with which a match can begin
    bool end_can_start;         // a match can begin at the terminator
    bool halt[256];             // first bytes and the terminator: where the scan between attempts halts
    char stops[17];             // the first bytes as a string, when there are at most 16; else empty
    ByteSet stop_set;           // the same bytes, for the block scan
    // Under the record's folding: the halting bytes are the stored bytes that can fold to a first byte, and
    // the literals are found through these.
    const RegexpFolding *folding;
    FoldedFinder chain_finder;     // chain_literal's, when there is one
    FoldedFinder required_finder;  // the required text's, when there is one
    FoldedFinder start_finder;     // start_text's
    char start_text[2];            // the start byte, when there is one
    // The fast paths (find_fast_paths); each is off while its field is null or negative.
    const char *leading_run;       // every match begins with this literal run
    char leading_text[256];        // the leading run when it is joined from several nodes
    bool only_literal;             // ... and is that run: the program is one literal
    bool fast;                     // one of the fast paths below may apply
    const char *offset_run;        // every match holds this run, `run_offset` bytes after its start
    char offset_text[256];         // the offset run when it is joined from several nodes
    long run_offset;
    long end_width;                // the program is fixed-width nodes of this many bytes, then `$`
    bool end_literal;              // ... and those nodes are the leading run
    const char *alternatives[ALTERNATIVE_LITERALS];  // the program is a choice of these literals, in order
    int alternative_count;
    uint16_t alternatives_by_first[256];  // by (folded) byte: the alternatives that begin with it, as bits
    FoldedFinder leading_finder;   // leading_run's, under the record's folding or none
    bool start_is_anchor;          // its anchor is the start byte, and only bytes that fold to it are sought
    // Under a folding that folds the leading run's bytes as ASCII does (a letter from its capital alone,
    // every other byte from itself alone): each stored byte, ORed with the mask, must be the run's byte.
    bool leading_masked;
    unsigned char leading_mask[MASKED_RUN_LIMIT];
    PairFinder leading_pair;       // the leading run with that mask when it is masked, or without a folding
    unsigned char front;           // which search front_search makes for this program, or FRONT_NONE
    bool front_with_start;         // ... for a record with a start byte (else for one without)
    FoldedFinder offset_finder;    // offset_run's, likewise
    PairFinder offset_pair;        // offset_run's without a folding
    size_t fixed_width;            // not 0: the program is one-byte tests of these positions (fixed)
    uint64_t fixed[FIXED_LIMIT][4];
};

SearchPlan plan;

bool is_group_node(unsigned char kind) {
    return (kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + GROUP_LIMIT) ||
           (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + GROUP_LIMIT);
}

// The node an attempt goes on to from `node` without choosing: the operand of a choice of one alternative,
// else the follower. Null for a choice of several.
unsigned char *walk_successor(unsigned char *node) {
    unsigned char *next = node_follower(node);
    if (node_kind(node) != NODE_ALTERNATIVE) return next;
    if (next == nullptr || node_kind(next) == NODE_ALTERNATIVE) return nullptr;
    return node_operand(node);
}

// The literal nodes that follow one another directly from *node on, joined into `text` (zero-terminated)
// while they fit; *node becomes the last one joined. Returns the joined length.
size_t join_literal_nodes(unsigned char **node, char (&text)[sizeof plan.leading_text]) {
    size_t joined = 0;
    for (unsigned char *next = *node; next != nullptr && node_kind(next) == NODE_LITERAL; next = node_follower(next)) {
        const char *part = reinterpret_cast<const char *>(node_operand(next));
        size_t part_length = std::strlen(part);
        if (part_length == 0 || joined + part_length >= sizeof text) break;
        std::memcpy(text + joined, part, part_length);
        joined += part_length;
        *node = next;
    }
    text[joined] = '\0';
    return joined;
}

// Walks the nodes every attempt meets in the same order and without a choice, from the program's first
// node, for as long as each takes a fixed number of bytes: sets `leading_run`, `offset_run` (the longest run
// met after the start) and `end_width` (when `$` and the end follow). Stops at anything else (a choice, a
// repeat, `^`, damage), so an attempt that reaches a run has taken exactly the bytes counted before it.
void find_fixed_prefix(regexp *pattern) {
    unsigned char *node = regexp_code(pattern) + 1;
    long width = 0;
    size_t longest = 0;
    bool only_runs = true;  // no node but the top-level alternative and literals so far
    for (int hops = 0; hops < 256 && node != nullptr; ++hops) {
        unsigned char kind = node_kind(node);
        if (kind == NODE_LITERAL) {
            const char *run = reinterpret_cast<const char *>(node_operand(node));
            size_t length = std::strlen(run);
            if (length == 0) return;
            // An escaped byte is a literal node of its own (`C:\\Program`): the nodes that follow one another
            // directly are one run to the scans.
            char joined_text[sizeof plan.leading_text];
            size_t joined = join_literal_nodes(&node, joined_text);
            const char *whole = run;
            if (joined > length) {
                length = joined;
                whole = joined_text;
            }
            if (width == 0 && plan.leading_run == nullptr) {
                plan.leading_run = whole == run ? run : std::strcpy(plan.leading_text, whole);
                unsigned char *next = node_follower(node);
                plan.only_literal = next != nullptr && node_kind(next) == NODE_END && hops == 1;
            } else if (width > 0 && length > longest) {
                plan.offset_run = whole == run ? run : std::strcpy(plan.offset_text, whole);
                plan.run_offset = width;
                longest = length;
            }
            width += long(length);
        } else if (kind == NODE_ANY_CHAR || kind == NODE_IN_SET || kind == NODE_NOT_IN_SET) {
            ++width;
            only_runs = false;
        } else if (kind == NODE_LINE_END) {
            unsigned char *next = node_follower(node);
            if (next != nullptr && node_kind(next) == NODE_END) plan.end_width = width;
            // Nothing but the leading run before `$`: a match is that run at the end, with no group.
            plan.end_literal = plan.end_width >= 0 && only_runs && plan.leading_run != nullptr &&
                               std::strlen(plan.leading_run) == size_t(plan.end_width);
            return;
        } else if (kind != NODE_ALTERNATIVE && kind != NODE_EMPTY && !is_group_node(kind)) {
            return;
        } else if (hops > 0) {
            only_runs = false;
        }
        node = walk_successor(node);
    }
}

// A sound program of one alternative that is one-byte tests alone up to its end (literals, sets, `.`: a
// GUID written out), as a table of the bytes each position takes; an attempt is then a test per position.
void find_fixed_program(regexp *pattern) {
    plan.fixed_width = 0;
    unsigned char *first = regexp_code(pattern) + 1;
    unsigned char *after = node_follower(first);
    if (!plan.sound || node_kind(first) != NODE_ALTERNATIVE || after == nullptr || node_kind(after) != NODE_END)
        return;
    size_t width = 0;
    for (unsigned char *node = node_operand(first); node != nullptr; node = node_follower(node)) {
        unsigned char kind = node_kind(node);
        if (kind == NODE_END) {
            plan.fixed_width = width;
            return;
        }
        if (kind == NODE_EMPTY) continue;
        const unsigned char *list = node_operand(node);
        size_t count = kind == NODE_LITERAL ? std::strlen(reinterpret_cast<const char *>(list)) : 1;
        if (width + count > FIXED_LIMIT) return;
        for (size_t k = 0; k < count; ++k) {
            uint64_t *bits = plan.fixed[width + k];
            if (kind == NODE_LITERAL) {
                std::memset(bits, 0, 4 * sizeof *bits);
                bits[list[k] >> 6] |= uint64_t(1) << (list[k] & 63);
            } else if (kind == NODE_IN_SET || kind == NODE_NOT_IN_SET) {
                std::memset(bits, 0, 4 * sizeof *bits);
                for (const unsigned char *member = list; *member != 0; ++member)
                    bits[*member >> 6] |= uint64_t(1) << (*member & 63);
                if (kind == NODE_NOT_IN_SET)
                    for (int word = 0; word < 4; ++word) bits[word] = ~bits[word];
            } else if (kind == NODE_ANY_CHAR) {
                std::memset(bits, 0xFF, 4 * sizeof *bits);
            } else {
                return;
            }
            bits[0] &= ~uint64_t(1);  // the terminator is taken by no position
        }
        width += count;
    }
}

// Whether positions [from, to) of the fixed program take the bytes at `at` + those positions.
inline bool fixed_positions_take(const char *at, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
        // A byte no position takes stops the test before the next one is read: the terminator among them.
        unsigned char byte = text_byte(at + k);
        if (!((plan.fixed[k][byte >> 6] >> (byte & 63)) & 1)) return false;
    }
    return true;
}

// An attempt of the fixed program (find_fixed_program) at `at`, with the slots as regattempt leaves them.
int fixed_attempt(regexp *pattern, const char *at) {
    if (!slots_cleared) clear_slots(pattern);
    if (!fixed_positions_take(at, 0, plan.fixed_width)) return 0;
    pattern->group_start[0] = at;
    pattern->group_end[0] = at + plan.fixed_width;
    return 1;
}

// fixed_attempt where `known` positions from `skip` on are already known to hold what they take (a literal
// run found there), and are not read again.
int fixed_attempt_around(regexp *pattern, const char *at, size_t skip, size_t known) {
    if (!slots_cleared) clear_slots(pattern);
    if (!fixed_positions_take(at, 0, skip) || !fixed_positions_take(at, skip + known, plan.fixed_width)) return 0;
    pattern->group_start[0] = at;
    pattern->group_end[0] = at + plan.fixed_width;
    return 1;
}

// An attempt at `at`: by the fixed program's tables when the plan has them and the search has no bounds.
template <RegexpBounds BOUNDS>
int attempt_at(regexp *pattern, const char *at) {
    if (BOUNDS == REGEXP_ANYWHERE && plan.fixed_width != 0 && !shortcuts_off && plan.record == pattern &&
        plan.compile_count == regcompilecount())
        return fixed_attempt(pattern, at);
    return regattempt(pattern, at);
}

// A program that is a choice of literal runs alone (`Windows|Office|Adobe`): its alternatives into the plan.
void find_literal_choice(regexp *pattern) {
    unsigned char *alternative = regexp_code(pattern) + 1;
    unsigned char *next = node_follower(alternative);
    if (node_kind(alternative) != NODE_ALTERNATIVE || next == nullptr || node_kind(next) != NODE_ALTERNATIVE) return;
    int count = 0;
    unsigned char *end = nullptr;
    for (; alternative != nullptr && node_kind(alternative) == NODE_ALTERNATIVE; alternative = node_follower(alternative)) {
        unsigned char *operand = node_operand(alternative);
        unsigned char *after = node_follower(operand);
        if (count == ALTERNATIVE_LITERALS || node_kind(operand) != NODE_LITERAL || operand[NODE_HEADER_BYTES] == 0 ||
            after == nullptr || node_kind(after) != NODE_END || (end != nullptr && after != end))
            return;
        end = after;
        plan.alternatives[count++] = reinterpret_cast<const char *>(node_operand(operand));
    }
    if (alternative != end) return;
    plan.alternative_count = count;
    std::memset(plan.alternatives_by_first, 0, sizeof plan.alternatives_by_first);
    for (int k = 0; k < count; ++k)
        plan.alternatives_by_first[static_cast<unsigned char>(plan.alternatives[k][0])] |= uint16_t(1u << k);
}

void find_fast_paths(regexp *pattern) {
    plan.leading_run = nullptr;
    plan.only_literal = false;
    plan.offset_run = nullptr;
    plan.run_offset = 0;
    plan.end_width = -1;
    plan.end_literal = false;
    plan.alternative_count = 0;
    find_fixed_prefix(pattern);
    find_literal_choice(pattern);
    find_fixed_program(pattern);
    plan.fast = plan.only_literal || (plan.leading_run != nullptr && pattern->folding != nullptr) ||
                plan.end_width >= 0 || (plan.offset_run != nullptr && pattern->start_char == 0) ||
                plan.alternative_count > 0;
    // The start byte is the anchor: a search that fails then knows from its one scan whether it met a
    // start byte, which decides its slots (fast_search_failed).
    fold_finder_make(&plan.leading_finder, pattern->folding, plan.leading_run != nullptr ? plan.leading_run : "",
                     true);
    // Each byte of the run is matched by exactly the stored bytes that fold to it when no other folds to
    // it and it folds to itself wherever it stands: under two-byte letters, a byte from 0x80 on may be
    // part of one (the lead byte of Ѐ folds to ѐ's), so only ASCII runs qualify there.
    plan.leading_masked = pattern->folding != nullptr && plan.leading_run != nullptr &&
                          plan.leading_finder.length < MASKED_RUN_LIMIT;
    for (size_t at = 0; plan.leading_masked && at < plan.leading_finder.length; ++at) {
        unsigned char byte = plan.leading_finder.literal[at];
        if (byte >= 0x80 && pattern->folding->two_byte_letters) plan.leading_masked = false;
        bool letter = byte >= 'a' && byte <= 'z';
        bool sources[256];
        fold_sources(pattern->folding, byte, sources);
        for (int stored = 0; stored < 256 && plan.leading_masked; ++stored)
            if (sources[stored] != (stored == byte || (letter && stored == (byte ^ 0x20)))) plan.leading_masked = false;
        plan.leading_mask[at] = letter ? 0x20 : 0;
    }
    if (plan.leading_run != nullptr && (plan.leading_masked || pattern->folding == nullptr))
        pair_finder_make(&plan.leading_pair, plan.leading_run, plan.leading_masked ? plan.leading_mask : nullptr);
    plan.start_is_anchor = plan.leading_run != nullptr && plan.leading_finder.anchor == 0;
    for (int byte = 0x80; byte < 256 && plan.start_is_anchor && pattern->folding != nullptr; ++byte)
        if (plan.leading_finder.sources[byte] && pattern->folding->two_byte_letters) plan.start_is_anchor = false;
    fold_finder_make(&plan.offset_finder, pattern->folding, plan.offset_run != nullptr ? plan.offset_run : "");
    if (plan.offset_run != nullptr && pattern->folding == nullptr) pair_finder_make(&plan.offset_pair, plan.offset_run, nullptr);
}

// Under a folding: the finders of the plan's literals, and the first bytes turned into the stored bytes that
// can fold to one of them.
void prepare_folded_scans(regexp *pattern, FirstBytes *first) {
    const RegexpFolding *folding = pattern->folding;
    plan.start_text[0] = static_cast<char>(pattern->start_char);
    plan.start_text[1] = '\0';
    fold_finder_make(&plan.start_finder, folding, plan.start_text);
    fold_finder_make(&plan.chain_finder, folding, plan.chain_literal != nullptr ? plan.chain_literal : "");
    const char *required = pattern->required_text;
    bool whole_run = required != nullptr &&
                     strnlen_bounded(required, pattern->required_length) == pattern->required_length;
    fold_finder_make(&plan.required_finder, folding, whole_run ? required : "");
    FirstBytes stored{};
    for (int byte = 0; byte < 256; ++byte)
        if (has_byte(*first, folding->single[byte])) add_byte(&stored, static_cast<unsigned char>(byte));
    if (folding->two_byte_letters) {
        for (unsigned code = 0x80; code < 0x800; ++code) {
            unsigned small = folding->two_byte[code];
            if (has_byte(*first, static_cast<unsigned char>(0xC0 | small >> 6)))
                add_byte(&stored, static_cast<unsigned char>(0xC0 | code >> 6));
            if (has_byte(*first, static_cast<unsigned char>(0x80 | (small & 0x3F))))
                add_byte(&stored, static_cast<unsigned char>(0x80 | (code & 0x3F)));
        }
    }
    *first = stored;
}

// The set tables of a sound program (SetTables), in place of the previous program's.
void make_set_tables(regexp *pattern) {
    for (int k = 0; k < set_tables.count; ++k) set_table_of[set_tables.offsets[k]] = 0;
    set_tables.count = 0;
    set_tables.code = nullptr;
    set_tables.end = 0;
    if (!plan.sound) return;
    const unsigned char *code = regexp_code(pattern);
    // program_is_sound found the nodes lying end to end up to this.
    size_t end = 1 + node_link(code + 1);
    for (size_t at = 1; at < end;) {
        unsigned char kind = code[at];
        const unsigned char *list = code + at + NODE_HEADER_BYTES;
        size_t size = NODE_HEADER_BYTES;
        if (kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL)
            size += std::strlen(reinterpret_cast<const char *>(list)) + 1;
        if (kind != NODE_LITERAL && size > NODE_HEADER_BYTES && set_tables.count < SET_TABLE_LIMIT) {
            uint64_t *bits = set_tables.bits[set_tables.count];
            std::memset(bits, 0, 4 * sizeof *bits);
            for (; *list != 0; ++list) bits[*list >> 6] |= uint64_t(1) << (*list & 63);
            set_tables.offsets[set_tables.count++] = static_cast<uint16_t>(at);
            set_table_of[at] = static_cast<unsigned char>(set_tables.count);
        }
        at += size;
    }
    if (set_tables.count == 0) return;
    set_tables.code = code;
    set_tables.end = end;
    set_tables.compile_count = regcompilecount();
}

// Which search front_search makes for the program, from the fast paths found: the one fast_search (or,
// for FRONT_START_FIXED, the search by start byte) would take, where it walks nowhere.
void choose_front(regexp *pattern) {
    bool plain = pattern->folding == nullptr;
    plan.front = FRONT_NONE;
    if (plan.only_literal && plan.leading_run != nullptr && (plan.leading_masked || plain))
        plan.front = FRONT_PAIR;
    else if (plan.end_literal && plan.end_width >= 0 && plan.leading_run != nullptr && plain)
        plan.front = FRONT_END_LITERAL;
    else if (plan.fixed_width != 0 && !plan.fast && plain)
        plan.front = FRONT_START_FIXED;
    else if (plan.fixed_width != 0 && plan.fast && plan.offset_run != nullptr && plan.end_width < 0 && plain)
        plan.front = FRONT_OFFSET_FIXED;
    else if (plan.alternative_count > 0 && plan.filtered && plan.leading_run == nullptr && plan.end_width < 0 &&
             plan.offset_run == nullptr)
        plan.front = FRONT_CHOICE;
    // A choice whose alternatives all begin with one byte has a start byte; front_search serves the others.
    plan.front_with_start = plan.front != FRONT_OFFSET_FIXED && plan.front != FRONT_CHOICE;
}

// Out of line: it runs once per record, and search_every_position stays small without it.
__attribute__((noinline)) const SearchPlan &make_plan(regexp *pattern) {
    const unsigned char *code = regexp_code(pattern);
    plan.leading_repeat = leading_repeat_operand(pattern);
    FirstBytes first{};
    int budget = 64;
    plan.filtered = collect_first_bytes(&first, regexp_code(pattern) + 1, &budget);
    plan.chain_literal = chain_literal(pattern);
    bool required_on_chain = false;
    plan.sound = program_is_sound(code, pattern->required_text, &required_on_chain);
    plan.chain_run = required_on_chain ? pattern->required_text : nullptr;
    plan.end_can_start = !plan.filtered || has_byte(first, 0);
    plan.folding = pattern->folding;
    if (plan.folding != nullptr) prepare_folded_scans(pattern, &first);
    // By the set bits alone: a plan is made again for every record when a caller searches many in turn.
    std::memset(plan.halt, 0, sizeof plan.halt);
    plan.halt[0] = true;
    size_t stop_count = 0;
    for (int word = 0; word < 4; ++word) {
        for (uint64_t bits = first.bits[word]; bits != 0; bits &= bits - 1) {
            int value = word * 64 + __builtin_ctzll(bits);
            plan.halt[value] = true;
            if (value != 0 && stop_count < 17) plan.stops[stop_count++] = static_cast<char>(value);
        }
    }
    plan.stops[stop_count <= 16 ? stop_count : 0] = '\0';
    plan.stop_set.count = stop_count <= 16 ? int(stop_count) : 0;
    std::memcpy(plan.stop_set.text, plan.stops, sizeof plan.stops);
    plan.record = pattern;
    make_set_tables(pattern);
    find_fast_paths(pattern);
    choose_front(pattern);
    plan.compile_count = regcompilecount();
    return plan;
}

const SearchPlan &plan_for(regexp *pattern) {
    if (plan.record == pattern && plan.compile_count == regcompilecount()) return plan;
    return make_plan(pattern);
}

// required_text_present under a folding: the required text lies from `text` on in the folded text.
bool folded_text_present(const regexp *pattern, const char *text) {
    const SearchPlan &plan = plan_for(const_cast<regexp *>(pattern));
    if (plan.required_finder.length != 0) return fold_find(plan.required_finder, active_folding, text_begin, text);
    // A run cut short by its length (only in a hand-made record): each position in turn.
    const unsigned char *required = reinterpret_cast<const unsigned char *>(pattern->required_text);
    size_t length = static_cast<size_t>(pattern->required_length);
    if (required[0] == 0) return true;
    for (const char *at = text; *at != '\0'; ++at) {
        if (folded_at(active_folding, text_begin, at) != required[0]) continue;
        size_t k = 0;
        while (k < length && required[k] != 0 && required[k] == folded_at(active_folding, text_begin, at + k)) ++k;
        if (k == length) return true;
    }
    return false;
}

// False when no match that begins at `position` or later can exist: the longest literal of the
// top-level chain, which every match contains, does not occur from there on. Sets WALK_STOPPED then.
bool literal_ahead(regexp *pattern, const char *position) {
    const SearchPlan &plan = plan_for(pattern);
    if (plan.chain_literal == nullptr || !plan.sound || shortcuts_off) return true;
    if (active_folding != nullptr ? fold_find(plan.chain_finder, active_folding, text_begin, position) != nullptr
                                  : std::strstr(position, plan.chain_literal) != nullptr)
        return true;
    search_state |= WALK_STOPPED;
    return false;
}

// Whether a whole-word match may begin at `position` of the text: no word byte just before it.
inline bool word_may_start(const char *text, const char *position) {
    return position == text || !regwordbyte(text_byte(position - 1));
}

// Every start position from `from` on in turn; with WORD only those where a word may begin. A start passed
// over by WORD makes no attempt, so it never lets the leading repeat's run be skipped.
template <bool WORD>
int search_every_position(regexp *pattern, const char *text, const char *from) {
    const SearchPlan &plan = plan_for(pattern);
    if (pattern->required_text == nullptr && plan.chain_literal != nullptr && plan.sound && !shortcuts_off) {
        const char *literal = plan.chain_literal;
        const char *found = active_folding != nullptr ? fold_find(plan.chain_finder, active_folding, text, from)
                            : literal[1] == '\0'      ? std::strchr(from, literal[0])
                                                      : std::strstr(from, literal);
        if (found == nullptr) {
            // No attempt could succeed; leave the slots as the attempts would have.
            clear_slots(pattern);
            return 0;
        }
    }
    const char *position = from;
    // Only for a required text that the compiler would have chosen: a literal's whole run on the chain.
    const char *next_required = nullptr;
    if (pattern->required_text != nullptr && pattern->required_text == plan.chain_run && plan.sound &&
        strnlen_bounded(pattern->required_text, pattern->required_length) == pattern->required_length)
        next_required = from;
    for (;;) {
        if (next_required != nullptr && next_required < position && !shortcuts_off) {
            // Every match from here on contains the required text, somewhere from here on.
            next_required = active_folding != nullptr
                                ? fold_find(plan.required_finder, active_folding, text, position)
                                : std::strstr(position, pattern->required_text);
            if (next_required == nullptr) return 0;
        }
        if ((position == from || !plan.filtered || shortcuts_off || *position != '\0' || plan.end_can_start) &&
            (!WORD || word_may_start(text, position))) {
            if (regattempt(pattern, position)) return 1;
            if (walk_stopped()) return 0;
            if (plan.leading_repeat != nullptr && !shortcuts_off) position += operand_span(plan.leading_repeat, position);
        }
        if (*position == '\0') return 0;
        ++position;
        if (plan.filtered && !shortcuts_off) {
            if (plan.stops[0] != '\0') {
                position = byte_set_scan(plan.stop_set, position);
            } else {
                while (!plan.halt[byte_at(position)]) ++position;
            }
        }
    }
}

}  // namespace

int regneededtexts(regexp *pattern, const char **texts, int capacity) {
    // Each alternative's chain as chain_literal walks the only one: literals on it are on every path
    // through the alternative, which ends at the program's NODE_END.
    constexpr int CHAIN_HOP_LIMIT = 1024;
    int count = 0;
    unsigned char *alternative = regexp_code(pattern) + 1;
    for (; alternative != nullptr && node_kind(alternative) == NODE_ALTERNATIVE;
         alternative = node_follower(alternative)) {
        if (count == capacity) return 0;
        const char *longest = nullptr;
        if (!chain_longest_literal(node_operand(alternative), CHAIN_HOP_LIMIT, &longest) || longest == nullptr)
            return 0;
        texts[count++] = longest;
    }
    return alternative != nullptr && node_kind(alternative) == NODE_END ? count : 0;
}

void regsetplainwalk(bool plain) { plain_walk_wanted = plain; }

void regsetwalk(WalkChoice choice) {
    walk_choice_wanted = choice;
    first_grant = choice == WALK_BOUNDED ? 0 : HANDOVER_STEPS;
    first_state = choice == WALK_RECURSIVE ? REFERENCE : 0;
}

long reglastsearchsteps() { return steps_taken() + (search_state & BOUNDED_ON ? bounded.steps : 0); }

long regsearchstepbound(regexp *pattern, size_t length) {
    // The recursive walk's part: the handover point, overshot by at most one count of the whole text.
    long recursive = HANDOVER_STEPS + HANDOVER_STEPS_PER_BYTE * long(length + 1) + long(length) + 1;
    return recursive + bounded_step_bound(pattern, length);
}

namespace {

// The first position at `from` or later that holds the start byte (under a folding, a byte that folds to it).
const char *next_start(regexp *pattern, const char *from) {
    if (active_folding == nullptr) return std::strchr(from, pattern->start_char);
    return fold_find(plan_for(pattern).start_finder, active_folding, text_begin, from);
}

// Where `run` (a literal of the program) next occurs at `from` or later, as the search compares bytes.
// The length of `run` when the text at `at` holds it, as the search compares bytes; else 0.
size_t run_at(const char *run, const char *at) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(run);
    if (active_folding != nullptr) return folded_run_length(active_folding, text_begin, at, bytes);
    size_t length = 0;
    while (bytes[length] != 0 && bytes[length] == byte_at(at + length)) ++length;
    return bytes[length] == 0 ? length : 0;
}

// Without a folding and with the first byte as the anchor, the library's scan for it and a compare in
// place, which is the quickest for the short texts of the registry.
inline const char *find_run(const FoldedFinder &finder, const char *from, bool *anchor_met = nullptr) {
    if (active_folding != nullptr || finder.anchor != 0 || finder.length == 0)
        return fold_find(finder, active_folding, text_begin, from, anchor_met);
    const char *run = reinterpret_cast<const char *>(finder.literal);
    for (const char *at = std::strchr(from, run[0]); at != nullptr; at = std::strchr(at + 1, run[0])) {
        if (anchor_met != nullptr) *anchor_met = true;
        if (run_at(run, at) != 0) return at;
    }
    return nullptr;
}

// A match found without a walk: slot 0 alone.
int matched_without_walk(regexp *pattern, const char *start, size_t length) {
    clear_slots(pattern);
    pattern->group_start[0] = start;
    pattern->group_end[0] = start + length;
    return 1;
}

// After a fast path found nothing: the slots as the search it stands for would have left them, cleared
// once it made an attempt. Without a start byte it always made one (at `from`, or it cleared them when the
// chain's literal was missing).
// `start_met`: the scan for the leading run already told whether a start byte lies from `from` on.
template <RegexpBounds BOUNDS>
__attribute__((always_inline)) inline int fast_search_failed(regexp *pattern, const char *text, const char *from, const bool *start_met = nullptr) {
    if (slots_cleared || walk_stopped() || slots_already_clear(pattern)) return 0;
    if (start_met != nullptr && BOUNDS != REGEXP_WORD) {
        if (*start_met) clear_slots(pattern);
        return 0;
    }
    if (pattern->start_char == 0) {
        clear_slots(pattern);
        return 0;
    }
    for (const char *at = next_start(pattern, from); at != nullptr; at = next_start(pattern, at + 1)) {
        if (BOUNDS == REGEXP_WORD && !word_may_start(text, at)) continue;
        clear_slots(pattern);
        break;
    }
    return 0;
}

// The search by the plan's fast paths (find_fast_paths), where one applies: true with the result in
// *found. Each passes over only start positions where no match can begin, and finds a match either by the
// same attempts as the search it replaces or, for a program that is one literal or a choice of literals,
// as the first position and alternative whose bytes are there, which is what those attempts would find.
// Only the leading run keeps to a word bound (it stands for the start byte's search); the others serve
// the plain search.
// The run of a program that is one literal, read from the program itself: a search by start byte without
// a folding needs no plan (and a plan is made again for each record when a caller searches many in turn).
const char *only_literal_run(regexp *pattern) {
    unsigned char *first = regexp_code(pattern) + 1;
    unsigned char *next = node_follower(first);
    if (node_kind(first) != NODE_ALTERNATIVE || next == nullptr || node_kind(next) != NODE_END) return nullptr;
    unsigned char *operand = node_operand(first);
    unsigned char *after = node_follower(operand);
    if (node_kind(operand) != NODE_LITERAL || after == nullptr || node_kind(after) != NODE_END) return nullptr;
    const char *run = reinterpret_cast<const char *>(node_operand(operand));
    return static_cast<unsigned char>(run[0]) == pattern->start_char ? run : nullptr;
}

// The search of a program that is a choice of literal runs (find_literal_choice), from `from` on. Out of
// line, so that the searches of front_search keep a small frame.
__attribute__((noinline)) int choice_search(regexp *pattern, const char *text, const char *from) {
    for (const char *at = from;;) {
        // Only the alternatives that begin with the byte here, in their order.
        for (unsigned which = plan.alternatives_by_first[text_byte(at)]; which != 0; which &= which - 1) {
            size_t length = run_at(plan.alternatives[__builtin_ctz(which)], at);
            if (length != 0) return matched_without_walk(pattern, at, length);
        }
        if (*at == '\0') break;
        ++at;
        if (plan.stops[0] != '\0') {
            at = byte_set_scan(plan.stop_set, at);
        } else {
            while (!plan.halt[byte_at(at)]) ++at;
        }
    }
    return fast_search_failed<REGEXP_ANYWHERE>(pattern, text, from);
}

// Whether the plan in hand is the record's own.
inline bool plan_is_for(const regexp *pattern) {
    return plan.record == pattern && plan.compile_count == regcompilecount();
}

template <RegexpBounds BOUNDS>
bool fast_search(regexp *pattern, const char *text, const char *from, int *found) {
    *found = 0;
    // The plan's pair scan is the quicker, but making a plan costs as much as several searches: a record
    // whose plan is not in hand, while another's has been made since the last compile (a caller searching
    // many records in turn), is searched without one.
    const char *run = pattern->start_char != 0 && active_folding == nullptr && BOUNDS == REGEXP_ANYWHERE &&
                              !plan_is_for(pattern) && plan.compile_count == regcompilecount()
                          ? only_literal_run(pattern)
                          : nullptr;
    if (run != nullptr) {
        // The search by start byte, with the literal compared in place of each attempt.
        const char *at = std::strchr(from, run[0]);
        if (at == nullptr) return true;
        for (; at != nullptr; at = std::strchr(at + 1, run[0])) {
            size_t length = run_at(run, at);
            if (length != 0) {
                *found = matched_without_walk(pattern, at, length);
                return true;
            }
        }
        clear_slots(pattern);
        return true;
    }
    const SearchPlan &plan = plan_for(pattern);
    if (!plan.fast) return false;
    if (plan.leading_run != nullptr && pattern->start_char != 0) {
        if (plan.only_literal && BOUNDS == REGEXP_ANYWHERE && (plan.leading_masked || active_folding == nullptr)) {
            // Likewise for a run joined from several nodes, and under a folding that is ASCII's for the
            // run: a scan for a pair of its bytes (in both cases under the folding), and a compare with
            // the case bits set. The scan tells whether it met a start byte.
            bool met = false;
            const char *at = pair_find(plan.leading_pair, from, &met);
            if (at != nullptr) {
                *found = matched_without_walk(pattern, at, plan.leading_pair.length);
            } else if (met) {
                clear_slots(pattern);
            }
            return true;
        }
        if (plan.only_literal && BOUNDS == REGEXP_ANYWHERE) {
            bool anchor_met = false;
            const char *at = find_run(plan.leading_finder, from, &anchor_met);
            if (at != nullptr) {
                *found = matched_without_walk(pattern, at, plan.leading_finder.length);
            } else {
                // A scan for the start byte itself met one exactly when it met a byte that can fold to it.
                *found = fast_search_failed<BOUNDS>(pattern, text, from, plan.start_is_anchor ? &anchor_met : nullptr);
            }
            return true;
        }
        // Without a folding the search by start byte is as quick, its attempts failing on the run at once.
        if (active_folding != nullptr && (plan.end_width < 0 || BOUNDS != REGEXP_ANYWHERE)) {
            bool anchor_met = false;
            for (const char *at = find_run(plan.leading_finder, from, &anchor_met); at != nullptr;
                 at = find_run(plan.leading_finder, at + 1, &anchor_met)) {
                if (BOUNDS == REGEXP_WORD && !word_may_start(text, at)) continue;
                if ((*found = regattempt(pattern, at)) != 0 || walk_stopped()) return true;
            }
            *found = fast_search_failed<BOUNDS>(pattern, text, from, plan.start_is_anchor ? &anchor_met : nullptr);
            return true;
        }
    }
    if (BOUNDS != REGEXP_ANYWHERE) return false;
    if (plan.end_width >= 0) {
        // Every match ends at the text's end and has this width: it can only begin there.
        // With a start byte, the search it stands for would only attempt where that byte is.
        size_t length = text_length();
        const char *at = text + length - size_t(plan.end_width);
        bool room = length >= size_t(plan.end_width) && at >= from;
        bool leading_there = room && plan.leading_run != nullptr && run_at(plan.leading_run, at) != 0;
        bool worth = room && (pattern->start_char == 0 || leading_there);
        if (leading_there && plan.end_literal) {
            *found = matched_without_walk(pattern, at, size_t(plan.end_width));
            return true;
        }
        if (worth && (*found = attempt_at<BOUNDS>(pattern, at)) != 0) return true;
        if (!worth && !slots_cleared && pattern->start_char != 0 && active_folding == nullptr) {
            // The length is known: whether a start byte lies ahead, which decides the slots.
            if (!slots_already_clear(pattern) &&
                std::memchr(from, pattern->start_char, size_t(text + length - from)) != nullptr)
                clear_slots(pattern);
            return true;
        }
        *found = fast_search_failed<BOUNDS>(pattern, text, from);
        return true;
    }
    if (plan.offset_run != nullptr && pattern->start_char == 0) {
        size_t offset = size_t(plan.run_offset);
        if (strnlen_bounded(from, plan.run_offset) >= plan.run_offset && active_folding == nullptr) {
            bool met = false;  // unused: the slots are decided by the attempt at `from`, made or not
            for (const char *at = pair_find(plan.offset_pair, from + offset, &met); at != nullptr;
                 at = pair_find(plan.offset_pair, at + 1, &met)) {
                if ((*found = attempt_at<BOUNDS>(pattern, at - offset)) != 0 || walk_stopped()) return true;
            }
        } else if (strnlen_bounded(from, plan.run_offset) >= plan.run_offset) {
            for (const char *at = find_run(plan.offset_finder, from + offset); at != nullptr;
                 at = find_run(plan.offset_finder, at + 1)) {
                if ((*found = attempt_at<BOUNDS>(pattern, at - offset)) != 0 || walk_stopped()) return true;
            }
        }
        *found = fast_search_failed<BOUNDS>(pattern, text, from);
        return true;
    }
    if (plan.alternative_count > 0 && plan.filtered) {
        *found = choice_search(pattern, text, from);
        return true;
    }
    return false;
}

// The search with a match's start held to BOUNDS and to `from` or later; its end is held by match_bounds,
// which must agree. `^`, `$` and the word bounds are judged on the whole of `text`.
// `length`: the text's, when the caller gave it, else SIZE_MAX.
template <RegexpBounds BOUNDS>
int search_within(regexp *pattern, const char *text, const char *from, size_t length = SIZE_MAX) {
    steps_granted = first_grant;
    steps_left = first_grant;
    search_state = first_state;
    if (length != SIZE_MAX) {
        bounded.length = length;
        search_state |= LENGTH_GIVEN;
    }
    if (pattern == nullptr || text == nullptr) {
        regreport("NULL parameter");
        return 0;
    }
    if (regexp_code(pattern)[0] != PATTERN_MAGIC) {
        regreport("corrupted program");
        return 0;
    }
    text_begin = text;
    active_folding = pattern->folding;
    walk_sets = nullptr;
    // Every match lies from `from` on, so the required text must too.
    if (pattern->required_text != nullptr && !required_text_present(pattern, from)) return 0;
    stack_top = frame_address();
    walk_depth = 0;
    shortcuts_off = plain_walk_wanted;
    slots_cleared = false;
    if (BOUNDS == REGEXP_WHOLE || pattern->anchored) return from == text ? regattempt(pattern, text) : 0;
    int found = 0;
    if (!shortcuts_off && fast_search<BOUNDS>(pattern, text, from, &found)) return found;
    if (pattern->start_char != 0) {
        // A fixed program longer than what is left of a text of known length cannot match; with the slots
        // clear already, whether an attempt would have cleared them does not matter either.
        if (BOUNDS == REGEXP_ANYWHERE && plan_is_for(pattern) && plan.fixed_width != 0 &&
            (search_state & (LENGTH_KNOWN | LENGTH_GIVEN)) &&
            size_t(text + bounded.length - from) < plan.fixed_width && slots_already_clear(pattern))
            return 0;
        for (const char *at = next_start(pattern, from); at != nullptr; at = next_start(pattern, at + 1)) {
            if (BOUNDS == REGEXP_WORD && !word_may_start(text, at)) continue;
            if (attempt_at<BOUNDS>(pattern, at)) return 1;
            if (walk_stopped()) return 0;
        }
        return 0;
    }
    return search_every_position<BOUNDS == REGEXP_WORD>(pattern, text, from);
}

}  // namespace

namespace {

// The searches that need no walk, made before the walk's set-up (for the short texts of the registry that
// set-up costs as much as a scan): each is the fast path that search_within would take, for a record whose
// plan is in hand and with everything search_within checks first already true. They leave the state a
// search leaves (the steps, the walk chosen, the length) as search_within does.
//   FRONT_PAIR: a program of one literal, found by the pair scan (fast_search's first case);
//   FRONT_END_LITERAL: a literal before `$`, compared at the text's end;
//   FRONT_START_FIXED: one-byte tests alone (find_fixed_program) with a start byte, attempted at each;
//   FRONT_OFFSET_FIXED: the same without a start byte, where the run at a fixed offset is found by the
//   pair scan;
//   FRONT_CHOICE: a choice of literal runs, compared in place where a first byte is (choice_search), also
//   under a folding.
// FRONT_PAIR, the quickest search of all and the commonest, inline in its callers with the least state.
inline int pair_front(regexp *pattern, const char *text) {
    steps_granted = first_grant;
    steps_left = first_grant;
    search_state = first_state;
    slots_cleared = false;
    bool met = false;
    const char *at = pair_find(plan.leading_pair, text, &met);
    if (at != nullptr) return matched_without_walk(pattern, at, plan.leading_pair.length);
    if (met) clear_slots(pattern);
    return 0;
}

__attribute__((noinline)) int front_search(regexp *pattern, const char *text, size_t length) {
    steps_granted = first_grant;
    steps_left = first_grant;
    search_state = first_state;
    slots_cleared = false;
    text_begin = text;
    active_folding = pattern->folding;
    if (length != SIZE_MAX) {
        bounded.length = length;
        search_state |= LENGTH_GIVEN;
    }
    switch (plan.front) {
    case FRONT_END_LITERAL: {
        size_t width = size_t(plan.end_width);
        size_t whole = text_length();
        if (whole >= width && run_at(plan.leading_run, text + whole - width) != 0)
            return matched_without_walk(pattern, text + whole - width, width);
        // Whether a start byte lies in the text decides the slots.
        if (!slots_already_clear(pattern) && std::memchr(text, pattern->start_char, whole) != nullptr)
            clear_slots(pattern);
        return 0;
    }
    case FRONT_START_FIXED:
        if (search_state & LENGTH_GIVEN) {
            if (length < plan.fixed_width && slots_already_clear(pattern)) return 0;
            // Within the length, the library's scan that need not look for the terminator.
            const char *end = text + length;
            for (const void *at = std::memchr(text, pattern->start_char, length); at != nullptr;) {
                const char *start = static_cast<const char *>(at);
                if (fixed_attempt(pattern, start)) return 1;
                at = std::memchr(start + 1, pattern->start_char, size_t(end - start - 1));
            }
            return 0;
        }
        for (const char *at = std::strchr(text, pattern->start_char); at != nullptr;
             at = std::strchr(at + 1, pattern->start_char))
            if (fixed_attempt(pattern, at)) return 1;
        return 0;
    case FRONT_CHOICE:
        return choice_search(pattern, text, text);
    case FRONT_OFFSET_FIXED: {
        size_t offset = size_t(plan.run_offset);
        if (strnlen_bounded(text, plan.run_offset) >= plan.run_offset) {
            bool met = false;
            for (const char *at = pair_find(plan.offset_pair, text + offset, &met); at != nullptr;
                 at = pair_find(plan.offset_pair, at + 1, &met))
                if (fixed_attempt_around(pattern, at - offset, offset, plan.offset_pair.length)) return 1;
        }
        if (!slots_cleared) clear_slots(pattern);  // an attempt at the text's start was made, or would be
        return 0;
    }
    default:
        return 0;
    }
}

// Whether front_search serves this search: the checks search_within makes first, and the record's fields
// that choose the fast path, as they are now.
inline bool front_serves(const regexp *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr || !plan_is_for(pattern) || plan.front == FRONT_NONE ||
        plain_walk_wanted || pattern->anchored || pattern->required_text != nullptr ||
        pattern->folding != plan.folding || regexp_code(pattern)[0] != PATTERN_MAGIC)
        return false;
    return (pattern->start_char != 0) == plan.front_with_start;
}

}  // namespace

int regsearch(regexp *pattern, const char *text) {
    if (front_serves(pattern, text))
        return plan.front == FRONT_PAIR ? pair_front(pattern, text) : front_search(pattern, text, SIZE_MAX);
    return search_within<REGEXP_ANYWHERE>(pattern, text, text);
}

int regsearchlength(regexp *pattern, const char *text, size_t length) {
    if (front_serves(pattern, text))
        return plan.front == FRONT_PAIR ? pair_front(pattern, text) : front_search(pattern, text, length);
    return search_within<REGEXP_ANYWHERE>(pattern, text, text, length);
}

int regsearchfrom(regexp *pattern, const char *text, const char *from, RegexpBounds bounds) {
    if (from == nullptr || text == nullptr || from < text) from = text;  // null arguments are reported below
    match_bounds = bounds;
    int found = bounds == REGEXP_WORD    ? search_within<REGEXP_WORD>(pattern, text, from)
                : bounds == REGEXP_WHOLE ? search_within<REGEXP_WHOLE>(pattern, text, from)
                                         : search_within<REGEXP_ANYWHERE>(pattern, text, from);
    match_bounds = REGEXP_ANYWHERE;
    return found;
}

int regsearchwithin(regexp *pattern, const char *text, RegexpBounds bounds) {
    return regsearchfrom(pattern, text, text, bounds);
}
