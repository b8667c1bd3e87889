// The walk in threads. The registry's reads are what a walk spends its time on; the search of the texts
// read, and everything it prints, stays on the calling thread (the pattern engine searches one text at a
// time), so the bytes and their order are those of the walk on one thread by construction.
//
// Recording. Worker threads walk with the steps of search/walk_steps.h and a sink that records what the walk
// meets into a segment, as events: a subkey's name (with its time), the walk entering and leaving a subkey
// that opened, the start of a key's values (with the key's time where --json or --since needs it), each
// value of a selected type (name, type, data, and under --json the file that holds it), each line for
// standard error about an entry passed over, and each report that the registry's reads make (damage found
// in a hive), which the replay hands back to the registry to print (registry_report_deliver) where the walk
// on one thread prints it; the registry says each once, so the first in walk order is the one printed. Nothing is searched there, with one exception that changes no
// outcome: a string value whose data and name hold none of the texts of which every match holds one is not
// recorded (cannot_match), and a key left with nothing recorded inside it takes its own events back, unless
// --keys searches key names. Events go into blocks of a pool, reused once replayed.
//
// Splitting. A key near the top (within SPLIT_ALWAYS_DEPTH levels of the walk's key), a deeper key with many
// subkeys (SPLIT_MIN_SUBKEYS), and any key while a worker has nothing to do, within SPLIT_DEPTH_LIMIT levels,
// is not walked by the thread that meets it: its subkeys are cut into ranges of indexes, each a task with a
// segment of its own, and the meeting thread records one "part" event per range where their events belong,
// then goes on with the key's values. So one huge key (the classes under HKEY_LOCAL_MACHINE), or a large
// subtree below keys of few subkeys, is shared out as it is met. On POSIX each task gets a handle of its
// own to the key, opened from the meeting thread's (a path could name another key: a damaged hive may list
// two subkeys of one name); on Windows, whose registry lists each name once, and where an open below a
// handle may see another view of the key (the 32-bit one), the task opens the key by its path from the
// walk's key.
//
// Replay. The calling thread replays the segments in walk order: a segment's events in turn, and at a part
// event the whole of that part's segment, waiting for it where it is not done; in search mode, rather than
// wait, it runs the first pending task itself, and one worker fewer is started (`threads` counts it). Each
// event does what the walk on one thread does at that step, with the same calls: SearchKeyName,
// SearchValue, the lines on standard error. --max-count, a closed pipe or any failed output ends the replay where the serial walk
// ends, and the workers are told to stop.
//
// Replace mode. The workers read ahead as in a search; the replay asks, records the undo entry and writes,
// in walk order, on this thread, through the worker's own handle to the key (the path could name another
// key), which the worker hands over with the segment instead of closing it (leave_key), and which is closed
// once that segment is replayed. What a worker read may be out of date by then: a change writes one value,
// but the same value can be met again (a hive mounted at two places, a key a damaged hive lists twice, a
// Windows link such as CurrentControlSet, which shows ControlSet001 a second time). So
// the replay reads each recorded value again by its index through that handle, as the walk on one thread
// reads it at that point, and searches what it reads; the key's time and a value's file are asked for there
// too. A value that a worker did not record held none of the needed texts when it was read, and only a
// change makes it hold one, which only a value recorded can get. The registry lets the workers read while
// this thread writes and the commit thread commits (registry_shared_reads_begin, platform/registry.h); the
// prompt blocks this thread alone, and the workers stop at BUFFERED_LIMIT_BYTES (a handle held counts
// HANDLE_WEIGHT_BYTES) until it goes on. On Windows a write through one handle is seen through every other
// at once, and a task's key is opened as the walk on one thread opens each key: for writing where it may be,
// else for reading, so that each handle the replay writes through has the access it has there.
//
// Order and memory. Workers take the pending task first in walk order. Recorded bytes that wait for the
// replay count against BUFFERED_LIMIT_BYTES: past it, a worker starts no new task but the one the replay
// waits for, so memory stays bounded by that, plus the tasks under way, and the replay never waits on a task
// that nobody may start. Segments are given back as soon as they are replayed.
//
// Threads: the registry must allow reads from several threads at once (registry_read_threads), in replace
// mode while this thread writes. The walk's key is the one handle the threads share, and its lists are made
// before they start; every other handle is used by one thread at a time: a task's is opened by the thread
// that made the task, and used and closed by the one that runs it; in replace mode a key's handle that the
// replay needs is used by its worker, then by the replay, which closes it.
#include "search/walk_parallel.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "search/key_time.h"
#include "search/run_output.h"
#include "search/walk_steps.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

