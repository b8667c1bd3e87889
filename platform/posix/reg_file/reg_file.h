// Reading and rewriting .reg files: the loader, the index of where values stand, and the rewrite of values.
//
// Every reader here reads with the format's one grammar (format/reg_grammar.h): the loader (reg_file_load,
// reg_file_load.cpp) parses a mapped file once, in threads, straight into staging for the tree, and words
// the refusal of a broken file itself; the index (reg_file_index, reg_file_index.cpp) finds where each
// value's lines stand, for the writer (reg_file_write.cpp), which must replace exactly the lines of one
// value, and reads a value's lines back with reg_file_read_value_lines. Data reach the tree in the
// single-byte interface's form (UTF-8 text).
#ifndef HIVEHOUND_PLATFORM_POSIX_REG_FILE_H
#define HIVEHOUND_PLATFORM_POSIX_REG_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "format/reg_format.h"
#include "platform/posix/commit/file_commit.h"
#include "platform/registry.h"

class RegistrySource;
struct RegistryKey;
struct RegistryTree;
struct RegistryValue;

enum RegFileEncoding { REG_FILE_UTF8, REG_FILE_UTF8_BOM, REG_FILE_UTF16LE };
enum RegFileVersion { REG_FILE_REGEDIT4, REG_FILE_VERSION_5 };

struct RegFileError {
    size_t line = 0;  // 1-based
    std::string reason;
};

// How many of a file's first bytes reg_file_head_refuses looks at: a header line, after any blank lines,
// ends well within them.
constexpr size_t REG_FILE_HEAD_BYTES = 64 * 1024;

// True when `head`, the first bytes of a file of `file_size` bytes (all of it when they are that many),
// shows already that the file is no registry file; *error then holds what reg_file_load says of the whole
// file. False when only more of the file could tell. So a file that is refused at its first line costs the
// reading of its head, however large it is.
bool reg_file_head_refuses(std::string_view head, uint64_t file_size, RegFileError *error);

// Where a loaded file goes and what its keys get.
struct RegFileLoadTarget {
    const std::string *path;                // for notes
    RegistryTree *tree;
    RegistrySource *source;                 // what the values' `source` names
    uint16_t source_index;                  // the tree's number for it
    bool writable;                          // false: the keys it names open for reading only
    std::set<std::string> *unknown_roots;   // upper-cased root names already noted for this file
    // Keys whose last section in this file was spelled [HKEY_CLASSES_ROOT\...]; see reg_file_source.cpp.
    std::unordered_set<const RegistryKey *> *classes_spelled;
    bool *committing;  // set once the load begins to change the tree (a failure after that leaves part of it)
};

enum RegFileLoadResult {
    REG_FILE_LOADED,  // committed to the tree
    REG_FILE_BROKEN,  // refused (a syntax error, *error says where and why); nothing was committed
};

// Loads the file's `bytes` (a mapping that outlives the tree's use of it: values that no search reads keep
// pointing into it, and a UTF-16 file's bytes start on a 16-bit boundary, as a mapping's do) into the
// target's tree; see reg_file_load.cpp. Notes (unknown roots, a root that cannot be deleted) go to standard
// error as the file is committed.
RegFileLoadResult reg_file_load(std::string_view bytes, const RegFileLoadTarget &target, RegFileError *error);

// One value as its lines say it, read with the format's grammar: the name as the file spells it, the type and
// data in the single-byte interface's form (texts as UTF-8; hex data of the text types of a version-5 file
// decoded from UTF-16LE, without an odd last byte, which `odd_text_byte` then tells), and the data's form.
struct RegFileValueRead {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
    RegValueForm form = REG_FORM_STRING;
    bool odd_text_byte = false;
};

// Reads `lines` (a value's lines from a file of `encoding` and `version`, the last one's line end included
// or not) as they read in that file. False unless they hold exactly one value ("name"=- is none).
bool reg_file_read_value_lines(RegFileEncoding encoding, RegFileVersion version, std::string_view lines,
                               RegFileValueRead *value);

// Decodes the data of a value that reg_file_load left in the file (data_form VALUE_DATA_IN_SOURCE).
void reg_file_decode_data(const RegistryValue &value, std::string *out);

// Where one value stands in a file, as a merge of that file alone sees it: bytes [begin, end) hold its
// lines, the last one's line end included when it has one.
struct RegFileValueSpot {
    bool live = false;        // false after a "name"=- line
    uint32_t generation = 0;  // that of its key when it was filed: a value of before a [-key] line is gone
    size_t begin = 0, end = 0;
};

