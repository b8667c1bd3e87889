// Changing values of a .reg file: changes are accepted one by one and written in batches, each batch in one
// atomic replacement of the file, safely against crashes, signals and other runs.
//
// Invariants:
//  1. A change is accepted (reg_file_accept_change) after a look at the file: its identity and times, and a
//     fresh read and index of it only when they changed since this run last read or wrote it. The value is
//     checked there against the file, so a change made from data that are no longer there fails at once.
//     An accepted change stays in memory (RegFileImage::pending) until the commit; the file is untouched.
//  2. A commit (reg_file_commit) writes all pending changes at once. The file is replaced as a whole
//     through platform/posix/commit/file_commit.h, under its lock file, which every writer of the file
//     waits for: the path names the old or the new file at every moment, the new one is fsynced before the
//     rename and the folder after it, signals cannot stop a replacement half way, the new file keeps the old
//     one's mode, owner, group and extended attributes (ACLs included), and temporary files that a killed
//     writer left are removed by the next writer. The file is reached only through the folder pinned when it
//     was loaded and never through a link; one replaced since by a link or by a file of another owner is not
//     written. A file with other hard links is not written unless HIVEHOUND_SPLIT_LINKS=1.
//  3. Under the lock a commit reads the whole file and works from those bytes alone, so it never works from
//     a stale copy and two runs lose none of each other's changes. Bytes whose digest is that of the file as
//     this run last read or wrote it are taken to be that file (timestamps tick too coarsely to prove a file
//     unchanged, and inode numbers are reused), and the index is used; otherwise the bytes are indexed
//     again. Each pending change is checked once more against them: a value that another program changed
//     after the change was accepted keeps the other program's data, and the change is reported on standard
//     error as not written. Every change that a commit does not write fails its tickets with the commit
//     policy, with the status that says why, so that nothing reports it as written. A file that another
//     program cuts short in place while the commit reads it (file_mapping.h) is not replaced at all.
//  4. Only the lines of the changed values are replaced (or a new value's lines are added after the last
//     line of its key's last section); every other byte of the file is copied as it was. New lines use the
//     file's encoding and the line end found beside them. A value's data that its form in this file cannot
//     store (bytes that are not UTF-8, in a UTF-16 form) are refused at acceptance: what is written reads
//     back as exactly the bytes that were accepted. So is a change of a value whose UTF-16 text has an odd
//     byte count: its last byte is no part of the text served, and a rewrite would drop it.
//  5. On every failure the file is left as it was; the index is changed only once the new file is in place.
//
// What a crash can lose: the changes accepted since the last commit. The commit policy
// (platform/posix/commit/commit_policy.h) commits within a second of a change, before a prompt, at exit and
// on SIGINT, SIGTERM and SIGHUP, so a SIGKILL or a power cut loses at most the last second's changes, and the
// file is always whole.
//
// Cost: accepting a change is a few system calls (stat, and a read of the value's own lines) plus the parse of those
// lines. The first one indexes the file (reg_file_index.cpp): from the loader's mapping by a quick scan when the file
// is still the one loaded (on threads for a large file), else by reading and parsing it; later ones index it again only
// when another program changed it. A run that is going to write starts that scan of the loaded file beside its walk
// (reg_file_prepare), and the digest of those bytes after it, on threads of their own: a change that comes before the
// index is ready waits for it only where the check could refuse it (reg_file_change_may_wait; the others are checked
// once it is ready, see reg_file_source.cpp), and the digest is waited for by the first commit. A commit maps the file
// and digests it on threads, O(file size) at memory speed, builds each changed value's lines, and has the kernel copy
// the untouched stretches between them from the old file into the new one (copy_file_range; written from the mapping
// where it cannot), while other threads digest the new file's pieces; so a batch of any size costs one copy of the file
// plus one fsync, which is the floor. Memory: the first write's index and digest, and each commit, let the pages of the
// file's mappings go once they have read them (file_mapping_release), so the run never holds the whole file mapped
// while it also holds the index and a commit's own mapping of it. The index keeps no data, only the place of each
// value; moving the places after a commit is one pass over them, shared between threads for a large index.
//
// A symbolic link that the user named is followed when the file is loaded, once: the file it pointed at then
// is the one replaced, the link stays, and a link swapped in later is refused (file_commit.h, invariant 8).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "format/reg_format.h"
#include "format/reg_value_lines.h"
#include "format/text_encoding.h"
#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/commit/file_commit.h"
#include "platform/posix/reg_file/file_mapping.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

LONG report_failure(const std::string &path, const char *what, int error) {
    fprintf(stderr, "hivehound: cannot %s %s: %s\n", what, path.c_str(), strerror(error));
    return commit_status_from_errno(error);
}

// The value's form after the change: the one it had in the file while it still fits, else its natural one.
RegValueForm choose_form(bool has_old_form, RegValueForm old_form, DWORD type, const std::string &data) {
    const bool string_ok = reg_value_fits_string_form(type, data);
    const bool dword_ok = reg_value_fits_dword_form(type, data);
    if (has_old_form) {
        if (old_form == REG_FORM_STRING && string_ok) return REG_FORM_STRING;
        if (old_form == REG_FORM_DWORD && dword_ok) return REG_FORM_DWORD;
        if (old_form == REG_FORM_HEX) return REG_FORM_HEX;
    }
    return reg_value_natural_form(type, data);
}