constexpr int SPLIT_ALWAYS_DEPTH = 3;
constexpr DWORD SPLIT_MIN_SUBKEYS = 64;
constexpr int SPLIT_DEPTH_LIMIT = 16;
constexpr DWORD RANGE_MIN_SUBKEYS = 32;
constexpr size_t BUFFERED_LIMIT_BYTES = size_t{32} << 20;
constexpr unsigned THREADS_LIMIT = 1024;
constexpr int NEEDED_TEXTS_LIMIT = 16;
// What a handle that waits for the replay counts against BUFFERED_LIMIT_BYTES: its record and its lists.
constexpr size_t HANDLE_WEIGHT_BYTES = 512;

enum EventKind : char {
    EVENT_KEY_NAME = 'S',     // u32 length, name, u64 time
    EVENT_ENTER = 'K',        // the subkey named last opened and is walked
    EVENT_LEAVE = 'E',
    EVENT_VALUES = 'B',       // u8 time known, u64 time, the key's handle (replace mode: the key to write)
    EVENT_VALUE = 'V',        // u32 index, u32 name length, name, 0; u32 type; u32 size, data, 0; origin pointer
    EVENT_ERROR = 'R',        // u32 length, text
    EVENT_REPORT = 'H',       // u32 length, a report of the registry's (registry_set_report_sink)
    EVENT_PART = 'C',         // u32 index into Segment::parts
};

// Events are written into blocks of EVENT_BLOCK_BYTES, reused from the walk's pool once replayed (pages that
// are already mapped, in place of a string that grows by copies into fresh memory); an event never spans two
// blocks, and one larger than a block gets a block of its own size.
constexpr size_t EVENT_BLOCK_BYTES = size_t{64} << 10;

struct EventBlock {
    char *bytes;
    size_t capacity, used;
};

struct Segment {
    std::vector<EventBlock> blocks;
    std::vector<std::unique_ptr<Segment>> parts;
    std::vector<HKEY> handles;  // replace mode: of the keys whose values it holds, closed once it is replayed
    bool done = false;  // under Walk::lock
    Segment() = default;
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    ~Segment() {  // what a walk that stopped early did not replay
        for (const EventBlock &block : blocks) delete[] block.bytes;
    }
    size_t bytes() const {
        size_t total = handles.size() * HANDLE_WEIGHT_BYTES;
        for (const EventBlock &block : blocks) total += block.capacity;
        return total;
    }
};

// A range of a key's subkeys to walk: [first, end) of the key at `path` (end UINT32_MAX: to the last); or,
// for the first task, the whole of the walk's key. `key` is the task's own handle to it, which the task
// closes; null for the walk's key.
struct Task {
    Segment *segment;
    HKEY key;
    std::string path;
    DWORD first, end;
    int depth;  // levels of the key below the walk's key
    bool whole_key;
};

// Walk order: the indexes of the part events that lead from the top segment to a task's.
typedef std::vector<uint32_t> WalkPlace;

struct Walk {
    HKEY top_key;
    std::string top_path;
    const SearchSettings *settings;
    uint64_t selected_types;
    unsigned threads;
    int replacing;  // replace mode: handles go to the replay, which writes through them
    int want_key_time;
    int want_origin;
    // Texts of which every match holds one (needed_texts): a value that holds none is not recorded
    // (cannot_match). Empty: every value is.
    std::vector<std::string> needed;

    std::mutex lock;
    std::condition_variable work_ready;     // workers wait for a task, or for room
    std::condition_variable segment_done;   // the replay waits for its segment
    std::map<WalkPlace, Task> pending;
    const Segment *awaited = nullptr;       // the segment the replay waits for
    size_t buffered_bytes = 0;
    int workers_busy = 0;
    bool finished = false;                  // no task will come any more, or the walk is over
    std::atomic<bool> stopping{false};
    std::atomic<int> idle_workers{0};  // waiting for a task while none is pending
    std::vector<char *> free_blocks;   // under `lock`
    ~Walk() {
        for (char *block : free_blocks) delete[] block;
    }
};

char *take_block(Walk &walk, size_t capacity) {
    if (capacity == EVENT_BLOCK_BYTES) {
        std::lock_guard<std::mutex> hold(walk.lock);
        if (!walk.free_blocks.empty()) {
            char *block = walk.free_blocks.back();
            walk.free_blocks.pop_back();
            return block;
        }
    }
    return new char[capacity];
}

