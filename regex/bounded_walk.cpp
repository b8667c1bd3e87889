// The bounded walk: backtracking over the node program with an explicit stack on the heap and a memo of
// failures, so that one search costs time and memory bounded by the program's size times the text's.
//
// The walk visits the same nodes in the same order as the recursive walk of regex/match.cpp and finds the
// same match with the same slots. Its stack holds three kinds of frame: a choice with alternatives left
// to try, a repeat with counts left to try, and a group node whose slot is to be written when a success
// travels back. A choice's last alternative and a repeat's last count need no frame, as in the recursive
// walk. Success writes the slots of the group frames from the top of the stack down, into slots still
// null: the order in which the recursive walk's returns write them.
//
// The memo. A walk from a node at a position succeeds or fails whatever came before it, since the program
// has no back-references; and any success ends the search. So once a walk from node N at position p has
// begun, a second one from N at p can only fail (the first failed), or would loop without consuming a
// byte (the recursive walk would never return there). The memo keeps one bit per (node, position) for
// the nodes where walks meet again: choices, repeats, and nodes that more than one node leads to (the
// end of a group's alternatives, the node after an option). Every other node has one way in, so it is
// walked from at most once per position too. A repeat of a one-byte operand entered at p also marks every
// position q of the run it takes: the counts a walk from q would try are among those from p, or were
// tried before by a walk from a later start (the compiler refuses repeats whose operand can be empty, so
// a walk that comes back to the repeat inside its run has consumed bytes that only the earlier, larger
// counts reached). Its scan stops at the first marked position, so each byte of the text is scanned once
// per repeat node in a whole search.
//
// Cost: at most bounded_step_bound() steps, four times the program's bytes times the text's length; the
// memo takes (memo nodes x positions) bits, the stack one frame of 16 bytes per memo node and position at
// most. Only programs that bounded_trusts() are walked here: in others a walk can meet damage and print a
// message, and the memo would drop repeats of it (regex/match.cpp keeps those in its recursive walk,
// under guards).
//
// Under a folding (regcompilefolded) every byte of the text is read lowercased, as in the recursive walk.
//
// Tested in tests/regex/match_test.cpp and tests/regex/differential_test.cpp (against the recursive walk
// on generated patterns, and against PCRE2), and for its bound by tests/fuzz/engine_fuzz.cpp.
#include "regex/bounded_walk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "regex/folding.h"
#include "regex/program.h"