const uint32_t REG_FILE_NO_KEY = UINT32_MAX;

// A key of the index: every key that a section names, and every key above it. Laid out without padding
// (48 bytes), as a file has one for every section.
struct RegFileKeySpot {
    uint64_t path_hash = 0;   // of its path (reg_file_key_spot_path), whose last part RegFileIndex::key_paths holds
    size_t section_end = 0;   // end of the last line of its last live section: where a new value goes
    size_t path_offset = 0;
    uint32_t generation = 0;  // counts the [-key] lines that dropped it
    uint32_t parent = REG_FILE_NO_KEY, first_child = REG_FILE_NO_KEY, next_sibling = REG_FILE_NO_KEY;
    uint32_t path_length = 0;
    bool live = false;        // it has a live section in the file; only such a key takes values
};

// An allocator that leaves new elements of a plain type unset, for the index's large arrays that threads
// fill in parts: clearing them first, on one thread, would cost about as much as filling them.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U> &) {}
    template <typename U>
    void construct(U *at) {
        ::new (static_cast<void *>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U *at, Args &&...args) {
        ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
    }
};

// A value's name in the index: its key and a 64-bit hash of its upper-cased name. Two names of one key with
// the same hash would share a spot, so a caller checks the name in the spot's lines before it acts on it.
struct RegFileValueId {
    uint32_t key;
    uint64_t name_hash;
};

// A value's slot, 24 bytes: its spot packed into `state` (generation and live) and `place` (the beginning in
// the low 48 bits, which hold any offset of a file that can be mapped, and the length of its lines in the
// high 16). Lines of REG_FILE_LONG_LINES bytes or more keep that mark as their length, and their length in
// RegFileIndex::long_lengths, by beginning: few values are so long, and most values' lines are short.
struct RegFileValueSlot {
    uint64_t name_hash = 0;
    uint32_t key = REG_FILE_NO_KEY;  // REG_FILE_NO_KEY: an empty slot
    uint32_t state = 0;              // generation << 1 | live
    uint64_t place = 0;
};

const uint64_t REG_FILE_LONG_LINES = 0xFFFF;
const int REG_FILE_PLACE_BEGIN_BITS = 48;

inline size_t reg_file_slot_begin(const RegFileValueSlot &slot) {
    return static_cast<size_t>(slot.place & ((uint64_t{1} << REG_FILE_PLACE_BEGIN_BITS) - 1));
}

inline uint64_t reg_file_slot_length_field(const RegFileValueSlot &slot) {
    return slot.place >> REG_FILE_PLACE_BEGIN_BITS;
}

// A key's generation as a slot keeps it, to compare with a spot's: the low 31 bits.
inline uint32_t reg_file_spot_generation(uint32_t key_generation) { return key_generation & 0x7FFFFFFFu; }

// Moves the slot's beginning to `begin`, its length unchanged.
inline void reg_file_slot_move(RegFileValueSlot *slot, size_t begin) {
    slot->place = (slot->place & ~((uint64_t{1} << REG_FILE_PLACE_BEGIN_BITS) - 1)) | static_cast<uint64_t>(begin);
}

// Where every key and value of a file stands. Keys and values are found through open-addressing tables
// (power-of-two slot arrays, probed in turn, at most half full): one or two cache misses a lookup, where
// node-based maps cost an allocation and a miss for every entry of a file of a million values.
struct RegFileIndex {
    std::vector<RegFileKeySpot> keys;
    // The last part of every key's path, one after the other: the rest of the path is its parent's.
    std::vector<char, UnsetAllocator<char>> key_paths;
    std::vector<uint32_t> key_slots;    // a key's number + 1, or 0 for an empty slot
    std::vector<RegFileValueSlot> value_slots;
    size_t value_count = 0;
    std::unordered_map<size_t, size_t> long_lengths;  // by beginning: see RegFileValueSlot
};

// The spot that a filled slot of `index` holds.
RegFileValueSpot reg_file_slot_spot(const RegFileIndex &index, const RegFileValueSlot &slot);

// Packs `spot` into the slot. Lines too long for the slot's length go into index->long_lengths, or, when
// `long_lengths` is given, into that list (for a thread that shares the index), to be added later.
void reg_file_slot_set(RegFileIndex *index, RegFileValueSlot *slot, const RegFileValueSpot &spot,
                       std::vector<std::pair<size_t, size_t>> *long_lengths = nullptr);