// Gives the segment's blocks back to the pool (blocks of their own size are freed).
void give_back_blocks(Walk &walk, Segment *segment) {
    for (const EventBlock &block : segment->blocks) {
        if (block.capacity == EVENT_BLOCK_BYTES)
            walk.free_blocks.push_back(block.bytes);  // the caller holds the lock
        else
            delete[] block.bytes;
    }
    segment->blocks.clear();
}

// Writes one event's fields in order, into room that the segment's last block has for all of them.
struct EventWriter {
    char *at;
    void byte(char value) { *at++ = value; }
    void u32(uint32_t value) {
        memcpy(at, &value, 4);
        at += 4;
    }
    void u64(uint64_t value) {
        memcpy(at, &value, 8);
        at += 8;
    }
    void bytes(const void *from, size_t count) {
        if (count > 0) memcpy(at, from, count);
        at += count;
    }
};

EventWriter event_room(Walk &walk, Segment *segment, size_t bytes) {
    if (segment->blocks.empty() || segment->blocks.back().used + bytes > segment->blocks.back().capacity) {
        const size_t capacity = bytes > EVENT_BLOCK_BYTES ? bytes : EVENT_BLOCK_BYTES;
        segment->blocks.push_back(EventBlock{take_block(walk, capacity), capacity, 0});
    }
    EventBlock &block = segment->blocks.back();
    EventWriter writer{block.bytes + block.used};
    block.used += bytes;
    return writer;
}

uint32_t get_u32(const char *&at) {
    uint32_t number;
    memcpy(&number, at, 4);
    at += 4;
    return number;
}
uint64_t get_u64(const char *&at) {
    uint64_t number;
    memcpy(&number, at, 8);
    at += 8;
    return number;
}

void add_task(Walk &walk, const WalkPlace &place, Task task) {
    {
        std::lock_guard<std::mutex> hold(walk.lock);
        walk.pending.emplace(place, std::move(task));
    }
    walk.work_ready.notify_one();
}

// True when `text` holds `needed` (`length` bytes, ASCII), with ASCII letters folded when `fold` is set.
bool holds_text(const char *text, const char *needed, size_t length, bool fold) {
    if (!fold) return strstr(text, needed) != nullptr;
    const unsigned char first = static_cast<unsigned char>(needed[0]);
    for (const char *at = text; *at; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
        if (byte != first) continue;
        size_t matched = 1;
        for (; matched < length; matched++) {
            unsigned char next = static_cast<unsigned char>(at[matched]);
            if (next == 0) return false;
            if (next >= 'A' && next <= 'Z') next = static_cast<unsigned char>(next - 'A' + 'a');
            if (next != static_cast<unsigned char>(needed[matched])) break;
        }
        if (matched == length) return true;
    }
    return false;
}

// True when `text` holds one of the walk's needed texts.
bool holds_needed(const Walk &walk, const char *text, bool fold) {
    for (const std::string &needed : walk.needed)
        if (holds_text(text, needed.c_str(), needed.size(), fold)) return true;
    return false;
}

