// The log replay of dirty hives: Marvin32 and the base block checksum against known values, then replays of
// dirty hives written by tools/hive_build/dirty_hive from two hives made here with libhivex (OLD, and NEW:
// OLD with a value changed and enough added to grow its bins). A replay is judged by the recovered image's
// bins page by page (each page NEW's where an applied entry wrote it, OLD's elsewhere), by its values as
// libhivex reads them, and by its base block; and the hive_dirty command once as a whole.
#include <gtest/gtest.h>
#include <hivex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_recovery.h"
#include "tests/platform/platform_fixture.h"
#include "tools/hive_build/dirty_hive.h"
#include "tools/hive_build/empty_hive.h"

namespace {

// The unit in which new-format entries write the bins; old-format replays are compared in units of
// 512 bytes instead.
const size_t PAGE = 4096;

uint32_t get32(const std::string &bytes, size_t at) { return dirty_hive_field(bytes, at); }
void put32(std::string *bytes, size_t at, uint32_t value) { dirty_hive_set_field(bytes, at, value); }
const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
// The size of the bins alone, without the base block, so a whole hive file is 4096 bytes longer
// than this.
uint32_t bins_size(const std::string &hive) { return get32(hive, 40); }
// Goes by the size in the base block rather than the end of the file, so bytes after the last bin
// do not count.
std::string bins_of(const std::string &hive) { return hive.substr(HIVE_BASE_BLOCK_BYTES, bins_size(hive)); }

// The value struct wants pointers to data that may be written, hence the copy. A failed ASSERT
// leaves only this helper, not its caller.
void set_binary(hive_h *hive, hive_node_h node, const std::string &name, const std::string &data) {
    std::string bytes = data;
    hive_set_value value{const_cast<char *>(name.c_str()), hive_t_REG_BINARY, bytes.size(), &bytes[0]};
    ASSERT_EQ(hivex_node_set_value(hive, node, &value, 0), 0);
}

// Looks the key up before adding it: hivex_node_get_child gives 0 for a name that is not there.
hive_node_h child(hive_h *hive, hive_node_h parent, const char *name) {
    const hive_node_h node = hivex_node_get_child(hive, parent, name);
    return node ? node : hivex_node_add_child(hive, parent, name);
}

// OLD: six keys with a 2000-byte value each. NEW: OLD with K0's value changed and a key of ten 1500-byte
// values added, which grows the bins.
struct HivePair {
    // Whole files as strings, base block included.
    std::string old_hive, new_hive;
};

// Makes the pair on the first call and gives the same one afterwards; a non-empty `old_hive` is
// the sign that it is done. check_replay and first_wrong_page both rely on this, because a page
// can only be compared with the very bytes from which the logs were made.
const HivePair &hive_pair() {
    static HivePair pair;
    if (!pair.old_hive.empty()) return pair;
    const std::string folder = make_scratch_folder();
    const std::string old_path = folder + "/old", new_path = folder + "/new";
    write_file(old_path, empty_hive_bytes("NTUSER.DAT"));
    hive_h *hive = hivex_open(old_path.c_str(), HIVEX_OPEN_WRITE);
    const hive_node_h software = child(hive, hivex_root(hive), "Software");
    // K0 is filled with 'a', K1 with 'b' and so on, so that a page put in the wrong place differs
    // from its neighbours.
    for (int k = 0; k < 6; ++k)
        set_binary(hive, child(hive, software, ("K" + std::to_string(k)).c_str()), "v",
                   std::string(2000, static_cast<char>('a' + k)));
    // Without a file name the commit goes back to the file that was opened, which becomes OLD.
    hivex_commit(hive, nullptr, 0);
    hivex_close(hive);
    // The second round starts from the committed OLD, so NEW is the same hive with later changes
    // and not one built separately, whose pages might lie elsewhere.
    hive = hivex_open(old_path.c_str(), HIVEX_OPEN_WRITE);
    set_binary(hive, hivex_node_get_child(hive, hivex_node_get_child(hive, hivex_root(hive), "Software"), "K0"), "v",
               "changed");
    const hive_node_h added = child(hive, hivex_root(hive), "Added");
    // Fifteen thousand bytes of values, several pages' worth, so that the bins have to grow; the
    // replay test asserts that they did.
    for (int v = 0; v < 10; ++v) set_binary(hive, added, "v" + std::to_string(v), std::string(1500, '0' + v));
    // Commits under another name, which leaves the file of OLD as it was.
    hivex_commit(hive, new_path.c_str(), 0);
    hivex_close(hive);
    pair.old_hive = read_file(old_path);
    pair.new_hive = read_file(new_path);
    return pair;
}

// Every value of the hive in `image` as libhivex reads it, "path\name=type:data" sorted; "unreadable"
// when libhivex refuses it.
std::string values_of(const std::string &image) {
    // libhivex opens hives by path, and /proc/self/fd gives the file in memory one, so no scratch
    // file is needed for each image.
    const int fd = memfd_create("hive", MFD_CLOEXEC);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return "memfd failed";
    hive_h *hive = hivex_open(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0);
    // Opening the /proc path made a descriptor of libhivex's own, so this one can go whether or
    // not the hive was accepted.
    close(fd);
    if (!hive) return "unreadable";
    std::vector<std::string> lines;
    // A std::function rather than plain `auto`, because the lambda calls itself for each child
    // key.
    std::function<void(hive_node_h, const std::string &)> walk = [&](hive_node_h node, const std::string &path) {
        hive_value_h *values = hivex_node_values(hive, node);
        // The arrays from libhivex end with a 0 and are null on failure; the test for null makes a
        // failed one count as empty here and for the children below.
        for (size_t i = 0; values && values[i]; ++i) {
            char *name = hivex_value_key(hive, values[i]);
            hive_type type;
            size_t size;
            // A value whose data cannot be read still gets a line, so damage to one value shows up
            // as a difference instead of a missing entry. The length is passed on because binary
            // data may hold zero bytes.
            char *data = hivex_value_value(hive, values[i], &type, &size);
            lines.push_back(path + "\\" + name + "=" + std::to_string(type) + ":" +
                            (data ? std::string(data, size) : "(unreadable)"));
            // libhivex hands out names, data and arrays from malloc, and the caller frees them;
            // free also takes the null of a failed read.
            free(name);
            free(data);
        }
        free(values);
        hive_node_h *children = hivex_node_children(hive, node);
        for (size_t i = 0; children && children[i]; ++i) {
            char *name = hivex_node_name(hive, children[i]);
            walk(children[i], path + "\\" + name);
            free(name);
        }
        free(children);
    };
    // The root adds no name, so K0's value in NEW comes out as "\Software\K0\v=3:changed".
    walk(hivex_root(hive), "");
    hivex_close(hive);
    // Sorting makes the text independent of the order in which keys and values are stored.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    return out;
}

// The logs of `dirty` under the names "OUT.LOG1"...
std::vector<HiveLog> logs_of(const DirtyHive &dirty) {
    // Copies the bytes, so a case can damage its logs while the DirtyHive keeps what was written.
    std::vector<HiveLog> logs;
    for (const DirtyLog &log : dirty.logs) logs.push_back(HiveLog{"OUT." + log.suffix, log.bytes});
    return logs;
}

// The pointer goes into `logs` and lasts as long as that vector is not changed. It is null for an
// unknown name; the cases use it unchecked, so each must name a log that its options produce.
HiveLog *find_log(std::vector<HiveLog> *logs, const std::string &path) {
    for (HiveLog &log : *logs)
        if (log.path == path) return &log;
    return nullptr;
}

// The offsets of the entries of a new-format log, walked by their sizes.
std::vector<size_t> entry_offsets(const std::string &log) {
    // The size at offset 4 of each entry leads to the next, and the walk ends at the first place
    // without "HvLE" or with less than 512 bytes left. A damaged signature would therefore hide
    // the entries after it, which is why the cases ask for offsets before they do their damage.
    // Leftover entries of an older run that still look whole are listed too.
    std::vector<size_t> offsets;
    for (size_t at = HIVE_LOG_BASE_BLOCK_BYTES; at + 512 <= log.size() && log.compare(at, 4, "HvLE") == 0;
         at += get32(log, at + 4))
        offsets.push_back(at);
    return offsets;
}

// A page past the end of the hive counts as zeros. When an applied entry has grown the bins, the
// new pages that no entry wrote are thus expected to be zero, as OLD has nothing there.
std::string page_of(const std::string &hive, size_t offset, size_t unit) {
    if (hive.size() < HIVE_BASE_BLOCK_BYTES + offset + unit) return std::string(unit, '\0');
    return hive.substr(HIVE_BASE_BLOCK_BYTES + offset, unit);
}

// The first page (offset from the first bin) where `image`'s bins are not OLD's with the pages of the
// entries `applied` (indices into the chain) taken from NEW; -1 when there is none.
long first_wrong_page(const std::string &image, const DirtyHive &dirty, const std::vector<int> &applied,
                      size_t unit) {
    const HivePair &pair = hive_pair();
    // A page may be written by several entries; a set is enough because whichever wrote it last,
    // its content is expected to be NEW's.
    std::set<uint32_t> written;
    for (int entry : applied) written.insert(dirty.entry_pages[entry].begin(), dirty.entry_pages[entry].end());
    // `image` must be at least a base block long, or the unsigned subtraction wraps round;
    // check_replay asserts that before it calls this.
    for (size_t at = 0; at < image.size() - HIVE_BASE_BLOCK_BYTES; at += unit) {
        const std::string &source = written.count(static_cast<uint32_t>(at)) ? pair.new_hive : pair.old_hive;
        // The offset rather than a plain false, so that a failing test says where the image first
        // goes wrong.
        if (page_of(image, at, unit) != page_of(source, at, unit)) return static_cast<long>(at);
    }
    return -1;
}

// The chain's first `count` entries, counted from 0: 3 gives {0, 1, 2}.
std::vector<int> entries_up_to(int count) {
    std::vector<int> entries;
    for (int i = 0; i < count; ++i) entries.push_back(i);
    return entries;
}

// The lengths cover no input at all, a single word, whole words of zeros, and 40 differing bytes,
// where a mistake in the order of bytes or words changes the result.
TEST(HiveRecoveryHashes, Marvin32GivesTheCheckValuesOfTheSeedThatLogsUse) {
    unsigned char counting[40];
    for (int i = 0; i < 40; ++i) counting[i] = static_cast<unsigned char>(i);
    const unsigned char zeros[32] = {};
    // A null pointer is allowed when the length is 0.
    EXPECT_EQ(hive_marvin32(nullptr, 0), 0xb39efca403966e08ull);
    EXPECT_EQ(hive_marvin32(reinterpret_cast<const unsigned char *>("abcd"), 4), 0x20094fb11a6cd086ull);
    EXPECT_EQ(hive_marvin32(zeros, 32), 0xda91a06ac5359223ull);
    EXPECT_EQ(hive_marvin32(counting, 40), 0x2366e1bab67b6ea3ull);
}

TEST(HiveRecoveryHashes, TheChecksumIsTheXorOfTheFirst127WordsWithTwoValuesStoredOtherwise) {
    const std::string hive = empty_hive_bytes("SYSTEM");
    // First a hive whose checksum another piece of code wrote, then blocks made up by hand, so
    // that a shared mistake in the blocks' arithmetic cannot hide.
    EXPECT_EQ(hive_base_block_checksum(bytes_of(hive)), get32(hive, HIVE_BASE_BLOCK_CHECKSUM_OFFSET));
    std::string block(512, '\0');
    put32(&block, 8, 0x12345678);
    // The word at 500 lies inside the first 508 bytes, which are the 127 words that count.
    put32(&block, 500, 0x00FF00FF);
    put32(&block, 508, 0xDEADBEEF);  // the checksum's own place does not count
    EXPECT_EQ(hive_base_block_checksum(bytes_of(block)), 0x12345678u ^ 0x00FF00FFu);
    put32(&block, 8, 0);
    put32(&block, 500, 0);
    EXPECT_EQ(hive_base_block_checksum(bytes_of(block)), 1u);  // 0 is stored as 1
    // The plain result would be 0xFFFFFFFF; this is the second value that is stored otherwise, as
    // one less.
    put32(&block, 500, 0xFFFFFFFF);
    EXPECT_EQ(hive_base_block_checksum(bytes_of(block)), 0xFFFFFFFEu);
}

// The number of entries applied from one log. The order in a case's list is the order of replay,
// not that of the names.
struct LogUseExpected {
    const char *path;
    uint32_t entries;
};

// One row of a table that check_replay runs. `options` shape the dirty hive and its logs, `change`
// then damages them further, and the remaining fields after `use_logs` say what hive_recover must
// report. The rows are filled by position, so a new field has to be added at the same place in
// every row.
struct ReplayCase {
    const char *what;
    DirtyHiveOptions options;
    // Runs after the hive is made and before it is recovered, on copies. It may resize the
    // primary, or empty, reorder and rewrite the logs.
    std::function<void(std::string *primary, std::vector<HiveLog> *logs)> change;  // may be empty
    bool use_logs;
    HiveRecoveryState state;
    // Counted from 0, while the options and the messages count entries from 1: a bad hash in entry
    // 3 leaves {0, 1} applied.
    std::vector<int> applied;  // the chain's entries whose pages the image must hold; ALL for every one
    std::vector<LogUseExpected> used;
    const char *stop_reason;  // a part of it; "" for none
    const char *warning;      // a part of the one warning; "" for none
    bool base_block_from_log;
    bool mended;
};

// -1 is no index into the chain, so it can't be mistaken for an entry; check_replay puts the real
// list in its place before using it.
const std::vector<int> ALL = {-1};

DirtyHiveOptions entries(uint32_t count) {
    DirtyHiveOptions options;
    options.entries = count;
    return options;
}
// Works on a copy, so a row can set a few options on top of entries(4) without touching anything
// shared.
DirtyHiveOptions with(DirtyHiveOptions options, const std::function<void(DirtyHiveOptions *)> &set) {
    set(&options);
    return options;
}

// Has the signature of `change`, for the rows in which the logs are gone altogether.
void drop_logs(std::string *, std::vector<HiveLog> *logs) { logs->clear(); }

// The chains start at sequence number 100, so entry 3 is 102 and, with a gap before it, 103. A
// split chain of four puts 100 and 101 into LOG2 and the rest into LOG1, which is why LOG2 stands
// first in the expected uses. Every row that stops also names the entries that must stay applied.
const std::vector<ReplayCase> &replay_cases() {
    static const std::vector<ReplayCase> CASES = {
        {"one log, one entry", entries(1), nullptr, true, HIVE_RECOVERY_REPLAYED, {0}, {{"OUT.LOG1", 1}}, "", "",
         false, false},
        {"one log, four entries, with bit 0 of the flags",
         with(entries(4), [](DirtyHiveOptions *o) { o->entry_flags = 1; }),
         nullptr, true, HIVE_RECOVERY_REPLAYED, {0, 1, 2, 3}, {{"OUT.LOG1", 4}}, "", "", false, false},
        {"a chain across two logs, the lower-numbered one being LOG2",
         with(entries(4), [](DirtyHiveOptions *o) { o->split = true; }), nullptr, true, HIVE_RECOVERY_REPLAYED,
         {0, 1, 2, 3}, {{"OUT.LOG2", 2}, {"OUT.LOG1", 2}}, "", "", false, false},
        {"entries of the second log that the first applied are passed over",
         with(entries(4), [](DirtyHiveOptions *o) { o->split = true; }),
         [](std::string *, std::vector<HiveLog> *logs) {
             // LOG1 begins with a copy of LOG2's last entry, and its base block says so.
             HiveLog *log1 = find_log(logs, "OUT.LOG1");
             const std::string &log2 = find_log(logs, "OUT.LOG2")->bytes;
             // The last of LOG2's two entries, sequence number 101.
             const size_t second = entry_offsets(log2)[1];
             std::string block = log1->bytes.substr(0, 512);
             // LOG1 now starts at 101 and not 102, so its base block must carry that number; the
             // checksum is made anew on the next line to match the changed field.
             put32(&block, 4, get32(log2, second + 12));
             put32(&block, 508, hive_base_block_checksum(bytes_of(block)));
             // LOG1 becomes 101, 102, 103. The expected count for it is still two entries, since
             // 101 has already been applied from LOG2.
             log1->bytes = block + log2.substr(second, get32(log2, second + 4)) + log1->bytes.substr(512);
         },
         true, HIVE_RECOVERY_REPLAYED, {0, 1, 2, 3}, {{"OUT.LOG2", 2}, {"OUT.LOG1", 2}}, "", "", false, false},
        {"a stale log is passed over", with(entries(2), [](DirtyHiveOptions *o) { o->stale_log = true; }), nullptr,
         true, HIVE_RECOVERY_REPLAYED, {0, 1}, {{"OUT.LOG1", 2}}, "", "", false, false},
        {"whole leftovers after the last entry end the chain quietly",
         with(entries(3), [](DirtyHiveOptions *o) { o->leftovers = DIRTY_LEFTOVERS_WHOLE; }), nullptr, true,
         HIVE_RECOVERY_REPLAYED, {0, 1, 2}, {{"OUT.LOG1", 3}}, "", "", false, false},
        {"a last entry that ends inside an older one ends the chain quietly",
         with(entries(3), [](DirtyHiveOptions *o) { o->leftovers = DIRTY_LEFTOVERS_TORN; }), nullptr, true,
         HIVE_RECOVERY_REPLAYED, {0, 1, 2}, {{"OUT.LOG1", 3}}, "", "", false, false},
        {"torn leftovers after a split chain",
         with(entries(4), [](DirtyHiveOptions *o) { o->split = true, o->leftovers = DIRTY_LEFTOVERS_TORN; }),
         nullptr, true, HIVE_RECOVERY_REPLAYED, {0, 1, 2, 3}, {{"OUT.LOG2", 2}, {"OUT.LOG1", 2}}, "", "", false,
         false},
        {"a bad hash stops the replay and the entries before it stay",
         with(entries(4), [](DirtyHiveOptions *o) { o->bad_hash_entry = 3; }), nullptr, true, HIVE_RECOVERY_STOPPED,
         {0, 1}, {{"OUT.LOG1", 2}}, "OUT.LOG1: entry 3 (sequence number 102): its hash does not match", "", false,
         false},
        {"a bad hash in the first entry applies nothing",
         with(entries(2), [](DirtyHiveOptions *o) { o->bad_hash_entry = 1; }), nullptr, true, HIVE_RECOVERY_STOPPED,
         {}, {}, "OUT.LOG1: entry 1 (sequence number 100): its hash does not match", "", false, false},
        {"a gap stops the replay", with(entries(4), [](DirtyHiveOptions *o) { o->gap_before_entry = 3; }), nullptr,
         true, HIVE_RECOVERY_STOPPED, {0, 1}, {{"OUT.LOG1", 2}},
         "OUT.LOG1: entry 3 (sequence number 103): sequence number 102 was expected there", "", false, false},
        {"a gap between the two logs stops the replay",
         with(entries(4), [](DirtyHiveOptions *o) { o->split = true, o->gap_before_entry = 3; }), nullptr, true,
         HIVE_RECOVERY_STOPPED, {0, 1}, {{"OUT.LOG2", 2}}, "OUT.LOG1: entry 1 (sequence number 103)", "", false,
         false},
        {"the next entry with a damaged signature stops the replay", entries(3),
         [](std::string *, std::vector<HiveLog> *logs) {
             HiveLog *log = find_log(logs, "OUT.LOG1");
             // Only the first letter goes; the sequence number is still there, so the message can
             // name entry 101 as the broken one.
             log->bytes[entry_offsets(log->bytes)[1]] = 'X';
         },
         true, HIVE_RECOVERY_STOPPED, {0}, {{"OUT.LOG1", 1}},
         "OUT.LOG1: entry 2 (sequence number 101): it does not begin with \"HvLE\"", "", false, false},
        {"an entry wiped out, with sound entries after it, stops the replay", entries(3),
         [](std::string *, std::vector<HiveLog> *logs) {
             HiveLog *log = find_log(logs, "OUT.LOG1");
             const size_t at = entry_offsets(log->bytes)[1];
             // The whole header is wiped, so nothing at this place tells of an entry any more.
             // What reveals the break is the sound entry behind it: it carries 102 where 101 was
             // due, and it must not be applied.
             std::fill(log->bytes.begin() + at, log->bytes.begin() + at + 512, '\0');
         },
         true, HIVE_RECOVERY_STOPPED, {0}, {{"OUT.LOG1", 1}}, "carries sequence number 102: the entries in between",
         "", false, false},
        {"an entry whose header changed after it was written stops the replay", entries(2),
         [](std::string *, std::vector<HiveLog> *logs) {
             HiveLog *log = find_log(logs, "OUT.LOG1");
             // One bit of the flags flips and the stored hashes stay, so the header's own hash is
             // what has to catch it.
             log->bytes[entry_offsets(log->bytes)[1] + 8] ^= 1;  // its flags
         },
         true, HIVE_RECOVERY_STOPPED, {0}, {{"OUT.LOG1", 1}},
         "OUT.LOG1: entry 2 (sequence number 101): the hash of its header does not match", "", false, false},
        {"a bins size that is no multiple of 4096 stops the replay", entries(2),
         [](std::string *, std::vector<HiveLog> *logs) {
             HiveLog *log = find_log(logs, "OUT.LOG1");
             const size_t at = entry_offsets(log->bytes)[1];
             // Offset 16 of an entry holds its bins size. Adding 512 keeps it a multiple of 512
             // but not of 4096.
             put32(&log->bytes, at + 16, get32(log->bytes, at + 16) + 512);
             // With the hashes made right again, the entry gets past the hash checks and is
             // refused for its size alone.
             dirty_hive_rehash_entry(&log->bytes, at);
         },
         true, HIVE_RECOVERY_STOPPED, {0}, {{"OUT.LOG1", 1}}, "is not a multiple of 4096", "", false, false},
        {"a page outside the entry's bins size stops the replay", entries(2),
         [](std::string *, std::vector<HiveLog> *logs) {
             HiveLog *log = find_log(logs, "OUT.LOG1");
             const size_t at = entry_offsets(log->bytes)[0];
             // The offset of the entry's first page is set to the bins size itself, the first
             // offset that is no longer inside. As this is entry 1 of the chain, nothing at all
             // may be applied.
             put32(&log->bytes, at + 40, get32(log->bytes, at + 16));
             dirty_hive_rehash_entry(&log->bytes, at);
         },
         true, HIVE_RECOVERY_STOPPED, {}, {}, "lies outside its bins size", "", false, false},
        {"a damaged base block is taken from the log",
         with(entries(2), [](DirtyHiveOptions *o) { o->damaged_base_block = true; }), nullptr, true,
         HIVE_RECOVERY_REPLAYED, {0, 1}, {{"OUT.LOG1", 2}}, "", "the base block is taken from OUT.LOG1", true, false},
        {"a damaged base block comes from the log with the newest entries, which alone is replayed",
         with(entries(2), [](DirtyHiveOptions *o) { o->stale_log = true, o->damaged_base_block = true; }),
         [](std::string *, std::vector<HiveLog> *logs) { std::reverse(logs->begin(), logs->end()); }, true,
         HIVE_RECOVERY_REPLAYED, {0, 1}, {{"OUT.LOG1", 2}}, "", "the base block is taken from OUT.LOG1", true, false},
        {"a damaged base block without logs is mended",
         with(entries(2), [](DirtyHiveOptions *o) { o->damaged_base_block = true; }), drop_logs, true,
         HIVE_RECOVERY_NO_LOGS, {}, {}, "no transaction log was found", "checksum is wrong", false, true},
        {"a damaged base block read without its logs is mended",
         with(entries(2), [](DirtyHiveOptions *o) { o->damaged_base_block = true; }), nullptr, false,
         HIVE_RECOVERY_LOGS_UNUSED, {}, {}, "", "; the hive is read as it is", false, true},
        {"the primary as it is, when the caller asks for it", entries(2), nullptr, false, HIVE_RECOVERY_LOGS_UNUSED,
         {}, {}, "", "", false, false},
        {"a clean primary ignores its logs", entries(2),
         [](std::string *primary, std::vector<HiveLog> *) {
             // Two equal sequence numbers are what makes a hive clean. The logs still hold
             // entries, and none of them may be used.
             put32(primary, 4, get32(*primary, 8));
             // The changed field needs a new checksum, or the row would be about a damaged base
             // block instead.
             put32(primary, 508, hive_base_block_checksum(bytes_of(*primary)));
         },
         true, HIVE_RECOVERY_CLEAN, {}, {}, "", "", false, false},
        {"a dirty primary without logs", entries(1), drop_logs, true, HIVE_RECOVERY_NO_LOGS, {}, {},
         "no transaction log was found", "", false, false},
        {"a stale log and an empty one do not apply",
         with(entries(1), [](DirtyHiveOptions *o) { o->stale_log = true; }),
         [](std::string *, std::vector<HiveLog> *logs) { find_log(logs, "OUT.LOG1")->bytes.clear(); }, true,
         HIVE_RECOVERY_NO_LOGS, {}, {},
         "no transaction log applies: OUT.LOG1 is empty; OUT.LOG2 is older than the hive (its sequence number 99 is "
         "below the hive's 100)",
         "", false, false},
        {"a file cut short inside its last bin is read up to the bin before", entries(1),
         [](std::string *primary, std::vector<HiveLog> *logs) {
             // The cut falls inside the last bin. That bin can't be kept in part, so the recovered
             // image has to end at the bin before it, which check_replay tests by size.
             primary->resize(primary->size() - 100);
             logs->clear();
         },
         false, HIVE_RECOVERY_LOGS_UNUSED, {}, {}, "", "the file is cut short", false, true},
        {"bytes past the bins are dropped, with a warning", entries(1),
         [](std::string *primary, std::vector<HiveLog> *) { *primary += std::string(8192, '\x5A'); }, false,
         HIVE_RECOVERY_LOGS_UNUSED, {}, {}, "", "the file holds 8192 bytes more than", false, false},
    };
    return CASES;
}

DirtyHiveOptions old_format() {
    DirtyHiveOptions options;
    options.old_format = true;
    return options;
}

// Here the chain's entries stand for single bins: damaged_bin = 2 leaves {0} applied. A log of
// this format counts as one entry in the report however many of its bins were written, and ALL is
// used because the number of bins depends on the hives.
const std::vector<ReplayCase> &old_format_cases() {
    static const std::vector<ReplayCase> CASES = {
        {"an old-format log", old_format(), nullptr, true, HIVE_RECOVERY_REPLAYED, ALL,
         {{"OUT.LOG", 1}}, "", "", false, false},
        {"a damaged bin ends an old-format replay; the bins before it stay",
         with(old_format(), [](DirtyHiveOptions *o) { o->damaged_bin = 2; }), nullptr, true, HIVE_RECOVERY_STOPPED,
         {0}, {{"OUT.LOG", 1}}, "OUT.LOG: the bin at offset ", "", false, false},
        {"an old-format log of another time does not apply", old_format(),
         [](std::string *, std::vector<HiveLog> *logs) {
             std::string &log = find_log(logs, "OUT.LOG")->bytes;
             // One bit of the time stored at offset 12 is enough to make the log belong to another
             // hive.
             log[12] ^= 1;
             // Resealed, so that the log is turned down for its time and not for a wrong checksum.
             put32(&log, 508, hive_base_block_checksum(bytes_of(log)));
         },
         true, HIVE_RECOVERY_NO_LOGS, {}, {}, "OUT.LOG was written at another time than the hive", "", false, false},
        {"a damaged base block is taken from an old-format log",
         with(old_format(), [](DirtyHiveOptions *o) { o->damaged_base_block = true; }), nullptr, true,
         HIVE_RECOVERY_REPLAYED, ALL, {{"OUT.LOG", 1}}, "", "taken from OUT.LOG", true, false},
    };
    return CASES;
}

// Runs one row: makes the dirty hive, lets the row change it, recovers it, then compares the
// report, the base block and the bins with what the row expects. `unit` is the size of the pieces
// in which the bins are compared. A failed ASSERT ends this row only, and the next one still runs.
void check_replay(const ReplayCase &c, size_t unit) {
    // Every failure below then names its row, without each check having to repeat it.
    SCOPED_TRACE(c.what);
    std::vector<int> applied = c.applied;
    const HivePair &pair = hive_pair();
    DirtyHive dirty;
    std::string error;
    ASSERT_TRUE(dirty_hive_make(pair.old_hive, pair.new_hive, c.options, &dirty, &error)) << error;
    std::string image = dirty.primary;
    std::vector<HiveLog> logs = logs_of(dirty);
    if (c.change) c.change(&image, &logs);
    if (applied == ALL) applied = entries_up_to(static_cast<int>(dirty.entry_pages.size()));
    // Taken after the row's change and before hive_recover rewrites `image`, so it is the size of
    // the file as the recovery got it.
    const size_t primary_size = image.size();
    HiveRecovery recovery;
    ASSERT_TRUE(hive_recover(&image, logs, c.use_logs, &recovery, &error)) << error;

    EXPECT_EQ(recovery.state, c.state);
    EXPECT_EQ(recovery.applied.size(), c.used.size());
    // The sizes were only EXPECTed to be equal, so the loop stops at the shorter list.
    for (size_t i = 0; i < std::min(recovery.applied.size(), c.used.size()); ++i) {
        EXPECT_EQ(recovery.applied[i].path, c.used[i].path);
        EXPECT_EQ(recovery.applied[i].entries, c.used[i].entries);
    }
    uint32_t pages = 0;
    // A page that two entries write counts twice, in the sum here as in the report.
    for (int entry : applied) pages += static_cast<uint32_t>(dirty.entry_pages[entry].size());
    uint32_t pages_reported = 0;
    for (const HiveRecovery::LogUse &use : recovery.applied) pages_reported += use.pages;
    EXPECT_EQ(pages_reported, pages);
    if (*c.stop_reason) EXPECT_NE(recovery.stop_reason.find(c.stop_reason), std::string::npos) << recovery.stop_reason;
    else EXPECT_EQ(recovery.stop_reason, "");
    if (*c.warning) {
        // Exactly one warning, asserted so that the index below is valid.
        ASSERT_EQ(recovery.warnings.size(), 1u);
        EXPECT_NE(recovery.warnings[0].find(c.warning), std::string::npos) << recovery.warnings[0];
    } else {
        // The text after << is evaluated only when the check fails, and then there is a first
        // warning to show.
        EXPECT_TRUE(recovery.warnings.empty()) << recovery.warnings[0];
    }
    EXPECT_EQ(recovery.base_block_from_log, c.base_block_from_log);
    EXPECT_EQ(recovery.mended, c.mended);

    // The base block: whole, its checksum right, its bins size the image's; after a replay both sequence
    // numbers those of the last entry applied.
    ASSERT_GE(image.size(), HIVE_BASE_BLOCK_BYTES);
    // Holds for every row: a checksum damaged in the primary or made stale by new sequence numbers
    // must have been put right, and the image must end exactly where the bins do.
    EXPECT_EQ(get32(image, HIVE_BASE_BLOCK_CHECKSUM_OFFSET), hive_base_block_checksum(bytes_of(image)));
    EXPECT_EQ(image.size(), HIVE_BASE_BLOCK_BYTES + bins_size(image));
    // The base block must be a primary file's even when it was taken from a log.
    EXPECT_EQ(get32(image, 28), 0u);
    if (!applied.empty()) {
        // Equal numbers make the recovered hive clean: after four entries from 100 on, both are
        // 103. After a stop they are those of the last entry that was applied, not of the one that
        // failed.
        EXPECT_EQ(get32(image, 4), dirty.entry_sequences[applied.back()]);
        EXPECT_EQ(get32(image, 8), dirty.entry_sequences[applied.back()]);
        // Bit 0 of the entry's flags has to arrive in the base block, at offset 144.
        EXPECT_EQ(image[144] & 1, static_cast<char>(c.options.entry_flags & 1));
    } else if (c.state != HIVE_RECOVERY_CLEAN) {
        // Nothing was replayed, so the image must not pass for a clean hive.
        EXPECT_NE(get32(image, 4), get32(image, 8));  // still dirty
    }

    // The bins page by page, and what libhivex reads of them.
    EXPECT_EQ(first_wrong_page(image, dirty, applied, unit), -1);
    // A complete chain must give NEW byte for byte, its length included, and libhivex must read
    // the same values from it.
    if (applied.size() == dirty.entry_pages.size()) {
        EXPECT_EQ(image.substr(HIVE_BASE_BLOCK_BYTES), bins_of(pair.new_hive));
        EXPECT_EQ(values_of(image), values_of(pair.new_hive));
    } else if (applied.empty() && !c.mended) {
        EXPECT_EQ(image.substr(HIVE_BASE_BLOCK_BYTES), bins_of(pair.old_hive));
        EXPECT_EQ(values_of(image), values_of(pair.old_hive));
    }
    if (c.mended && primary_size < HIVE_BASE_BLOCK_BYTES + bins_size(pair.old_hive)) {
        // Strictly less: the bytes that remain of the cut bin must not be counted as bins.
        EXPECT_LT(bins_size(image), primary_size - HIVE_BASE_BLOCK_BYTES);
        EXPECT_NE(values_of(image), "unreadable");
    }
}

TEST(HiveRecoveryReplay, NewFormatLogsGiveTheNewHiveOrStopWhereTheChainBreaks) {
    // Without growth no row would show whether the recovery extends the image and its bins size.
    ASSERT_GT(bins_size(hive_pair().new_hive), bins_size(hive_pair().old_hive));  // the cases grow the bins
    for (const ReplayCase &c : replay_cases()) check_replay(c, PAGE);
}

TEST(HiveRecoveryReplay, OldFormatLogsApplyBinByBin) {
    // Old-format logs are compared in steps of 512 bytes, finer than a page.
    for (const ReplayCase &c : old_format_cases()) check_replay(c, 512);
}

TEST(HiveRecoveryBaseBlock, AFileWithoutABaseBlockToBeHadIsNoHive) {
    const HivePair &pair = hive_pair();
    DirtyHive dirty;
    std::string error;
    ASSERT_TRUE(dirty_hive_make(pair.old_hive, pair.new_hive, DirtyHiveOptions(), &dirty, &error)) << error;
    // Still begins with "regf", so it fails for its length and not for its signature.
    const std::string short_primary = dirty.primary.substr(0, 1000);
    struct Case {
        const char *what;
        std::string primary;
        bool use_logs;
        const char *reason;
    };
    // The wrong signature is refused although sound logs are at hand: a log can replace a damaged
    // base block but can't turn some other file into a hive.
    const Case CASES[] = {
        {"no regf", "regx" + dirty.primary.substr(4), true, "not a hive file (it does not begin with \"regf\")"},
        {"empty", "", true, "not a hive file (it does not begin with \"regf\")"},
        {"shorter than its base block, no logs used", short_primary, false,
         "the file is shorter than a hive's 4096-byte base block (it has 1000 bytes)"},
    };
    for (const Case &c : CASES) {
        std::string image = c.primary;
        HiveRecovery recovery;
        std::string reason;
        EXPECT_FALSE(hive_recover(&image, logs_of(dirty), c.use_logs, &recovery, &reason)) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
    std::string image = short_primary;
    HiveRecovery recovery;
    // Logs are allowed here but there are none, which adds a second half to the reason.
    EXPECT_FALSE(hive_recover(&image, {}, true, &recovery, &error));
    EXPECT_EQ(error, "the file is shorter than a hive's 4096-byte base block (it has 1000 bytes), and no transaction "
                     "log holds a base block to replace it");

    // With a log, the base block comes from it, and the bins are what its entries hold of them.
    image = short_primary;
    // The primary has no bins left at all, so everything the image holds comes from the log's
    // entries.
    ASSERT_TRUE(hive_recover(&image, logs_of(dirty), true, &recovery, &error)) << error;
    EXPECT_TRUE(recovery.base_block_from_log);
    // Mended as well, since the bins of the entries need not reach as far as the log's base block
    // says; the second warning goes with that.
    EXPECT_TRUE(recovery.mended);
    ASSERT_EQ(recovery.warnings.size(), 2u);
    EXPECT_EQ(recovery.warnings[0], "the file is shorter than a hive's 4096-byte base block (it has 1000 bytes); the "
                                    "base block is taken from OUT.LOG1");
    EXPECT_EQ(image.size(), HIVE_BASE_BLOCK_BYTES + bins_size(image));
    EXPECT_EQ(get32(image, HIVE_BASE_BLOCK_CHECKSUM_OFFSET), hive_base_block_checksum(bytes_of(image)));
    // Compared only as far as the image reaches: what it kept must be the beginning of NEW's bins.
    EXPECT_EQ(image.substr(HIVE_BASE_BLOCK_BYTES), pair.new_hive.substr(HIVE_BASE_BLOCK_BYTES, bins_size(image)));
}

// The command's exit status, or -1 when it did not end by itself, for instance by a signal.
int run(const std::string &command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HiveDirtyCommand, WritesTheDirtyHiveAndExactlyItsLogsUnderTheNamesAsked) {
    const HivePair &pair = hive_pair();
    const std::string folder = make_scratch_folder();
    write_file(folder + "/old", pair.old_hive);
    write_file(folder + "/new", pair.new_hive);
    // A log of the other case, left in the way: the command has to remove it, or a later reader
    // could find logs of two different runs beside the hive.
    write_file(folder + "/out.LOG1", "left by an earlier run");
    const std::string command = std::string(HIVE_DIRTY_PATH) + " ";
    // The options go in front of the three paths. Each run writes the error file anew, so it holds
    // the messages of the last run only.
    const std::string files = " " + folder + "/old " + folder + "/new " + folder + "/out 2>" + folder + "/errors";
    ASSERT_EQ(run(command + "--entries 3 --split --lower-case" + files), 0) << read_file(folder + "/errors");
    std::vector<HiveLog> logs;
    // With --lower-case the suffixes are small as well. LOG1 is put first here although LOG2 holds
    // the start of the chain, so the recovery must find the order from the sequence numbers.
    for (const char *name : {"out.log1", "out.log2"}) logs.push_back(HiveLog{name, read_file(folder + "/" + name)});
    EXPECT_NE(access((folder + "/out.LOG1").c_str(), F_OK), 0);
    std::string image = read_file(folder + "/out"), error;
    HiveRecovery recovery;
    ASSERT_TRUE(hive_recover(&image, logs, true, &recovery, &error)) << error;
    EXPECT_EQ(recovery.state, HIVE_RECOVERY_REPLAYED);
    ASSERT_EQ(recovery.applied.size(), 2u);
    EXPECT_EQ(recovery.applied[0].path, "out.log2");
    EXPECT_EQ(values_of(image), values_of(pair.new_hive));

    // --entries takes the path after it as its number, a mistake in the command line, which gives
    // 2.
    EXPECT_EQ(run(command + "--entries" + files), 2);
    // Both options are well formed but contradict each other; that is a failure of the work asked
    // for and gives 1, with a message.
    EXPECT_EQ(run(command + "--old-format --entries 2" + files), 1);
    EXPECT_NE(read_file(folder + "/errors").find("the old format has no log entries"), std::string::npos);
}

}  // namespace