// True when `text` survives the way to UTF-16 and back unchanged: valid UTF-8 (with the three-byte form of a
// lone surrogate that reading a file can give), and no pair of such forms that would join into one character.
bool survives_utf16(const std::string &text) { return utf16le_to_utf8(utf8_to_utf16le(text)) == text; }

// True when the value's lines in this file read back as exactly `name` and `data`: a UTF-16 file stores
// names and "..." texts as UTF-16, and a version-5 file stores text data in hex form as UTF-16 too.
bool form_holds(RegFileEncoding encoding, RegFileVersion version, RegValueForm form, const std::string &name,
                DWORD type, const std::string &data) {
    const bool data_as_utf16 = (form == REG_FORM_STRING && encoding == REG_FILE_UTF16LE) ||
                               (form == REG_FORM_HEX && reg_value_type_is_text(type) && version == REG_FILE_VERSION_5);
    if (data_as_utf16 && !survives_utf16(data)) return false;
    return encoding != REG_FILE_UTF16LE || survives_utf16(name);
}

std::string pending_id(int root, const std::vector<std::string> &key, const std::string &name) {
    return reg_file_key_spot_path(root, key) + "\n" + upper_ascii(name);
}

std::string key_display_path(int root, const std::vector<std::string> &key) {
    std::string path = tree_root_name(root).long_name;
    for (const std::string &part : key) path += "\\" + part;
    return path;
}

// A 128-bit digest through libxxhash's XXH3-128. The bytes are cut into blocks of DIGEST_BLOCK_BYTES, each
// digested on its own, and the blocks' digests, in order, with the size are digested once more. Blocks do
// not depend on each other, so a large file is digested by threads (digest_of_pieces), whatever pieces it
// comes in. Not cryptographic: it tells this run's own last bytes from a file that someone else changed,
// which no one crafts to collide.
const size_t DIGEST_BLOCK_BYTES = size_t{1} << 22;

RegFileDigest digest_of_blocks(const std::vector<XXH128_hash_t> &blocks, uint64_t size) {
    const size_t size_at = blocks.size() * sizeof(XXH128_canonical_t);
    std::vector<unsigned char> summary(size_at + sizeof size);
    for (size_t i = 0; i < blocks.size(); ++i) {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, blocks[i]);
        memcpy(&summary[i * sizeof canonical], &canonical, sizeof canonical);
    }
    for (size_t i = 0; i < sizeof size; ++i) summary[size_at + i] = static_cast<unsigned char>(size >> (8 * i));
    const XXH128_hash_t whole = XXH3_128bits(summary.data(), summary.size());
    RegFileDigest digest;
    digest.size = size;
    digest.low = whole.low64;
    digest.high = whole.high64;
    return digest;
}

// A file this large is digested on threads, or on a thread of its own while it is indexed or written.
const size_t DIGEST_APART_BYTES = size_t{4} << 20;

// The digest of the pieces one after the other, its blocks shared between threads for a large file. A block
// of a mapping lets its pages go once it is digested (file_mapping_release): a digest reads the whole file,
// and keeping it mapped whole would count a copy of it in the run's memory.
RegFileDigest digest_of_pieces(const std::vector<std::string_view> &pieces) {
    std::vector<uint64_t> starts;  // of each piece in the whole
    uint64_t size = 0;
    for (std::string_view piece : pieces) {
        starts.push_back(size);
        size += piece.size();
    }
    const size_t blocks = static_cast<size_t>((size + DIGEST_BLOCK_BYTES - 1) / DIGEST_BLOCK_BYTES);
    std::vector<XXH128_hash_t> digests(blocks);
    const size_t threads = std::max<size_t>(1, std::min<size_t>(usable_processors(), blocks / 4));
    reg_file_run_in_threads(threads, [&](size_t i) {
        XXH3_state_t *state = XXH3_createState();
        if (!state) abort();  // a few hundred bytes; a run that cannot have them cannot go on either
        for (size_t block = blocks * i / threads; block < blocks * (i + 1) / threads; ++block) {
            const uint64_t begin = uint64_t{block} * DIGEST_BLOCK_BYTES;
            const uint64_t end = std::min<uint64_t>(size, begin + DIGEST_BLOCK_BYTES);
            XXH3_128bits_reset(state);
            size_t at = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
            for (uint64_t done = begin; done < end; ++at) {
                const std::string_view part =
                    pieces[at].substr(static_cast<size_t>(done - starts[at]), static_cast<size_t>(end - done));
                XXH3_128bits_update(state, part.data(), part.size());
                file_mapping_release(part.data(), part.size());
                done += part.size();
            }
            digests[block] = XXH3_128bits_digest(state);
        }
        XXH3_freeState(state);
    });
    return digest_of_blocks(digests, size);
}

RegFileDigest digest_of(std::string_view bytes) { return digest_of_pieces({bytes}); }