// True when SearchValue would find nothing in a value: a string value (whose one text is its data up to
// their first zero byte) in which neither the data nor the name holds any of the texts of which every
// match of the pattern holds one (regneededtexts). Such values need not be recorded, which spares the
// replay most of its work. Only for texts of ASCII bytes, which our folding (CharLowerA, under -i) changes
// as it changes ASCII letters alone: it never makes an ASCII byte of another byte. The folding of a Windows
// code page may (the Turkish capital I with a dot becomes "i"), so there -i records every value.
bool cannot_match(const Walk &walk, const char *name, const BYTE *data, DWORD type) {
    if (walk.needed.empty() || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    const SearchSettings *settings = walk.settings;
    const bool fold = settings->ignore_case != 0;
#ifdef _WIN32
    if (fold) return false;
#endif
    if (settings->search_data && holds_needed(walk, reinterpret_cast<const char *>(data), fold)) return false;
    return !settings->search_names || !holds_needed(walk, name, fold);
}

// The texts of which every match of the search's one pattern holds one, when each is of ASCII bytes.
std::vector<std::string> needed_texts(const SearchSettings *settings) {
    std::vector<std::string> needed;
    if (settings->pattern_set || !settings->pattern) return needed;
    const char *texts[NEEDED_TEXTS_LIMIT];
    const int count = regneededtexts(settings->pattern, texts, NEEDED_TEXTS_LIMIT);
    for (int i = 0; i < count; i++) {
        for (const char *at = texts[i]; *at; ++at)
            if (static_cast<unsigned char>(*at) >= 0x80) return {};
        if (!*texts[i]) return {};  // an empty run: every text holds it
        needed.push_back(texts[i]);
    }
    return needed;
}

// The sink of a worker: records into the segment of its task.
struct RecordingSink {
    Walk *walk;
    Segment *segment;
    WalkPlace place;  // of `segment`
    int depth;        // levels of the key being walked below the walk's key
    // The keys entered in this segment and not left yet: where the name event of each begins, and whether
    // anything the replay needs (a value, a line for standard error, a part) was recorded inside it. A key
    // left with nothing of that takes its events back (unless --keys searches the names): most keys hold no
    // value that may match, and the replay need not step through them.
    struct OpenKey {
        size_t block, used;
        bool kept;
    };
    std::vector<OpenKey> open_keys;
    size_t name_block = 0, name_used = 0;

    void keep_open_key() {
        if (!open_keys.empty()) open_keys.back().kept = true;
    }

    int over() const { return walk->stopping.load(std::memory_order_relaxed); }
    void step() {}
    int key_name(const char *, const char *name, const FILETIME *written) {
        const size_t length = strlen(name);
        const size_t bytes = 1 + 4 + length + 8;
        EventWriter out = event_room(*walk, segment, bytes);
        name_block = segment->blocks.size() - 1;
        name_used = segment->blocks.back().used - bytes;
        out.byte(EVENT_KEY_NAME);
        out.u32(static_cast<uint32_t>(length));
        out.bytes(name, length);
        out.u64(key_time_ticks(*written));
        return 0;
    }
    int list_keys() const { return 0; }  // the replay knows whether a name matched
    void enter_key() {
        event_room(*walk, segment, 1).byte(EVENT_ENTER);
        open_keys.push_back(OpenKey{name_block, name_used, false});
        depth++;
    }
    int leave_key(HKEY subkey) {
        depth--;
        const OpenKey left = open_keys.back();
        open_keys.pop_back();
        if (!left.kept && !walk->settings->match_keys && left.block + 1 == segment->blocks.size()) {
            segment->blocks.back().used = left.used;  // the key's name, entry and whatever came after
            return 0;
        }
        event_room(*walk, segment, 1).byte(EVENT_LEAVE);
        keep_open_key();
        if (!walk->replacing) return 0;
        segment->handles.push_back(subkey);  // its values event names it to the replay
        return 1;
    }
    int split_subkeys(HKEY key, const char *path) {
        if (depth >= SPLIT_DEPTH_LIMIT) return 0;
        DWORD subkeys = 0;
        if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr) != ERROR_SUCCESS)
            return 0;
        // Near the top every key is split; below, a key with many subkeys, or any key while a worker has
        // nothing to do (a large subtree below keys with few subkeys each).
        const bool near_top = depth < SPLIT_ALWAYS_DEPTH || walk->idle_workers.load(std::memory_order_relaxed) > 0;
        if (subkeys < (near_top ? 2 : SPLIT_MIN_SUBKEYS)) return 0;
        DWORD range = subkeys / (walk->threads * 4);
        const DWORD least = near_top ? 1 : RANGE_MIN_SUBKEYS;
        if (range < least) range = least;
        for (DWORD first = 0; first < subkeys; first += range) {
            // The last range runs to the end of the list, as the serial walk's enumeration does.
            const DWORD end = subkeys - first <= range ? UINT32_MAX : first + range;
            WalkPlace part_place = place;
            part_place.push_back(static_cast<uint32_t>(segment->parts.size()));
            segment->parts.emplace_back(new Segment);
            keep_open_key();
            EventWriter out = event_room(*walk, segment, 1 + 4);
            out.byte(EVENT_PART);
            out.u32(part_place.back());
            HKEY own = nullptr;
#ifndef _WIN32
            if (key != walk->top_key && RegOpenKeyExA(key, "", 0, KEY_READ, &own) != ERROR_SUCCESS)
                own = nullptr;  // as the enumeration of a key gone: the range is empty
#endif
            add_task(*walk, part_place, Task{segment->parts.back().get(), own, path, first, end, depth, false});
            if (end == UINT32_MAX) break;
        }
        return 1;
    }
    void values_begin(HKEY key, int) {
        const uint64_t time = walk->want_key_time ? key_time_of(key) : 0;
        const HKEY handle = walk->replacing ? key : nullptr;
        EventWriter out = event_room(*walk, segment, 1 + 1 + 8 + sizeof handle);
        out.byte(EVENT_VALUES);
        out.byte(static_cast<char>(walk->want_key_time ? 1 : 0));
        out.u64(time);
        out.bytes(&handle, sizeof handle);
    }
    int value(HKEY key, DWORD index, const char *name, const BYTE *data, DWORD size, DWORD type, const char *) {
        if (cannot_match(*walk, name, data, type)) return 0;
        const size_t length = strlen(name);
        const char *origin = walk->want_origin ? registry_value_origin(key, name) : nullptr;
        keep_open_key();
        EventWriter out = event_room(*walk, segment, 1 + 4 + 4 + length + 1 + 4 + 4 + size + 1 + sizeof origin);
        out.byte(EVENT_VALUE);
        out.u32(index);
        out.u32(static_cast<uint32_t>(length));
        out.bytes(name, length + 1);
        out.u32(type);
        out.u32(size);
        out.bytes(data, size);
        out.byte('\0');
        out.bytes(&origin, sizeof origin);
        return 0;
    }
    uint64_t selected_types() const { return walk->selected_types; }
    void error(std::initializer_list<const char *> pieces) {
        std::string line;
        for (const char *piece : pieces) line += piece;
        keep_open_key();
        EventWriter out = event_room(*walk, segment, 1 + 4 + line.size());
        out.byte(EVENT_ERROR);
        out.u32(static_cast<uint32_t>(line.size()));
        out.bytes(line.data(), line.size());
    }
    void registry_report(const char *report, size_t size) {
        keep_open_key();
        EventWriter out = event_room(*walk, segment, 1 + 4 + size);
        out.byte(EVENT_REPORT);
        out.u32(static_cast<uint32_t>(size));
        out.bytes(report, size);
    }
};