// The hash of a value name in the index, upper-cased as the registry compares names.
uint64_t reg_file_name_hash(std::string_view name);

// The live key at `path` (reg_file_key_spot_path), or REG_FILE_NO_KEY.
uint32_t reg_file_find_key(const RegFileIndex &index, const std::string &path);

// The key at `path` when the file names it only as a parent: it has no live section, but a key below it
// has one. REG_FILE_NO_KEY otherwise.
uint32_t reg_file_find_parent_key(const RegFileIndex &index, const std::string &path);

// True when live key `key` has the live value `name`, with *spot where it stands. See RegFileValueId about
// checking its name.
bool reg_file_find_value(const RegFileIndex &index, uint32_t key, std::string_view name, RegFileValueSpot *spot);

// Sets the spot of value `id`, which is added when missing. May move every slot.
void reg_file_set_value(RegFileIndex *index, RegFileValueId id, const RegFileValueSpot &spot);

// The path of key number `key`.
std::string reg_file_key_path(const RegFileIndex &index, uint32_t key);

// A change that this run accepted and that is not in the file yet.
struct RegFileChange {
    uint64_t sequence = 0;  // acceptance order: new values of one key are added in it
    int root = 0;
    std::vector<std::string> key;
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
    // The value as the file held it when this run first accepted a change of it; unchecked for a value that
    // the caller created.
    bool checked = false;
    DWORD expected_type = REG_NONE;
    std::string expected_data;
    // The commit policy's tickets of the accepted changes that this one holds (a later change of the same
    // value joins the earlier one): a commit that does not write it fails them all.
    std::vector<uint64_t> tickets;
};

// A digest of a file's bytes: enough to tell whether a file still holds the bytes this run last read or
// wrote, without keeping them.
struct RegFileDigest {
    uint64_t size = 0, low = 0, high = 0;
    bool operator==(const RegFileDigest &other) const {
        return size == other.size && low == other.low && high == other.high;
    }
};

// The digest of `bytes` (on threads for a large file), and the same of bytes given piece by piece, as a
// commit digests what it writes: the same digest wherever the pieces are cut.
RegFileDigest reg_file_digest(std::string_view bytes);
RegFileDigest reg_file_digest_of_pieces(const std::vector<std::string_view> &pieces);

// Work of the writer that runs on a thread of its own beside the walk (see RegFileImage). Empty until
// started; reg_file_task_wait returns once the work is over (at once for an empty task) and empties it.
// A fork waits for every task under way first, so a child never holds the half of one.
struct RegFileTaskState;
struct RegFileTask {
    std::shared_ptr<RegFileTaskState> state;
};

// Runs `work` on a thread of its own (or here, when no thread can be had), told in *task.
void reg_file_task_start(RegFileTask *task, std::function<void()> work);
void reg_file_task_wait(RegFileTask *task);

// What the writer knows of one file as this run last read or wrote it: its form, a digest of its bytes,
// where every key and value stands, and the changes accepted since. Empty (`valid` false) until the first
// write. A caller keeps one per file and never changes it.
struct RegFileImage {
    bool valid = false;
    RegFileEncoding encoding = REG_FILE_UTF8;
    RegFileVersion version = REG_FILE_VERSION_5;
    RegFileDigest digest;
    // The file's identity and times when it was last read or written: a file that still shows them is
    // taken to hold the same bytes at the write call (the commit checks the digest).
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    RegFileIndex index;
    std::map<std::string, RegFileChange> pending;  // by key path, "\n" and the upper-cased value name
    uint64_t next_sequence = 0;
    bool links_reported = false;
    bool replacement_reported = false;  // the file's replacement by a link or another owner's file, said once
    // The file as the loader checked it, until the first write has indexed it: its bytes (a mapping that
    // the source keeps) and its identity and times, in the form of the fields above.
    std::string_view loaded_bytes;
    bool loaded_known = false;
    uint64_t loaded_device = 0, loaded_inode = 0, loaded_size = 0;
    int64_t loaded_modified_ns = 0, loaded_changed_ns = 0;
    // The index and the digest of the loaded bytes, while threads of their own make them (reg_file_prepare,
    // and the first write's digest): until a task is waited for, what it fills is its own (index_task:
    // `index`, `encoding`, `version` and `prepared`; digest_task: `digest`).
    RegFileTask index_task, digest_task;
    bool prepared = false;  // the index task indexed the loaded bytes
};

