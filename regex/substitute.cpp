// Replacement expansion: one pass over the template, copying plain bytes and, for `&` and `\0`..`\9`, the
// span of the searched text that the last successful search left in the record's slots.
//
// The destination has a stated capacity and is never written past it: bytes that do not fit are counted but
// not stored, and the result is the length the whole expansion needs (as snprintf does), so a caller whose
// buffer was too small can tell and retry. Cost: linear in the template plus the spans copied.
//
// A span that holds a zero byte means the searched text was cut short after the search; the expansion then
// stops there with "damaged match string", zero bytes written in place of the span from that byte on.
// Tested in tests/regex/substitute_test.cpp.
#include <cstring>

#include "regex/program.h"

namespace {

// The output end of the expansion: stores what fits (always leaving room for the terminator) and counts
// everything.
struct Output {
    char *destination;
    size_t capacity;
    size_t length;
};

void put_bytes(Output *out, const char *bytes, size_t count) {
    if (out->capacity > 0 && out->length < out->capacity - 1) {
        size_t room = out->capacity - 1 - out->length;
        size_t stored = count < room ? count : room;
        if (bytes != nullptr) {
            std::memcpy(out->destination + out->length, bytes, stored);
        } else {
            std::memset(out->destination + out->length, 0, stored);
        }
    }
    out->length += count;
}

void put_byte(Output *out, char byte) { put_bytes(out, &byte, 1); }

// Ends the destination at `length` bytes, or at its last byte when they do not fit.
void terminate_at(Output *out, size_t length) {
    if (out->capacity == 0) return;
    out->destination[length < out->capacity ? length : out->capacity - 1] = '\0';
}

// Slot `slot` as it stands; false after reporting a span that the searched text no longer holds whole.
bool put_span(Output *out, const regexp *pattern, int slot) {
    const char *start = pattern->group_start[slot];
    const char *end = pattern->group_end[slot];
    if (start == nullptr || end == nullptr) return true;
    if (end < start) {  // slots that no search can leave behind
        regreport("damaged match string");
        terminate_at(out, out->length);
        return false;
    }
    size_t span = static_cast<size_t>(end - start);
    const char *zero = static_cast<const char *>(std::memchr(start, '\0', span));
    if (zero == nullptr) {
        put_bytes(out, start, span);
        return true;
    }
    size_t kept = static_cast<size_t>(zero - start);
    put_bytes(out, start, kept);
    size_t cut_at = out->length;
    put_bytes(out, nullptr, span - kept);
    regreport("damaged match string");
    terminate_at(out, cut_at);
    return false;
}

}  // namespace

long regsub(const regexp *pattern, const char *template_text, char *destination, size_t capacity) {
    if (pattern == nullptr || template_text == nullptr || destination == nullptr) {
        regreport("NULL parm to regsub");
        return -1;
    }
    if (regexp_code(pattern)[0] != PATTERN_MAGIC) {
        regreport("damaged regexp fed to regsub");
        return -1;
    }
    Output out{destination, capacity, 0};
    for (const char *cursor = template_text; *cursor != '\0';) {
        char byte = *cursor++;
        int slot = -1;
        if (byte == '&') {
            slot = 0;
        } else if (byte == '\\' && *cursor >= '0' && *cursor <= '9') {
            slot = *cursor++ - '0';
        } else if (byte == '\\' && (*cursor == '\\' || *cursor == '&')) {
            byte = *cursor++;
        }
        if (slot < 0) {
            put_byte(&out, byte);
        } else if (!put_span(&out, pattern, slot)) {
            return -1;
        }
    }
    terminate_at(&out, out.length);
    return static_cast<long>(out.length);
}