void record_registry_report(void *sink, const char *report, size_t size) {
    static_cast<RecordingSink *>(sink)->registry_report(report, size);
}

// The key of a task: its own handle, else the walk's key for its own path, else the key at `path` (below
// the walk's key), opened for reading, and in replace mode as the walk on one thread opens it.
LONG open_task_key(const Walk &walk, const std::string &path, HKEY *key) {
    if (*key) return ERROR_SUCCESS;
    if (path.size() == walk.top_path.size()) {
        *key = walk.top_key;
        return ERROR_SUCCESS;
    }
#ifdef _WIN32
    const char *below = path.c_str() + walk.top_path.size() + 1;
    if (walk.replacing) return walk_steps::open_subkey(walk.top_key, below, key);
    return RegOpenKeyExA(walk.top_key, below, 0, KEY_READ, key);
#else
    return ERROR_FILE_NOT_FOUND;  // its handle could not be opened
#endif
}

void run_task(Walk &walk, const WalkPlace &place, const Task &task) {
    RecordingSink sink{&walk, task.segment, place, task.depth, {}, 0, 0};
    registry_set_report_sink(record_registry_report, &sink);
    HKEY key = task.key;
    if (open_task_key(walk, task.path, &key) == ERROR_SUCCESS) {  // else as the enumeration of a key gone
        if (task.whole_key)
            walk_steps::walk_key(key, sink, task.path.c_str(), 0);
        else
            walk_steps::search_subkeys(key, sink, task.path.c_str(), task.first, task.end);
        if (key != walk.top_key) RegCloseKey(key);
    }
    registry_set_report_sink(nullptr, nullptr);
}

// Nothing runs and nothing waits to: the walk is recorded whole (or stopped).
bool all_recorded(const Walk &walk) { return walk.pending.empty() && walk.workers_busy == 0; }

// True when a worker may start the first pending task: within the memory bound, or the one the replay waits for.
bool task_may_start(const Walk &walk) {
    if (walk.pending.empty()) return false;
    return walk.buffered_bytes <= BUFFERED_LIMIT_BYTES || walk.pending.begin()->second.segment == walk.awaited;
}

// Runs the first pending task, without `hold` (the walk's lock) meanwhile, and notes it done.
void run_pending_task(Walk *walk, std::unique_lock<std::mutex> &hold) {
    const WalkPlace place = walk->pending.begin()->first;
    const Task task = std::move(walk->pending.begin()->second);
    walk->pending.erase(walk->pending.begin());
    walk->workers_busy++;
    hold.unlock();
    run_task(*walk, place, task);
    hold.lock();
    walk->workers_busy--;
    task.segment->done = true;
    walk->buffered_bytes += task.segment->bytes();
    if (all_recorded(*walk)) {
        walk->finished = true;
        walk->work_ready.notify_all();
    }
    if (task.segment == walk->awaited || walk->finished) walk->segment_done.notify_one();
}