// Starts indexing the loaded file, and digesting it, on threads of their own, so that the index is ready,
// or nearly, when the first change comes: for a run that is going to write. Nothing when the image knows
// the file already, or knows no loaded bytes.
void reg_file_prepare(RegFileImage *image);

// Waits for the image's tasks: before the bytes they read go, or before the image is dropped.
void reg_file_image_settle(RegFileImage *image);

// On a value whose data the loader put in the tree (not VALUE_DATA_IN_SOURCE): its text, UTF-16 in hex form,
// has an odd number of bytes, whose last one the tree does not hold (RegistryValue::source_flags).
constexpr uint8_t REG_FILE_ODD_TEXT_BYTE = 1;

// True when a change of value `name` to `data` may be accepted now and checked against the file only once
// the index that reg_file_prepare began is ready: it is not ready yet, the file is still the one loaded and
// could be written now, and neither the name nor the data hold bytes that the value's form in the file
// could refuse. What else a check could refuse is the caller's to rule out (reg_file_source.cpp). Says
// nothing on standard error.
bool reg_file_change_may_wait(const CommitTarget &target, const RegFileImage &image, const std::string &name,
                              const std::string &data);

// Tells the writer which file the loader checked: `bytes` (valid while the image lives) with the identity
// and times of `info`. A first write that finds the file so saves reading and checking it again.
void reg_file_image_loaded(RegFileImage *image, std::string_view bytes, const struct stat &info);

// Runs work(i) for each i in [0, count): 0 on the caller's thread, the others on threads of their own (or on
// the caller's, one after the other, when no thread can be had). Returns when all are done.
void reg_file_run_in_threads(size_t count, const std::function<void(size_t)> &work);

// The index's name for a key: the root's number, then "\" and each part upper-cased.
std::string reg_file_key_spot_path(int root, const std::vector<std::string> &key);

// Fills image->index, encoding and version from the file's bytes (reg_file_index.cpp). `checked`: the bytes
// are a file that the loader has parsed without error, so a scan that reads only what the index needs will
// do; otherwise the grammar checks every line, and a syntax error gives false with *error filled (the
// loader's reason and line).
bool reg_file_index(std::string_view bytes, bool checked, RegFileImage *image, RegFileError *error);

// Accepts a change of value `name` of the key `root`\`key` of the .reg file `target` (pinned when it was
// loaded; `path` is its name as the user gave it, for messages), to be written by the next reg_file_commit.
// It looks at the file (its identity and times; it is read and indexed again only when they changed since
// this run last read or wrote it) and checks the value against it. A file that was replaced by a link or by
// a file of another owner since (file_commit.h, invariant 8) is refused with ERROR_ACCESS_DENIED, said once.
// `old_type` and `old_data`: the value as the caller read it. When given, the value must still be in the file
// with that type and those data (or be this run's own pending change): ERROR_FILE_NOT_FOUND if it is gone,
// ERROR_WRITE_FAULT if another program changed it meanwhile (its change is kept). When null, a missing value
// is added to the key's last section. ERROR_NO_UNICODE_TRANSLATION: the data hold bytes that the value's
// form in this file cannot store (a UTF-16 form and bytes that are not UTF-8). ERROR_INVALID_DATA: the
// value's UTF-16 text in the file has an odd byte count, whose last byte a rewrite would drop. Returns
// ERROR_SUCCESS or a status for FormatMessageA; on failure nothing is accepted and the reason is on
// standard error. On success *accepted (when asked for) is the pending change that now holds this one,
// valid until the next commit.
LONG reg_file_accept_change(CommitTarget *target, const std::string &path, int root,
                            const std::vector<std::string> &key, const std::string &name, DWORD type,
                            const std::string &data, const DWORD *old_type, const std::string *old_data,
                            RegFileImage *image, RegFileChange **accepted = nullptr);

// Writes every pending change into the file in one atomic replacement, under the file's lock (see
// reg_file_write.cpp for what is on disk when). A change whose value another program changed since its
// acceptance is not written; that, and a file that cannot be replaced, are reported on standard error and
// make the result false; so does a file replaced since this run read it (file_commit.h, invariant 8), which
// is not written at all. The tickets of each change not written are failed with the commit policy
// (commit_policy_change_failed) with the status that says why. Nothing is pending afterwards.
bool reg_file_commit(CommitTarget *target, const std::string &path, RegFileImage *image);

#endif