void remember_identity(RegFileImage *image, const struct stat &info) {
    image->device = static_cast<uint64_t>(info.st_dev);
    image->inode = static_cast<uint64_t>(info.st_ino);
    image->size = static_cast<uint64_t>(info.st_size);
    image->modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    image->changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

bool identity_unchanged(const RegFileImage &image, const struct stat &info) {
    RegFileImage now;
    remember_identity(&now, info);
    return image.valid && now.device == image.device && now.inode == image.inode && now.size == image.size &&
           now.modified_ns == image.modified_ns && now.changed_ns == image.changed_ns;
}

bool loaded_unchanged(const RegFileImage &image, const struct stat &info) {
    RegFileImage now;
    remember_identity(&now, info);
    return image.loaded_known && now.device == image.loaded_device && now.inode == image.loaded_inode &&
           now.size == image.loaded_size && now.modified_ns == image.loaded_modified_ns &&
           now.changed_ns == image.loaded_changed_ns;
}

// Indexes the file's bytes into the image, keeping its pending changes (see reg_file_index.cpp for
// `checked`). On a syntax error the image is left invalid and *error says where.
bool index_bytes(std::string_view bytes, bool checked, RegFileImage *image, RegFileError *error) {
    reg_file_image_settle(image);
    image->valid = false;
    image->loaded_known = false;  // the index is this run's knowledge of the file from now on
    bool indexed = false;
    const bool apart = bytes.size() >= DIGEST_APART_BYTES;
    reg_file_run_in_threads(apart ? 2 : 1, [&](size_t i) {
        if (i == 1 || !apart) image->digest = digest_of(bytes);
        if (i == 0) indexed = reg_file_index(bytes, checked, image, error);
    });
    if (!indexed) return false;
    image->valid = true;
    return true;
}

// Reads the file to its end into *bytes; `expected_size` (from fstat) lets one read fill it, and a file that
// grew meanwhile is still read whole.
bool read_all(int fd, size_t expected_size, std::string *bytes) {
    bytes->resize(expected_size + 1);  // one byte more, so that the end is seen by a read that gets 0
    size_t done = 0;
    for (;;) {
        if (done == bytes->size()) bytes->resize(bytes->size() * 2);
        const ssize_t got = pread(fd, &(*bytes)[done], bytes->size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes->resize(done);
    return true;
}

// A digest that no bytes have: that of a digest task that ran out of memory, so that the commit indexes the
// file again rather than trust an index that nothing vouches for.
const RegFileDigest NO_DIGEST{UINT64_MAX, 0, 0};

// The index of the loaded bytes, made beside the walk when reg_file_prepare started it (else started now and
// waited for); the digest is waited for only by the commit.
void index_loaded(RegFileImage *image) {
    reg_file_prepare(image);
    reg_file_task_wait(&image->index_task);
    image->valid = image->prepared;
    image->loaded_known = false;  // the index is this run's knowledge of the file from now on
}

bool read_range(int fd, size_t begin, size_t end, std::string *bytes) {
    bytes->resize(end - begin);
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t got = pread(fd, &(*bytes)[done], bytes->size() - done, static_cast<off_t>(begin + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::string encode_text(RegFileEncoding encoding, const std::string &text) {
    return encoding == REG_FILE_UTF16LE ? utf8_to_utf16le(text) : text;
}

// The file mapped for reading (file_mapping.h), unmapped when this goes. Faster than reading it into memory
// of its own (no copy, no fresh pages to clear). A program that cuts the file short in place meanwhile
// leaves zero bytes to read where its end was, and the mapping marked cut short: the commit then renames
// nothing over the file.
struct MappingClosedAtEnd {
    FileMapping mapping;
    ~MappingClosedAtEnd() { file_mapping_close(&mapping); }
};

// What one value's lines say, read from those lines alone.
struct ValueAsWritten : RegFileValueRead {
    bool ok = false;
};

// Reads a value's lines (the bytes of its spot) as they read in the whole file.
ValueAsWritten read_value_lines(const RegFileImage &image, std::string_view lines) {
    ValueAsWritten value;
    value.ok = reg_file_read_value_lines(image.encoding, image.version, lines, &value);
    return value;
}

// The line end that ends the bytes just before `offset`, or "" when there is none.
std::string line_end_before(std::string_view bytes, RegFileEncoding encoding, size_t offset) {
    if (encoding == REG_FILE_UTF16LE) {
        if (offset < 2 || bytes.compare(offset - 2, 2, "\n\0", 2) != 0) return "";
        if (offset >= 4 && bytes.compare(offset - 4, 2, "\r\0", 2) == 0) return std::string("\r\0\n\0", 4);
        return std::string("\n\0", 2);
    }
    if (offset < 1 || bytes[offset - 1] != '\n') return "";
    return offset >= 2 && bytes[offset - 2] == '\r' ? "\r\n" : "\n";
}

// The line end that new lines get: the one at `near` (an offset just after a line), else the file's first,
// else the usual one of the file's form.
std::string style_line_end(std::string_view bytes, RegFileEncoding encoding, size_t near) {
    std::string found = line_end_before(bytes, encoding, near);
    if (!found.empty()) return found;
    const size_t step = encoding == REG_FILE_UTF16LE ? 2 : 1;
    for (size_t at = step; at <= bytes.size(); at += step) {
        found = line_end_before(bytes, encoding, at);
        if (!found.empty()) return found;
    }
    return encoding == REG_FILE_UTF16LE ? std::string("\r\0\n\0", 4) : std::string("\r\n");
}

std::string encode_lines(const std::vector<std::string> &lines, RegFileEncoding encoding, const std::string &line_end,
                         bool end_last_line) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += encode_text(encoding, lines[i]);
        if (i + 1 < lines.size() || end_last_line) out += line_end;
    }
    return out;
}

// One change as an edit of the file's bytes: [offset, offset + replaced) gives way to `text`. A new value
// replaces nothing; after a last line without a line end its text begins with one for that line.
struct Splice {
    size_t offset = 0;
    size_t replaced = 0;
    uint64_t sequence = 0;
    std::string text;
    uint32_t key = REG_FILE_NO_KEY;  // the changed value's key and name, to place it in the index after
    uint64_t name_hash = 0;
    bool adds = false;
    size_t value_start = 0;  // in `text`: where the value's own lines begin
    // A value of a key that the file names only as a parent: it goes at the end of the file, in a section
    // of its own that the first `section_bytes` of `text` open (the next such splice of the key shares it).
    bool new_section = false;
    size_t section_bytes = 0;
};

void fail_change(const RegFileChange &change, LONG status) {
    for (uint64_t ticket : change.tickets) commit_policy_change_failed(ticket, status);
}

// New sections come after every other splice at the end of the file, each key's values together.
bool splice_order(const Splice &a, const Splice &b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.new_section != b.new_section) return b.new_section;
    if (a.new_section && a.key != b.key) return a.key < b.key;
    return a.sequence < b.sequence;
}

// Lets the second and later new-section splices of one key go into the first one's section.
void share_new_sections(std::vector<Splice> *splices) {
    for (size_t i = 1; i < splices->size(); ++i) {
        Splice &splice = (*splices)[i];
        const Splice &before = (*splices)[i - 1];
        if (!splice.new_section || !before.new_section || before.key != splice.key) continue;
        splice.text.erase(0, splice.section_bytes);
        splice.value_start -= splice.section_bytes;
        splice.section_bytes = 0;
    }
}

std::string describe(const std::string &path, const RegFileChange &change) {
    return path + ": value \"" + change.name + "\" of " + key_display_path(change.root, change.key);
}

// Makes the splice of one pending change against `bytes`, indexed in `image`. False when the change cannot
// be written any more (reported on standard error), with *refusal the status that says why.
bool splice_for(const std::string &path, std::string_view bytes, const RegFileImage &image,
                const RegFileChange &change, Splice *splice, LONG *refusal) {
    const std::string key_path = reg_file_key_spot_path(change.root, change.key);
    uint32_t key = reg_file_find_key(image.index, key_path);
    const RegFileKeySpot *key_spot = key == REG_FILE_NO_KEY ? nullptr : &image.index.keys[key];
    RegFileValueSpot found;
    const RegFileValueSpot *spot = key_spot && reg_file_find_value(image.index, key, change.name, &found) ? &found : nullptr;
    const uint32_t parent_only = key_spot || change.checked ? REG_FILE_NO_KEY : reg_file_find_parent_key(image.index, key_path);
    ValueAsWritten now;
    if (spot) now = read_value_lines(image, bytes.substr(spot->begin, spot->end - spot->begin));
    if (spot && now.ok && !same_name(now.name, change.name)) spot = nullptr;  // another name of the same hash
    if (change.checked && (!spot || !now.ok || now.type != change.expected_type || now.data != change.expected_data)) {
        fprintf(stderr, "hivehound: %s was changed by another program after this run accepted its change; its "
                        "data are kept and this change is not written\n", describe(path, change).c_str());
        *refusal = ERROR_WRITE_FAULT;
        return false;
    }
    if (!spot && !key_spot && parent_only == REG_FILE_NO_KEY) {
        fprintf(stderr, "hivehound: %s: the key is gone from the file, so this change is not written\n",
                describe(path, change).c_str());
        *refusal = ERROR_FILE_NOT_FOUND;
        return false;
    }
    const RegValueForm form = choose_form(spot != nullptr, now.form, change.type, change.data);
    const std::string name_in_file = spot ? now.name : change.name;
    if (!form_holds(image.encoding, image.version, form, name_in_file, change.type, change.data)) {
        fprintf(stderr, "hivehound: %s: the file now keeps the value in a UTF-16 form, which cannot hold its new "
                        "data's bytes that are not UTF-8; this change is not written\n", describe(path, change).c_str());
        *refusal = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    const std::vector<std::string> lines =
        reg_value_lines(name_in_file, change.type, change.data, form, image.version == REG_FILE_VERSION_5);
    splice->sequence = change.sequence;
    splice->key = key;
    splice->name_hash = reg_file_name_hash(change.name);
    if (spot) {
        splice->offset = spot->begin;
        splice->replaced = spot->end - spot->begin;
        const std::string old_end = line_end_before(bytes, image.encoding, spot->end);
        splice->text = encode_lines(lines, image.encoding, style_line_end(bytes, image.encoding, spot->end),
                                    !old_end.empty());
        return true;
    }
    splice->adds = true;
    if (!key_spot) {
        splice->key = parent_only;
        splice->new_section = true;
        splice->offset = bytes.size();
        const std::string line_end = style_line_end(bytes, image.encoding, bytes.size());
        if (!bytes.empty() && line_end_before(bytes, image.encoding, bytes.size()).empty()) splice->text = line_end;
        splice->text += encode_lines({"", "[" + key_display_path(change.root, change.key) + "]"}, image.encoding,
                                     line_end, true);
        splice->section_bytes = splice->value_start = splice->text.size();
        splice->text += encode_lines(lines, image.encoding, line_end, true);
        return true;
    }
    splice->offset = key_spot->section_end;
    const std::string line_end = style_line_end(bytes, image.encoding, key_spot->section_end);
    if (line_end_before(bytes, image.encoding, key_spot->section_end).empty()) {
        splice->text = line_end;  // the line before had none: it gets one, and the new value's last goes without
        splice->value_start = line_end.size();
        splice->text += encode_lines(lines, image.encoding, line_end, false);
    } else {
        splice->text = encode_lines(lines, image.encoding, line_end, true);
    }
    return true;
}

const size_t MOVED_PER_THREAD = 1u << 17;  // value slots that make a thread of their own worth starting

// Moves every place in the index by the splices (sorted, made in the file), then places the changed values.
void apply_splices(RegFileImage *image, const std::vector<Splice> &splices) {
    // Growth of the file before each splice's old end, for moving the places that lie after it.
    std::vector<size_t> ends;
    std::vector<long long> growth_after;
    long long growth = 0;
    for (const Splice &splice : splices) {
        growth += static_cast<long long>(splice.text.size()) - static_cast<long long>(splice.replaced);
        ends.push_back(splice.offset + splice.replaced);
        growth_after.push_back(growth);
    }
    // A beginning at a splice's old end lies after it (an insertion there goes before it); an end at a
    // splice's offset lies before it (an insertion there goes after it).
    const auto moved_begin = [&](size_t offset) {
        const size_t count = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
        return count == 0 ? offset : static_cast<size_t>(static_cast<long long>(offset) + growth_after[count - 1]);
    };
    // Splices sorted by offset have sorted ends, and for an end the splices that count are those with
    // offset < end, which (as no two overlap) are those with old end <= end, except an insertion at it.
    const auto moved_end_fast = [&](size_t offset) {
        size_t count = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
        while (count > 0 && splices[count - 1].offset >= offset) --count;
        return count == 0 ? offset : static_cast<size_t>(static_cast<long long>(offset) + growth_after[count - 1]);
    };
    // Each place moves on its own: a large index is shared between threads. A value that no splice replaces
    // keeps its length (no splice falls within its lines), so only its beginning moves; those of long lines
    // are noted, to move their lengths' entries after.
    std::vector<RegFileKeySpot> &keys = image->index.keys;
    std::vector<RegFileValueSlot> &slots = image->index.value_slots;
    const size_t threads = std::max<size_t>(1, std::min<size_t>(usable_processors(), slots.size() / MOVED_PER_THREAD));
    std::vector<std::vector<std::pair<size_t, size_t>>> long_moves(threads);  // old and new beginning
    reg_file_run_in_threads(threads, [&](size_t i) {
        for (size_t at = keys.size() * i / threads; at < keys.size() * (i + 1) / threads; ++at)
            keys[at].section_end = moved_end_fast(keys[at].section_end);
        for (size_t at = slots.size() * i / threads; at < slots.size() * (i + 1) / threads; ++at) {
            RegFileValueSlot &slot = slots[at];
            if (slot.key == REG_FILE_NO_KEY) continue;
            const size_t begin = reg_file_slot_begin(slot);
            const size_t moved = moved_begin(begin);
            reg_file_slot_move(&slot, moved);
            if (reg_file_slot_length_field(slot) == REG_FILE_LONG_LINES) long_moves[i].emplace_back(begin, moved);
        }
    });
    std::unordered_map<size_t, size_t> long_lengths;
    for (const std::vector<std::pair<size_t, size_t>> &list : long_moves) {
        for (const std::pair<size_t, size_t> &move : list) long_lengths[move.second] = image->index.long_lengths.at(move.first);
    }
    image->index.long_lengths = std::move(long_lengths);
    long long before = 0;  // growth from the splices before this one
    for (const Splice &splice : splices) {
        const size_t start = static_cast<size_t>(static_cast<long long>(splice.offset) + before);
        RegFileKeySpot &key = image->index.keys[splice.key];
        RegFileValueSpot value;
        value.live = true;
        value.generation = key.generation;
        value.begin = start + splice.value_start;
        value.end = start + splice.text.size();
        reg_file_set_value(&image->index, RegFileValueId{splice.key, splice.name_hash}, value);
        if (splice.adds) key.section_end = value.end;
        if (splice.new_section) key.live = true;
        before += static_cast<long long>(splice.text.size()) - static_cast<long long>(splice.replaced);
    }
}

// Says once that the file in the pinned place is not the file this run read (file_commit.h, invariant 8).
LONG refuse_replacement(const std::string &path, const std::string &how, RegFileImage *image) {
    registry_note_failure();
    if (!image->replacement_reported) {
        fprintf(stderr, "hivehound: %s %s; it is not written\n", path.c_str(), how.c_str());
        image->replacement_reported = true;
    }
    return ERROR_ACCESS_DENIED;
}

// Opens the file through its pinned folder, refusing a link or another owner's file in its place and a file
// with other hard links (each said once per run). Returns the descriptor or -1 with *status set.
int open_for_change(const std::string &path, CommitTarget *target, RegFileImage *image, struct stat *info,
                    LONG *status) {
    const int fd = target->open_file(O_RDONLY | O_NONBLOCK);  // a FIFO in its place must not block
    if (fd < 0) {
        const int error = errno;
        const std::string replaced = CommitTarget::replaced_by_error(error);
        *status = replaced.empty() ? report_failure(path, "open", error) : refuse_replacement(path, replaced, image);
        return -1;
    }
    if (fstat(fd, info) != 0) {
        *status = report_failure(path, "read", errno);
        close(fd);
        return -1;
    }
    const std::string replaced = target->replaced_by(*info);
    if (!replaced.empty()) {
        *status = refuse_replacement(path, replaced, image);
        close(fd);
        return -1;
    }
    if (info->st_nlink > 1 && !commit_may_split_links()) {
        if (!image->links_reported) {
            fprintf(stderr, "hivehound: %s has %ju other hard links, which a write would leave with the old text; "
                            "it is not written (set HIVEHOUND_SPLIT_LINKS=1 to write it as a file of its own)\n",
                    path.c_str(), static_cast<uintmax_t>(info->st_nlink - 1));
            image->links_reported = true;
        }
        *status = ERROR_ACCESS_DENIED;
        close(fd);
        return -1;
    }
    target->remember(*info);
    return fd;
}

// Closes a descriptor when it goes.
struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() {
        if (fd >= 0) close(fd);
    }
};

// Reads and indexes the whole file behind `fd`. Returns ERROR_SUCCESS or the failure, reported.
LONG reindex(const std::string &path, int fd, const struct stat &info, RegFileImage *image, std::string *bytes) {
    if (!read_all(fd, static_cast<size_t>(info.st_size), bytes)) return report_failure(path, "read", errno);
    RegFileError syntax;
    if (!index_bytes(*bytes, false, image, &syntax)) {
        fprintf(stderr, "%s:%zu: %s (the file was changed by someone else and is left as it is)\n", path.c_str(),
                syntax.line, syntax.reason.c_str());
        return ERROR_WRITE_FAULT;
    }
    remember_identity(image, info);
    return ERROR_SUCCESS;
}

LONG check_and_keep(const std::string &path, int fd, RegFileImage *image, int root, const std::vector<std::string> &key,
                    const std::string &name, DWORD type, const std::string &data, const DWORD *old_type,
                    const std::string *old_data, RegFileChange **accepted) {
    const uint32_t key_id = reg_file_find_key(image->index, reg_file_key_spot_path(root, key));
    const RegFileKeySpot *key_spot = key_id == REG_FILE_NO_KEY ? nullptr : &image->index.keys[key_id];
    RegFileValueSpot found;
    const RegFileValueSpot *spot =
        key_spot && reg_file_find_value(image->index, key_id, name, &found) ? &found : nullptr;
    const std::string id = pending_id(root, key, name);
    const auto pending_at = image->pending.find(id);
    RegFileChange *earlier = pending_at == image->pending.end() ? nullptr : &pending_at->second;

    ValueAsWritten now;
    if (spot) {
        std::string lines;
        if (!read_range(fd, spot->begin, spot->end, &lines)) return report_failure(path, "read", errno ? errno : EIO);
        now = read_value_lines(*image, lines);
        if (now.ok && !same_name(now.name, name)) spot = nullptr;  // another name of the same hash
    }
    // What the file must hold for this change to be made from current data: the value as this run first
    // saw it when a change of it is pending already, else as the caller read it.
    const bool checked = earlier ? earlier->checked : old_data != nullptr;
    const DWORD expected_type = earlier ? earlier->expected_type : old_type ? *old_type : REG_NONE;
    const std::string *expected_data = earlier ? &earlier->expected_data : old_data;
    if (checked && (!spot || !now.ok)) return ERROR_FILE_NOT_FOUND;
    // A new value of a key that the file names only as a parent goes into a new section (splice_for).
    if (!spot && !key_spot &&
        reg_file_find_parent_key(image->index, reg_file_key_spot_path(root, key)) == REG_FILE_NO_KEY)
        return ERROR_FILE_NOT_FOUND;
    if (checked && (now.type != expected_type || now.data != *expected_data)) {
        fprintf(stderr, "hivehound: %s: value \"%s\" was changed by another program after it was read; its new data "
                        "are kept and this change is not written\n", path.c_str(), name.c_str());
        return ERROR_WRITE_FAULT;
    }
    if (spot && now.odd_text_byte) {
        // Its text is served without the odd last byte; written back, the value would lose that byte.
        fprintf(stderr, "hivehound: %s: value \"%s\": its UTF-16 text has an odd number of bytes, which a change "
                        "would not keep; this change is not written\n", path.c_str(), name.c_str());
        return ERROR_INVALID_DATA;
    }
    const RegValueForm form = choose_form(spot != nullptr, now.form, type, data);
    if (!form_holds(image->encoding, image->version, form, spot ? now.name : name, type, data)) {
        fprintf(stderr, "hivehound: %s: value \"%s\": the new data hold bytes that are not UTF-8, and this file keeps "
                        "the value as UTF-16, which cannot hold them; this change is not written\n",
                path.c_str(), name.c_str());
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    if (earlier) {
        earlier->type = type;
        earlier->data = data;
        if (accepted) *accepted = earlier;
        return ERROR_SUCCESS;
    }
    RegFileChange change;
    change.sequence = image->next_sequence++;
    change.root = root;
    change.key = key;
    change.name = name;
    change.type = type;
    change.data = data;
    change.checked = checked;
    change.expected_type = expected_type;
    if (checked) change.expected_data = *expected_data;
    RegFileChange &placed = image->pending.emplace(id, std::move(change)).first->second;
    if (accepted) *accepted = &placed;
    return ERROR_SUCCESS;
}

// The tasks under way in this process, which a fork waits for (RegFileTask). Never destroyed: a task may
// still end while the process exits.
struct TasksUnderWay {
    std::mutex lock;
    std::condition_variable over;
    int running = 0;
};

TasksUnderWay &tasks() {
    static TasksUnderWay *under_way = new TasksUnderWay;
    return *under_way;
}

void wait_for_every_task() {
    std::unique_lock<std::mutex> held(tasks().lock);
    tasks().over.wait(held, [] { return tasks().running == 0; });
}

}  // namespace

struct RegFileTaskState {
    std::mutex lock;
    std::condition_variable over;
    bool done = false;

    void finish() {
        {
            const std::lock_guard<std::mutex> held(lock);
            done = true;
        }
        over.notify_all();
        {
            const std::lock_guard<std::mutex> held(tasks().lock);
            --tasks().running;
        }
        tasks().over.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> held(lock);
        over.wait(held, [this] { return done; });
    }
};

void reg_file_task_start(RegFileTask *task, std::function<void()> work) {
    // A child of a fork has none of the parent's threads: it must not inherit half of a task's work.
    static const int fork_waits = pthread_atfork(wait_for_every_task, nullptr, nullptr);
    (void)fork_waits;
    auto state = std::make_shared<RegFileTaskState>();
    {
        const std::lock_guard<std::mutex> held(tasks().lock);
        ++tasks().running;
    }
    try {
        std::thread([state, work] {
            work();
            state->finish();
        }).detach();
    } catch (const std::system_error &) {
        work();  // no thread to be had
        state->finish();
    }
    task->state = std::move(state);
}

void reg_file_task_wait(RegFileTask *task) {
    if (!task->state) return;
    task->state->wait();
    task->state.reset();
}

void reg_file_prepare(RegFileImage *image) {
    if (image->valid || !image->loaded_known || image->index_task.state) return;
    const std::string_view bytes = image->loaded_bytes;
    image->prepared = false;
    // The digest comes after the index, which the first change waits for, rather than beside it on the same
    // processors; a large file's on a thread of its own, which the first change does not wait for.
    const bool apart = bytes.size() >= DIGEST_APART_BYTES;
    reg_file_task_start(&image->index_task, [image, bytes, apart] {
        if (reg_file_seam_before_prepared_index) reg_file_seam_before_prepared_index();
        RegFileError unused;
        try {
            image->prepared = reg_file_index(bytes, true, image, &unused);
            if (!apart) image->digest = digest_of(bytes);
        } catch (const std::bad_alloc &) {
            image->index = RegFileIndex();
            image->prepared = false;
        }
    });
    if (!apart) return;
    const std::shared_ptr<RegFileTaskState> index_state = image->index_task.state;
    reg_file_task_start(&image->digest_task, [image, bytes, index_state] {
        index_state->wait();
        try {
            image->digest = digest_of(bytes);
        } catch (const std::bad_alloc &) {
            image->digest = NO_DIGEST;
        }
    });
}

bool reg_file_change_may_wait(const CommitTarget &target, const RegFileImage &image, const std::string &name,
                              const std::string &data) {
    if (image.valid || !image.index_task.state) return false;
    {
        const std::lock_guard<std::mutex> held(image.index_task.state->lock);
        if (image.index_task.state->done) return false;
    }
    if (!survives_utf16(name) || !survives_utf16(data) || target.write_refusal() != 0) return false;
    // What open_for_change and the first write's look at the file would find, without a word.
    const int fd = target.open_file(O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    const bool as_loaded = fstat(fd, &info) == 0 && target.replaced_by(info).empty() &&
                           (info.st_nlink <= 1 || commit_may_split_links()) && loaded_unchanged(image, info);
    close(fd);
    return as_loaded;
}

void reg_file_image_settle(RegFileImage *image) {
    reg_file_task_wait(&image->index_task);
    reg_file_task_wait(&image->digest_task);
}

RegFileDigest reg_file_digest(std::string_view bytes) { return digest_of(bytes); }

RegFileDigest reg_file_digest_of_pieces(const std::vector<std::string_view> &pieces) {
    return digest_of_pieces(pieces);
}

void reg_file_image_loaded(RegFileImage *image, std::string_view bytes, const struct stat &info) {
    RegFileImage now;
    remember_identity(&now, info);
    image->loaded_bytes = bytes;
    image->loaded_known = true;
    image->loaded_device = now.device;
    image->loaded_inode = now.inode;
    image->loaded_size = now.size;
    image->loaded_modified_ns = now.modified_ns;
    image->loaded_changed_ns = now.changed_ns;
}

LONG reg_file_accept_change(CommitTarget *target, const std::string &path, int root,
                            const std::vector<std::string> &key, const std::string &name, DWORD type,
                            const std::string &data, const DWORD *old_type, const std::string *old_data,
                            RegFileImage *image, RegFileChange **accepted) {
    // The file's mode may have changed since loading. A link in its place is said by open_for_change.
    const int refusal = target->write_refusal();
    if (refusal != 0 && refusal != ELOOP) {
        target->note_write_refusal(refusal, path);
        return ERROR_ACCESS_DENIED;
    }
    struct stat info;
    LONG status = ERROR_SUCCESS;
    const int fd = open_for_change(path, target, image, &info, &status);
    if (fd < 0) return status;
    if (!identity_unchanged(*image, info)) {
        if (!image->valid && loaded_unchanged(*image, info)) {
            index_loaded(image);
            remember_identity(image, info);
        } else {
            std::string bytes;
            status = reindex(path, fd, info, image, &bytes);
        }
    }
    if (status == ERROR_SUCCESS)
        status = check_and_keep(path, fd, image, root, key, name, type, data, old_type, old_data, accepted);
    close(fd);
    return status;
}

bool reg_file_commit(CommitTarget *target, const std::string &path, RegFileImage *image) {
    if (image->pending.empty()) return true;
    reg_file_image_settle(image);
    std::vector<RegFileChange> changes;
    for (auto &entry : image->pending) changes.push_back(std::move(entry.second));
    image->pending.clear();
    std::sort(changes.begin(), changes.end(),
              [](const RegFileChange &a, const RegFileChange &b) { return a.sequence < b.sequence; });
    // Every change of the batch fails with `status`; one that failed on its own before keeps its reason.
    const auto none_written = [&](const char *why, size_t count, LONG status) {
        fprintf(stderr, "hivehound: %s: %zu accepted change%s not written: %s\n", path.c_str(), count,
                count == 1 ? " is" : "s are", why);
        for (const RegFileChange &change : changes) fail_change(change, status);
        return false;
    };

    CommitLock lock;
    std::string why;
    if (const int error = lock.acquire(*target, &why)) {
        fprintf(stderr, "hivehound: cannot lock %s: %s\n", path.c_str(), why.c_str());
        return none_written("the file could not be locked", changes.size(), commit_status_from_errno(error));
    }
    commit_remove_stale_temporaries(*target);
    struct stat held;
    LONG status = ERROR_SUCCESS;
    const int fd = open_for_change(path, target, image, &held, &status);
    if (fd < 0) {
        const bool replaced = image->replacement_reported && status == ERROR_ACCESS_DENIED;
        return none_written(replaced ? "the file in its place is not the one this run read"
                                     : "the file cannot be opened",
                            changes.size(), status);
    }
    const ClosedAtEnd old_file{fd};  // open until the new file has the old one's attributes
    if (const int refusal = target->write_refusal()) {
        return none_written("the file cannot be written any more", changes.size(), report_failure(path, "write", refusal));
    }
    // The whole file: mapped, or read when it is no longer the size that fstat gave (it grows meanwhile).
    MappingClosedAtEnd mapped_file;
    const bool mapped_ok = file_mapping_open(fd, static_cast<size_t>(held.st_size), &mapped_file.mapping);
    const FileMapping &mapping = mapped_file.mapping;
    const auto cut_short = [&]() { return file_mapping_cut_short(mapping); };
    struct stat mapped;
    std::string read_bytes;
    std::string_view bytes(mapping.bytes, mapping.size);
    if (!mapped_ok || fstat(fd, &mapped) != 0 || mapped.st_size != held.st_size) {
        if (!read_all(fd, static_cast<size_t>(held.st_size), &read_bytes)) {
            return none_written("the file cannot be read", changes.size(), report_failure(path, "read", errno));
        }
        bytes = read_bytes;
    }
    if (!image->valid || !(digest_of(bytes) == image->digest)) {
        RegFileError syntax;
        if (!index_bytes(bytes, false, image, &syntax)) {
            fprintf(stderr, "%s:%zu: %s (the file was changed by someone else and is left as it is)\n", path.c_str(),
                    syntax.line, syntax.reason.c_str());
            return none_written("another program left the file with a syntax error", changes.size(), ERROR_WRITE_FAULT);
        }
    }
    remember_identity(image, held);
    // What was read of a file cut short since it was mapped is partly zero bytes, no text to rewrite.
    const char *const CUT_SHORT = "another program cut the file short while it was read";
    if (cut_short()) {
        image->valid = false;
        return none_written(CUT_SHORT, changes.size(), ERROR_WRITE_FAULT);
    }

    bool all_written = true;
    std::vector<Splice> splices;
    for (const RegFileChange &change : changes) {
        Splice splice;
        LONG refusal = ERROR_SUCCESS;
        if (splice_for(path, bytes, *image, change, &splice, &refusal)) {
            splices.push_back(std::move(splice));
        } else {
            fail_change(change, refusal);
            all_written = false;
        }
    }
    if (splices.empty()) return all_written;
    std::stable_sort(splices.begin(), splices.end(), splice_order);
    share_new_sections(&splices);

    // The untouched stretches are copied from the old file by the kernel where they are the mapping's (not
    // bytes read because the file grew meanwhile); the new file's digest is taken from the same pieces
    // meanwhile, on other threads. Both let the mapping's pages go behind them (file_mapping_release), so
    // that the commit never holds the whole old file mapped.
    std::vector<std::string_view> pieces;
    std::vector<CommitPiece> parts;
    const std::string_view all = bytes;
    const bool in_mapping = read_bytes.empty();
    size_t copied = 0;
    const auto add_untouched = [&](size_t end) {
        pieces.push_back(all.substr(copied, end - copied));
        parts.push_back(CommitPiece{pieces.back(), in_mapping, static_cast<off_t>(copied)});
    };
    for (const Splice &splice : splices) {
        add_untouched(splice.offset);
        pieces.push_back(splice.text);
        parts.push_back(CommitPiece{splice.text});
        copied = splice.offset + splice.replaced;
    }
    add_untouched(all.size());
    CommitFailure failure;
    bool replaced = false;
    RegFileDigest written_digest;
    const bool apart = all.size() >= DIGEST_APART_BYTES;
    reg_file_run_in_threads(apart ? 2 : 1, [&](size_t i) {
        if (i == 0) {
            replaced = commit_replace_file(
                *target, fd, held, parts, &failure, [&] { return !cut_short(); },
                [](std::string_view written) { file_mapping_release(written.data(), written.size()); });
        }
        if (i == 1 || !apart) written_digest = digest_of_pieces(pieces);
    });
    if (!replaced && cut_short()) {
        image->valid = false;
        return none_written(CUT_SHORT, splices.size(), ERROR_WRITE_FAULT);
    }
    if (!replaced) {
        const LONG status = report_failure(path, failure.attribute ? failure.step.c_str() : "write", failure.error);
        return none_written("the new file could not be put in place", splices.size(), status);
    }
    image->digest = written_digest;
    apply_splices(image, splices);
    struct stat written;
    if (target->stat_file(&written) == 0) {
        remember_identity(image, written);
    } else {
        image->valid = false;
    }
    return all_written;
}

void (*reg_file_seam_before_prepared_index)() = nullptr;