void worker_loop(Walk *walk) {
    std::unique_lock<std::mutex> hold(walk->lock);
    for (;;) {
        const bool idle = walk->pending.empty() && !walk->finished;
        if (idle) walk->idle_workers++;
        walk->work_ready.wait(hold, [&] { return walk->finished || task_may_start(*walk); });
        if (idle) walk->idle_workers--;
        if (walk->finished) return;
        run_pending_task(walk, hold);
    }
}

void worker_main(Walk *walk) {
    if (walk->replacing) registry_reader_thread(1);
    worker_loop(walk);
    if (walk->replacing) registry_reader_thread(0);
}

// A key the replay has entered: the length of its parent's path, whether --list-keys listed it by name, and
// in replace mode its handle (from its values event) and whether its values are over.
struct ReplayFrame {
    size_t parent_length;
    int listed;
    HKEY key;
    int values_over;
};

struct Replay {
    Walk *walk;
    SearchState *state;
    std::vector<char> name;  // replace mode: a value read again
    std::vector<BYTE> data;
    std::string path;  // of the key entered last
    std::vector<ReplayFrame> frames;
    std::string last_name;  // of the last subkey name event
    int name_listed = 0;    // that name matched under --list-keys
    int count = 0;
};

int replay_over(const SearchState *state) { return state->stopped || state->hit_limit_reached; }

// In search mode the replay, rather than wait, runs the first pending task itself (the one it waits for, or
// one before it in walk order), as a worker does: one thread fewer is started, and on few cores the walk
// does not have a thread more than cores. In replace mode this thread writes, and reads only what it writes.
void wait_until_done(Walk &walk, Segment *segment) {
    std::unique_lock<std::mutex> hold(walk.lock);
    if (segment->done) return;
    walk.awaited = segment;
    while (!segment->done) {
        if (!walk.replacing && !walk.finished && task_may_start(walk)) {
            run_pending_task(&walk, hold);
            continue;
        }
        if (walk.buffered_bytes > BUFFERED_LIMIT_BYTES) walk.work_ready.notify_all();  // its task may start now
        walk.segment_done.wait(hold, [&] { return segment->done; });
    }
    walk.awaited = nullptr;
}

// Closes the handles that `segment` handed over, outside the walk's lock: a close waits for the readers'
// calls to end, and a reader's call may record a report, which takes that lock.
void close_handles(std::vector<HKEY> &handles) {
    for (HKEY handle : handles) RegCloseKey(handle);
    handles.clear();
}

void release_segment(Walk &walk, Segment *segment) {
    std::vector<HKEY> handles;
    {
        std::lock_guard<std::mutex> hold(walk.lock);
        const bool was_full = walk.buffered_bytes > BUFFERED_LIMIT_BYTES;
        walk.buffered_bytes -= segment->bytes();
        give_back_blocks(walk, segment);
        handles.swap(segment->handles);
        if (was_full && walk.buffered_bytes <= BUFFERED_LIMIT_BYTES) walk.work_ready.notify_all();
    }
    close_handles(handles);
}

// Closes the handles of the segments that a walk that stopped early never replayed; its workers are over.
void close_unreplayed_handles(Segment *segment) {
    close_handles(segment->handles);
    for (const std::unique_ptr<Segment> &part : segment->parts) close_unreplayed_handles(part.get());
}

// Replace mode: value `index` of `key` read again by this thread, as the walk on one thread reads it here,
// after the changes made so far (a key that a link or a second mount shows twice may hold a value changed
// already; and a hive's write is told which entry was read last). `name_length`: the recorded name's, a
// first guess. Returns the enumeration's status; on success `data` holds size + 1 bytes, the last zero.
LONG read_value_again(HKEY key, DWORD index, size_t name_length, DWORD size_guess, std::vector<char> *name,
                      std::vector<BYTE> *data, DWORD *size, DWORD *type) {
    name->resize(name_length + 1 < walk_steps::NAME_CAPACITY_CHARS ? walk_steps::NAME_CAPACITY_CHARS : name_length + 1);
    data->resize(static_cast<size_t>(size_guess) + 1);
    LONG status = ERROR_MORE_DATA;
    for (int attempt = 0; status == ERROR_MORE_DATA && attempt < walk_steps::LONG_VALUE_ATTEMPTS; attempt++) {
        DWORD name_size = static_cast<DWORD>(name->size());
        *size = static_cast<DWORD>(data->size() - 1);
        status = RegEnumValueA(key, index, name->data(), &name_size, nullptr, type, data->data(), size);
        if (status != ERROR_MORE_DATA) break;
        if (*size + size_t{1} > data->size()) {
            if (*size > walk_steps::LONGEST_DATA_BYTES) break;
            data->resize(static_cast<size_t>(*size) + 1);
        } else {
            name->resize(name->size() * 2);
        }
    }
    if (status == ERROR_SUCCESS) (*data)[*size] = 0;
    return status;
}