namespace {

bool is_repeat(unsigned char kind) { return kind == NODE_REPEAT_STAR || kind == NODE_REPEAT_PLUS; }

bool is_group(unsigned char kind) {
    return (kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + GROUP_LIMIT) ||
           (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + GROUP_LIMIT);
}

bool known_kind(unsigned char kind) { return kind <= NODE_REPEAT_PLUS || is_group(kind); }

bool one_byte_kind(unsigned char kind) {
    return kind == NODE_ANY_CHAR || kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL;
}

bool in_list(const unsigned char *list, unsigned char byte) {
    return byte != 0 && std::strchr(reinterpret_cast<const char *>(list), byte) != nullptr;
}

// What the bounded walk derives from a program, once per record (known as SearchPlan is in match.cpp).
constexpr int NO_SLOT = -1;
struct WalkPlan {
    const regexp *record;
    unsigned long compile_count;
    bool trusted;
    size_t end;          // offset of the NODE_END
    int memo_count;      // memo nodes
    int repeat_count;    // repeat nodes reachable from the first node
};
WalkPlan walk_plan;
int16_t memo_slot_of[CODE_SIZE_LIMIT];      // by node offset: its memo slot, or NO_SLOT
int16_t look_ahead_of[CODE_SIZE_LIMIT];     // by repeat offset: the byte its follower needs first, or -1
uint16_t repeat_number_of[CODE_SIZE_LIMIT]; // by repeat offset: its row in operand_takes
uint64_t operand_takes[CODE_SIZE_LIMIT / 8][4];  // by repeat row: the bytes its operand takes

enum : unsigned char { PLACE_NODE = 1, PLACE_OPERAND = 2, PLACE_REACHED = 4 };
unsigned char place_of[CODE_SIZE_LIMIT];
uint8_t ways_in[CODE_SIZE_LIMIT];  // how many edges lead to a node, counted up to 2
uint16_t to_visit[CODE_SIZE_LIMIT];

size_t link_target(const unsigned char *code, size_t at) {
    unsigned link = node_link(code + at);
    return node_kind(code + at) == NODE_LOOP_BACK ? at - link : at + link;  // wraps past 0 when damaged
}

// Lays the nodes out from offset 1 to the first NODE_END; 0 when they are not whole.
size_t lay_out(const unsigned char *code) {
    bool operand_next = false;
    size_t at = 1;
    for (;;) {
        if (at + NODE_HEADER_BYTES > size_t(CODE_SIZE_LIMIT)) return 0;
        unsigned char kind = code[at];
        if (!known_kind(kind) || (operand_next && !one_byte_kind(kind))) return 0;
        place_of[at] = operand_next ? PLACE_OPERAND : PLACE_NODE;
        if (kind == NODE_END) return at;
        size_t size = NODE_HEADER_BYTES;
        if (kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL) {
            const void *zero = std::memchr(code + at + NODE_HEADER_BYTES, 0, CODE_SIZE_LIMIT - at - NODE_HEADER_BYTES);
            if (zero == nullptr) return 0;
            size = size_t(static_cast<const unsigned char *>(zero) - (code + at)) + 1;
        }
        operand_next = !operand_next && is_repeat(kind);
        at += size;
    }
}

bool lands_on_node(const unsigned char *code, size_t at, size_t end) {
    if (node_link(code + at) == 0) return false;
    size_t target = link_target(code, at);
    return target >= 1 && target <= end && (place_of[target] & PLACE_NODE);
}

// Every link of a node (not an operand, not the end) lands on a node.
bool links_land_on_nodes(const unsigned char *code, size_t end) {
    for (size_t at = 1; at < end; ++at)
        if ((place_of[at] & PLACE_NODE) && !lands_on_node(code, at, end)) return false;
    return true;
}

void add_way_in(size_t target, int *pending) {
    if (ways_in[target] < 2) ++ways_in[target];
    if (!(place_of[target] & PLACE_REACHED)) {
        place_of[target] |= PLACE_REACHED;
        to_visit[(*pending)++] = static_cast<uint16_t>(target);
    }
}

// From the first node along every edge a walk can take: counts the ways into each node.
void count_ways_in(unsigned char *code) {
    int pending = 0;
    add_way_in(1, &pending);
    while (pending > 0) {
        size_t at = to_visit[--pending];
        unsigned char kind = code[at];
        if (kind == NODE_END) continue;
        size_t follower = link_target(code, at);
        if (kind == NODE_ALTERNATIVE && node_kind(code + follower) == NODE_ALTERNATIVE) {
            for (size_t alternative = at;; alternative = link_target(code, alternative)) {
                add_way_in(alternative + NODE_HEADER_BYTES, &pending);
                if (node_kind(code + link_target(code, alternative)) != NODE_ALTERNATIVE) break;
            }
        } else if (kind == NODE_ALTERNATIVE) {
            add_way_in(at + NODE_HEADER_BYTES, &pending);
        } else {
            add_way_in(follower, &pending);
        }
    }
}

// The first byte a walk from `node` must meet, through nodes that take nothing and do not choose (group
// nodes, NODE_EMPTY, single alternatives), when it reaches a literal; -1 otherwise.
int first_literal_byte(unsigned char *code, size_t node, size_t end) {
    for (int hops = 0; hops < 16; ++hops) {
        unsigned char kind = code[node];
        if (kind == NODE_LITERAL) return code[node + NODE_HEADER_BYTES];
        size_t next = link_target(code, node);
        if (kind == NODE_ALTERNATIVE && node_kind(code + next) != NODE_ALTERNATIVE) {
            node += NODE_HEADER_BYTES;
        } else if (is_group(kind) || kind == NODE_EMPTY) {
            node = next;
        } else {
            return -1;
        }
        if (node > end) return -1;
    }
    return -1;
}

void note_repeat(unsigned char *code, size_t at) {
    int row = walk_plan.repeat_count++;
    repeat_number_of[at] = static_cast<uint16_t>(row);
    look_ahead_of[at] = static_cast<int16_t>(first_literal_byte(code, link_target(code, at), walk_plan.end));
    uint64_t *takes = operand_takes[row];
    std::memset(takes, 0, sizeof operand_takes[row]);
    unsigned char *operand = code + at + NODE_HEADER_BYTES;
    const unsigned char *list = node_operand(operand);
    for (int byte = 1; byte < 256; ++byte) {
        bool taken = false;
        switch (node_kind(operand)) {
        case NODE_ANY_CHAR: taken = true; break;
        case NODE_IN_SET: taken = in_list(list, byte); break;
        case NODE_NOT_IN_SET: taken = !in_list(list, byte); break;
        default: taken = byte == list[0]; break;
        }
        if (taken) takes[byte >> 6] |= uint64_t(1) << (byte & 63);
    }
}

void make_walk_plan(regexp *pattern) {
    unsigned char *code = regexp_code(pattern);
    std::memset(memo_slot_of, 0xff, sizeof memo_slot_of);
    walk_plan.record = pattern;
    walk_plan.compile_count = regcompilecount();
    walk_plan.memo_count = 0;
    walk_plan.repeat_count = 0;
    size_t end = lay_out(code);
    walk_plan.end = end;
    walk_plan.trusted = end != 0 && links_land_on_nodes(code, end);
    if (walk_plan.trusted) {
        count_ways_in(code);
        for (size_t at = 1; at <= end; ++at) {
            if (!(place_of[at] & PLACE_REACHED)) continue;
            unsigned char kind = code[at];
            bool choice = kind == NODE_ALTERNATIVE && node_kind(code + link_target(code, at)) == NODE_ALTERNATIVE;
            if (choice || is_repeat(kind) || ways_in[at] > 1) memo_slot_of[at] = static_cast<int16_t>(walk_plan.memo_count++);
            if (is_repeat(kind)) note_repeat(code, at);
        }
    }
    std::memset(place_of, 0, sizeof place_of);
    std::memset(ways_in, 0, sizeof ways_in);
}

const WalkPlan &walk_plan_for(regexp *pattern) {
    if (walk_plan.record != pattern || walk_plan.compile_count != regcompilecount()) make_walk_plan(pattern);
    return walk_plan;
}

// The memo: bit (position * memo_count + slot). Kept between searches and cleared for each.
uint64_t *memo_bits;
size_t memo_words;

// The walk's stack. Positions are offsets into the text, nodes offsets into the code.
enum : uint8_t { FRAME_CHOICE, FRAME_REPEAT, FRAME_GROUP };
struct Frame {
    uint8_t kind;
    uint8_t slot;        // group: the slot number, + GROUP_LIMIT for an end slot
    int16_t look_ahead;  // repeat: the byte the follower needs first, or -1
    uint32_t node;       // choice: the next alternative node; repeat: the follower
    uint32_t position;   // choice: where the alternatives start; repeat: the lowest count's position; group: where it was passed
    uint32_t next;       // repeat: the position of the next count to try
};
Frame *frames;
size_t frame_capacity;
size_t frames_used;

bool grow_frames(BoundedSearch *search) {
    size_t capacity = frame_capacity == 0 ? 1024 : frame_capacity * 2;
    void *grown = std::realloc(frames, capacity * sizeof(Frame));
    if (grown == nullptr) {
        walk_report("out of memory");
        search->stopped = true;
        return false;
    }
    frames = static_cast<Frame *>(grown);
    frame_capacity = capacity;
    return true;
}

Frame *push_frame(BoundedSearch *search) {
    if (frames_used == frame_capacity && !grow_frames(search)) return nullptr;
    return &frames[frames_used++];
}

// Tests and sets the memo bit of (slot, position): whether a walk from there has begun before.
bool seen_before(size_t slot, size_t position) {
    size_t bit = position * size_t(walk_plan.memo_count) + slot;
    uint64_t mask = uint64_t(1) << (bit & 63);
    bool seen = (memo_bits[bit >> 6] & mask) != 0;
    memo_bits[bit >> 6] |= mask;
    return seen;
}

bool memo_has(size_t slot, size_t position) {
    size_t bit = position * size_t(walk_plan.memo_count) + slot;
    return (memo_bits[bit >> 6] >> (bit & 63)) & 1;
}

bool takes(const uint64_t *set, unsigned char byte) { return (set[byte >> 6] >> (byte & 63)) & 1; }

// Whether an alternative fails on its first node at once and in silence: a literal the byte cannot start.
bool hopeless(const unsigned char *operand, unsigned char byte) {
    return node_kind(operand) == NODE_LITERAL && operand[NODE_HEADER_BYTES] != byte;
}

}  // namespace

