// Fuzz harness of the pattern engine: compile, search, and expand a replacement at every capacity.
//
// An input is a pattern, a zero byte, a text, a zero byte and a replacement template (missing parts are
// empty). Every pattern the compiler accepts is searched in the text twice, in the bounded walk from the
// first attempt and in the automatic walk (the recursive one, handing over to the bounded one past its
// step count): both must give the same result and slots, and neither may do more work than
// regsearchstepbound() allows for the program and the text; with and without the speed-ups, and given the
// text's length, it must leave the same result and slots. After a match the template is
// expanded into a buffer of every size from 0 to one past what the whole expansion needs, and each cut
// expansion must be the whole one's prefix, terminated, and report the same needed length. The engine's
// messages go to standard output, which is sent to /dev/null: only the sanitizers and the checks here
// speak.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "regex/program.h"
#include "regex/regexp.h"

namespace {

// Splits off the bytes up to the next zero byte (or the end), and moves past it.
std::string take_part(const unsigned char *&data, size_t &size) {
    const void *zero = std::memchr(data, 0, size);
    size_t length = zero != nullptr ? static_cast<const unsigned char *>(zero) - data : size;
    std::string part(reinterpret_cast<const char *>(data), length);
    size_t used = zero != nullptr ? length + 1 : length;
    data += used;
    size -= used;
    return part;
}

void check(bool holds, const char *what) {
    if (holds) return;
    std::fprintf(stderr, "engine fuzz check failed: %s\n", what);
    std::abort();
}

void expand_at_every_capacity(const regexp *record, const std::string &template_text) {
    char probe[1];
    long needed = regsub(record, template_text.c_str(), probe, sizeof probe);
    if (needed < 0) return;  // a message was printed
    std::vector<char> whole(static_cast<size_t>(needed) + 1);
    check(regsub(record, template_text.c_str(), whole.data(), whole.size()) == needed, "needed length changes");
    check(whole[static_cast<size_t>(needed)] == '\0', "whole expansion not terminated");
    for (size_t capacity = 0; capacity <= static_cast<size_t>(needed) + 1; ++capacity) {
        // Exactly `capacity` bytes, so that AddressSanitizer sees any write past them; one byte that must
        // stay as it is for capacity 0.
        std::vector<char> cut(capacity > 0 ? capacity : 1, '#');
        long length = regsub(record, template_text.c_str(), cut.data(), capacity);
        check(length == needed, "cut expansion reports another length");
        if (capacity == 0) {
            check(cut[0] == '#', "a write into no room");
            continue;
        }
        size_t kept = std::min(capacity - 1, static_cast<size_t>(needed));
        check(std::memcmp(cut.data(), whole.data(), kept) == 0, "cut expansion is not a prefix");
        check(cut[kept] == '\0', "cut expansion not terminated");
    }
}

// What a search leaves: its result and every slot, relative to the text (a slot it did not touch keeps the
// marker put there before).
std::vector<long> search_outcome(regexp *record, const std::string &text, int (*search)(regexp *, const std::string &)) {
    static const char marker[] = "marker";
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) record->group_start[slot] = record->group_end[slot] = marker;
    std::vector<long> outcome{search(record, text)};
    for (const char *const *slots : {record->group_start, record->group_end}) {
        for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
            const char *at = slots[slot];
            outcome.push_back(at == marker ? -2 : at == nullptr ? -1 : long(at - text.c_str()));
        }
    }
    return outcome;
}

int whole_search(regexp *record, const std::string &text) { return regsearch(record, text.c_str()); }
int length_search(regexp *record, const std::string &text) {
    return regsearchlength(record, text.c_str(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    std::string pattern = take_part(data, size);
    std::string text = take_part(data, size);
    std::string template_text = take_part(data, size);
    regexp *record = regcompile(pattern.c_str());
    if (record == nullptr) return 0;
    // The bounded walk from the first attempt must find what the automatic walk finds.
    regsetwalk(WALK_BOUNDED);
    int bounded = regsearch(record, text.c_str());
    check(reglastsearchsteps() <= regsearchstepbound(record, text.size()), "the bounded walk went over its bound");
    std::vector<const char *> bounded_slots(record->group_start, record->group_start + GROUP_LIMIT);
    bounded_slots.insert(bounded_slots.end(), record->group_end, record->group_end + GROUP_LIMIT);
    regsetwalk(WALK_AUTOMATIC);
    int found = regsearch(record, text.c_str());
    check(reglastsearchsteps() <= regsearchstepbound(record, text.size()), "a search went over its step bound");
    check(found == bounded, "the walks disagree on whether it matches");
    if (found == 1) {
        check(std::equal(bounded_slots.begin(), bounded_slots.begin() + GROUP_LIMIT, record->group_start) &&
                  std::equal(bounded_slots.begin() + GROUP_LIMIT, bounded_slots.end(), record->group_end),
              "the walks disagree on the slots");
    }
    if (found == 1) {
        const char *begin = text.c_str();
        const char *end = begin + text.size();
        for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
            const char *start = record->group_start[slot];
            const char *stop = record->group_end[slot];
            check((start == nullptr) == (stop == nullptr) || slot == 0, "a group with one end");
            if (start == nullptr || stop == nullptr) continue;
            check(begin <= start && start <= stop && stop <= end, "a slot outside the text");
        }
        check(record->group_start[0] != nullptr, "a match without its span");
        expand_at_every_capacity(record, template_text);
    }
    // The speed-ups, and the search given the length, leave what the plain walk leaves (the text has no
    // zero byte, so its size is its length).
    std::vector<long> fast = search_outcome(record, text, whole_search);
    check(search_outcome(record, text, length_search) == fast, "the search given the length differs");
    regsetplainwalk(true);
    std::vector<long> plain = search_outcome(record, text, whole_search);
    regsetplainwalk(false);
    check(plain == fast, "the speed-ups differ from the plain walk");
    std::free(record);
    return 0;
}