int replay_segment(Replay &replay, Segment *segment);

// Replays the events of one block of `segment`, [at, end). Returns 0 once the walk is over.
int replay_block(Replay &replay, Segment *segment, const char *at, const char *end) {
    SearchState *state = replay.state;
    const SearchSettings *settings = state->settings;
    while (at < end) {
        if (replay_over(state)) return 0;
        const char kind = *at++;
        // In replace mode each step first writes out the output that waited for a commit now over, as the
        // walk on one thread does.
        if (replay.walk->replacing && (kind == EVENT_KEY_NAME || kind == EVENT_VALUE)) run_output_release(state);
        if (kind == EVENT_KEY_NAME) {
            const uint32_t length = get_u32(at);
            replay.last_name.assign(at, length);
            at += length;
            const uint64_t ticks = get_u64(at);
            const FILETIME written = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
            const int hit = settings->match_keys
                                ? SearchKeyName(replay.path.c_str(), replay.last_name.c_str(), &written, state)
                                : 0;
            replay.count += hit;
            replay.name_listed = hit > 0 && settings->list_keys;
        } else if (kind == EVENT_ENTER) {
            replay.frames.push_back(ReplayFrame{replay.path.size(), replay.name_listed, nullptr, 0});
            replay.path += '\\';
            replay.path += replay.last_name;
        } else if (kind == EVENT_LEAVE) {
            replay.path.resize(replay.frames.back().parent_length);
            replay.frames.pop_back();
        } else if (kind == EVENT_VALUES) {
            const int time_known = *at++;
            state->key_time = get_u64(at);
            state->key_time_read = time_known;
            state->key_listed = replay.frames.back().listed;
            memcpy(&replay.frames.back().key, at, sizeof(HKEY));
            at += sizeof(HKEY);
            replay.frames.back().values_over = 0;
        } else if (kind == EVENT_VALUE) {
            const DWORD index = get_u32(at);
            const uint32_t name_length = get_u32(at);
            const char *name = at;
            at += name_length + 1;
            DWORD type = get_u32(at);
            DWORD size = get_u32(at);
            const BYTE *data = reinterpret_cast<const BYTE *>(at);
            at += size + 1;
            memcpy(&state->value_origin, at, sizeof state->value_origin);
            at += sizeof state->value_origin;
            ReplayFrame &frame = replay.frames.back();
            if (!replay.walk->replacing) {
                state->value_origin_given = 1;
                replay.count += SearchValue(nullptr, name, data, size, type, state, replay.path.c_str());
                state->value_origin_given = 0;
                continue;
            }
            // What this value holds now, through the key's own handle, which the change is written through.
            if (frame.values_over) continue;
            const LONG status = read_value_again(frame.key, index, name_length, size, &replay.name, &replay.data,
                                                 &size, &type);
            if (status != ERROR_SUCCESS) {
                frame.values_over = status != ERROR_MORE_DATA;  // where the serial walk's value phase ends
                continue;
            }
            if (!walk_steps::type_selected(state->selected_type_numbers, type)) continue;
            replay.count +=
                SearchValue(frame.key, replay.name.data(), replay.data.data(), size, type, state, replay.path.c_str());
        } else if (kind == EVENT_ERROR) {
            const uint32_t length = get_u32(at);
            fwrite(at, 1, length, stderr);
            at += length;
            state->failed = 1;
        } else if (kind == EVENT_REPORT) {
            const uint32_t length = get_u32(at);
            registry_report_deliver(at, length);
            at += length;
        } else {  // EVENT_PART
            const uint32_t index = get_u32(at);
            if (!replay_segment(replay, segment->parts[index].get())) return 0;
        }
    }
    return 1;
}