bool bounded_trusts(regexp *pattern) { return walk_plan_for(pattern).trusted; }

long bounded_step_bound(regexp *pattern, size_t length) {
    const WalkPlan &plan = walk_plan_for(pattern);
    return 4 * long(plan.end + NODE_HEADER_BYTES) * long(length + 2);
}

bool bounded_start(BoundedSearch *search) {
    search->steps = 0;
    search->stopped = false;
    frames_used = 0;
    const WalkPlan &plan = walk_plan_for(search->pattern);
    // Frames hold positions in 32 bits; a memo for 4 GiB of text would not fit anyway.
    if (search->length >= UINT32_MAX - 1 || !plan.trusted) {
        walk_report("out of memory");
        search->stopped = true;
        return false;
    }
    size_t words = ((search->length + 1) * size_t(plan.memo_count) + 63) / 64 + 1;
    if (words > memo_words) {
        // Fresh zeroed pages: the system hands them out as the walk touches them.
        std::free(memo_bits);
        memo_bits = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
        memo_words = memo_bits != nullptr ? words : 0;
        if (memo_bits == nullptr) {
            walk_report("out of memory");
            search->stopped = true;
            return false;
        }
    } else {
        std::memset(memo_bits, 0, words * sizeof(uint64_t));
    }
    return true;
}