// Replays `segment` and the parts it names, once it is recorded. Returns 0 once the walk is over.
int replay_segment(Replay &replay, Segment *segment) {
    wait_until_done(*replay.walk, segment);
    int going = 1;
    for (size_t block = 0; going && block < segment->blocks.size(); block++) {
        const EventBlock &events = segment->blocks[block];
        going = replay_block(replay, segment, events.bytes, events.bytes + events.used);
    }
    release_segment(*replay.walk, segment);
    return going;
}

// A worker thread with the stack of the main thread of the Windows build (16 MiB), since the walk recurses
// once per level of keys as it does on the main thread: POSIX threads get less by default (2 MiB where the
// stack size is unlimited). On Windows every thread gets the stack the executable asks for.
constexpr size_t WORKER_STACK_BYTES = size_t{16} << 20;

#ifdef _WIN32
typedef std::thread Worker;

bool start_worker(Walk *walk, Worker *worker) {
    try {
        *worker = std::thread(worker_main, walk);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

void join_worker(Worker *worker) { worker->join(); }
#else
typedef pthread_t Worker;

void *worker_start(void *walk) {
    worker_main(static_cast<Walk *>(walk));
    return nullptr;
}

bool start_worker(Walk *walk, Worker *worker) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES);
    const bool started = pthread_create(worker, &attributes, worker_start, walk) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void join_worker(Worker *worker) { pthread_join(*worker, nullptr); }
#endif

void stop_workers(Walk &walk, std::vector<Worker> &workers) {
    walk.stopping = true;
    {
        std::lock_guard<std::mutex> hold(walk.lock);
        walk.finished = true;
    }
    walk.work_ready.notify_all();
    for (Worker &worker : workers) join_worker(&worker);
    for (const auto &pending : walk.pending)  // tasks of a walk that stopped early
        if (pending.second.key) RegCloseKey(pending.second.key);
}

}  // namespace

unsigned walk_parallel_threads() {
    const unsigned registry_threads = registry_read_threads();
    if (registry_threads == 0) return 1;
    const char *text = getenv("HIVEHOUND_THREADS");
    if (text == nullptr || *text == '\0') return registry_threads;
    char *rest = nullptr;
    const unsigned long wanted = strtoul(text, &rest, 10);
    if (*rest == '\0' && wanted >= 1 && wanted <= THREADS_LIMIT && text[0] != '-' && text[0] != '+')
        return static_cast<unsigned>(wanted);
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        fprintf(stderr, "hivehound: HIVEHOUND_THREADS=%s is not a number from 1 to %u; %u threads are used\n", text,
                THREADS_LIMIT, registry_threads);
    return registry_threads;
}

int search_key_in_threads(HKEY key, SearchState *state, const char *path, unsigned threads) {
    Walk walk;
    walk.top_key = key;
    walk.top_path = path;
    walk.settings = state->settings;
    walk.selected_types = state->selected_type_numbers;
    walk.threads = threads;
    walk.replacing = state->settings->replace_data;
    // In replace mode the replay asks for the key's time and a value's file itself, where the walk on one
    // thread does, after the changes before them.
    walk.want_key_time = !walk.replacing && (state->settings->json || state->settings->time_range);
    walk.want_origin = !walk.replacing && state->settings->json;
    walk.needed = needed_texts(state->settings);
    // The walk's key is the one handle that threads share: its subkey list is made here, before they start,
    // so that they only read it. Its values are read by the one task that walks the whole key, in their turn,
    // so that what their reading reports comes where the walk on one thread reports it.
    DWORD subkeys = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    Segment top;
    walk.pending.emplace(WalkPlace{}, Task{&top, nullptr, walk.top_path, 0, UINT32_MAX, 0, true});
    if (walk.replacing) registry_shared_reads_begin(threads);
    const unsigned worker_count = walk.replacing ? threads : threads - 1;  // in search mode the replay is one
    std::vector<Worker> workers(worker_count);
    unsigned started = 0;
    while (started < worker_count && start_worker(&walk, &workers[started])) started++;
    workers.resize(started);
    if (workers.empty()) {
        if (walk.replacing) registry_shared_reads_end();
        return search_key_serially(key, state, path);
    }
    Replay replay{&walk, state, {}, {}, path, {ReplayFrame{0, 0, nullptr, 0}}, {}, 0, 0};
    replay_segment(replay, &top);
    stop_workers(walk, workers);
    close_unreplayed_handles(&top);
    if (walk.replacing) registry_shared_reads_end();
    return replay.count;
}