int bounded_attempt(BoundedSearch *search, size_t start, size_t *end) {
    unsigned char *code = regexp_code(search->pattern);
    const unsigned char *text = reinterpret_cast<const unsigned char *>(search->text);
    const bool shortcuts = !search->plain;
    const RegexpFolding *folding = search->folding;
    // The text's byte at an offset, as the search compares it.
    auto byte = [text, folding](size_t offset) -> unsigned char {
        return folding != nullptr ? folded_at(folding, text, text + offset) : text[offset];
    };
    frames_used = 0;
    size_t at = start;
    unsigned char *node = code + 1;
    Frame *frame = nullptr;

walk:
    // A trusted program has a follower for every node but the end, and only kinds the walk knows.
    for (;;) {
        ++search->steps;
        unsigned char kind = node_kind(node);
        if (!is_repeat(kind)) {
            int slot = memo_slot_of[node - code];
            if (slot != NO_SLOT && seen_before(size_t(slot), at)) goto fail;
        }
        unsigned char *next = node_follower(node);
        switch (kind) {
        case NODE_END:
            if (!regendwithin(search->bounds, byte(at))) goto fail;
            goto matched;
        case NODE_LINE_START:
            if (at != 0) goto fail;
            break;
        case NODE_LINE_END:
            if (byte(at) != 0) goto fail;
            break;
        case NODE_ANY_CHAR:
            if (byte(at) == 0) goto fail;
            ++at;
            break;
        case NODE_IN_SET:
            if (!in_list(node_operand(node), byte(at))) goto fail;
            ++at;
            break;
        case NODE_NOT_IN_SET:
            if (byte(at) == 0 || in_list(node_operand(node), byte(at))) goto fail;
            ++at;
            break;
        case NODE_ALTERNATIVE:
            if (node_kind(next) != NODE_ALTERNATIVE) {
                node = node_operand(node);
                continue;
            }
            if (!(frame = push_frame(search))) return 0;
            *frame = Frame{FRAME_CHOICE, 0, -1, uint32_t(node - code), uint32_t(at), 0};
            goto next_alternative;
        case NODE_LOOP_BACK:
        case NODE_EMPTY:
            break;
        case NODE_LITERAL: {
            const unsigned char *run = node_operand(node);
            if (folding != nullptr) {
                size_t folded = folded_run_length(folding, search->text, search->text + at, run);
                if (folded == 0) goto fail;
                at += folded;
                break;
            }
            if (run[0] != byte(at)) goto fail;
            size_t length = 1;
            while (run[length] != 0 && run[length] == byte(at + length)) ++length;
            if (run[length] != 0) goto fail;
            at += length;
            break;
        }
        case NODE_REPEAT_STAR:
        case NODE_REPEAT_PLUS: {
            size_t minimum = kind == NODE_REPEAT_PLUS ? 1 : 0;
            size_t offset = size_t(node - code);
            size_t highest;
            int look_ahead;
            size_t slot = size_t(memo_slot_of[offset]);
            if (memo_has(slot, at)) goto fail;
            // Scan the run up to its end or the first position a walk from here has begun at: the
            // counts from there on were tried and failed.
            const uint64_t *set = operand_takes[repeat_number_of[offset]];
            size_t scan = at;
            bool met_marked = false;
            while (byte(scan) != 0 && takes(set, byte(scan))) {
                ++scan;
                if (memo_has(slot, scan)) {
                    met_marked = true;
                    break;
                }
            }
            for (size_t mark = at; mark < scan + (met_marked ? 0 : 1); ++mark) seen_before(slot, mark);
            search->steps += long(2 * (scan - at) + 1);
            highest = met_marked ? scan - 1 + minimum : scan;
            look_ahead = shortcuts ? look_ahead_of[offset] : -1;
            if (look_ahead >= 0 && !takes(set, static_cast<unsigned char>(look_ahead))) {
                // No byte of the run is the look-ahead byte: only the run's end can be followed by it.
                // Past a marked position the end was tried already, unless it is that position and
                // the repeat needs a byte (a walk from there tried no count).
                bool run_end = !met_marked || (minimum == 1 && !(byte(scan) != 0 && takes(set, byte(scan))));
                if (!run_end || byte(scan) != look_ahead || scan < at + minimum) goto fail;
                at = scan;
                node = next;
                continue;
            }
            if (highest < at + minimum) goto fail;
            if (!(frame = push_frame(search))) return 0;
            *frame = Frame{FRAME_REPEAT, 0, int16_t(look_ahead), uint32_t(next - code), uint32_t(at + minimum),
                           uint32_t(highest)};
            goto next_count;
        }
        default:  // a group node
            if (!(frame = push_frame(search))) return 0;
            {
                uint8_t slot = kind > NODE_GROUP_CLOSE ? uint8_t(kind - NODE_GROUP_CLOSE + GROUP_LIMIT)
                                                       : uint8_t(kind - NODE_GROUP_OPEN);
                *frame = Frame{FRAME_GROUP, slot, -1, 0, uint32_t(at), 0};
            }
            node = next;
            continue;
        }
        node = next;
    }

fail:
    for (;;) {
        if (search->stopped) return 0;
        if (frames_used == 0) return 0;
        frame = &frames[frames_used - 1];
        if (frame->kind == FRAME_GROUP) {
            --frames_used;
        } else if (frame->kind == FRAME_CHOICE) {
            goto next_alternative;
        } else {
            goto next_count;
        }
    }

next_alternative:
    // frame: the choice; frame->node: the next alternative to try. An alternative that fails on its first
    // byte is passed over; the frame goes as soon as no alternative after the one walked is worth trying.
    for (;;) {
        ++search->steps;
        unsigned char *alternative = code + frame->node;
        at = frame->position;
        unsigned char *operand = node_operand(alternative);
        unsigned char *following = node_follower(alternative);
        bool last = following == nullptr || node_kind(following) != NODE_ALTERNATIVE;
        if (hopeless(operand, byte(at))) {
            if (last) {
                --frames_used;
                goto fail;
            }
            frame->node = uint32_t(following - code);
            continue;
        }
        for (;;) {
            if (last) {
                --frames_used;
                break;
            }
            unsigned char *candidate = following;
            following = node_follower(candidate);
            last = following == nullptr || node_kind(following) != NODE_ALTERNATIVE;
            ++search->steps;
            if (!hopeless(node_operand(candidate), byte(at))) {
                frame->node = uint32_t(candidate - code);
                break;
            }
        }
        node = operand;
        goto walk;
    }

next_count: {
    // frame: the repeat; frame->next: the largest count left, frame->position the lowest. With a look-ahead
    // byte only the counts that leave it next are tried; the frame goes with the last count worth trying.
    size_t lowest = frame->position;
    size_t position = frame->next;
    int look_ahead = frame->look_ahead;
    node = code + frame->node;
    if (look_ahead >= 0) {
        while (position > lowest && byte(position) != look_ahead) --position;
        search->steps += long(frame->next - position);
        if (byte(position) != look_ahead) {
            --frames_used;
            goto fail;
        }
    }
    ++search->steps;
    size_t below = position;
    if (look_ahead >= 0) {
        while (below > lowest && byte(below - 1) != look_ahead) --below;
        search->steps += long(position - below);
        below = below > lowest ? below - 1 : position;  // position: none left
    } else {
        below = position > lowest ? position - 1 : position;
    }
    if (below == position) {
        --frames_used;
    } else {
        frame->next = uint32_t(below);
    }
    at = position;
    goto walk;
}

matched:
    for (size_t k = frames_used; k-- > 0;) {
        const Frame &pending = frames[k];
        if (pending.kind != FRAME_GROUP) continue;
        regexp *pattern = search->pattern;
        const char **slot = pending.slot >= GROUP_LIMIT ? &pattern->group_end[pending.slot - GROUP_LIMIT]
                                                        : &pattern->group_start[pending.slot];
        if (*slot == nullptr) *slot = search->text + pending.position;
    }
    frames_used = 0;
    *end = at;
    return 1;
}
