// Opening a hive and serving its keys and values from the private copy; this run's changes in an overlay
// (see hive_store.h).
//
// The file is read once into a private copy, recovered with its transaction logs and with its base block
// mended where it disagrees with the file (hive_image.h). The copy is judged as libhivex judges a hive at
// opening, by our own check where it can call the copy sound, else by libhivex: a copy that libhivex
// refuses is opened again with its heuristics for damaged hives, and served for reading only. Every read after that is hive_cells.h's, straight from the copy's memory, checked cell by
// cell; this file reads of the format itself only the file name in the base block.
#include "platform/posix/hive/hive_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/commit/file_commit.h"
#include "platform/posix/hive/hive_cells.h"
#include "platform/posix/hive/hive_image.h"
#include "platform/posix/reg_file/reg_file.h"
#include "format/text_encoding.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

const size_t FILE_NAME_OFFSET = 0x30;
const size_t PATH_DEPTH_LIMIT = 4096;
const size_t FILE_NAME_BYTES = 64;

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The last part of the file name in the base block, upper-cased: the tail of the path the hive was loaded
// from, in UTF-16LE.
std::string file_name_in_base_block(const std::string &image) {
    std::string name = utf16le_to_utf8(std::string_view(image.data() + FILE_NAME_OFFSET, FILE_NAME_BYTES));
    name = name.substr(0, name.find('\0'));
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return upper_ascii(name);
}

// A text whose stored bytes come back unchanged after conversion to UTF-8 and back: an even count, a
// terminating zero code unit, and no unpaired surrogate.
bool text_survives_round_trip(DWORD type, const std::string &raw) {
    if (!is_text_type(type)) return true;
    if (raw.size() < 2 || raw.size() % 2 != 0) return false;
    if (raw[raw.size() - 1] != '\0' || raw[raw.size() - 2] != '\0') return false;
    for (size_t i = 0; i < raw.size(); i += 2) {
        const unsigned unit = static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8;
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (i + 3 >= raw.size()) return false;
            const unsigned next = static_cast<unsigned char>(raw[i + 2]) | static_cast<unsigned char>(raw[i + 3]) << 8;
            if (next < 0xDC00 || next >= 0xE000) return false;
            i += 2;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            return false;
        }
    }
    return hive_data_to_stored(type, hive_data_from_stored(type, raw)) == raw;
}

}  // namespace

// A text of an odd byte count reads as Windows reads it: the whole UTF-16 text before the odd last byte.
// Such a text is never rewritten (text_survives_round_trip), so that byte is never lost.
std::string hive_data_from_stored(DWORD type, std::string_view raw) {
    return is_text_type(type) ? utf16le_to_utf8(raw) : std::string(raw);
}

std::string hive_data_to_stored(DWORD type, const std::string &data) {
    return is_text_type(type) ? utf8_to_utf16le(data) : data;
}

HiveStore::~HiveStore() { hive_image_view_close(&image_); }

std::unique_ptr<HiveStore> HiveStore::open(const std::string &path, bool use_logs, std::string *reason) {
    std::unique_ptr<HiveStore> store(new HiveStore);
    store->path_ = path;
    HiveImage image;
    const int pinned = store->target_.pin(path);
    const int fd = pinned == 0 ? store->target_.open_file(O_RDONLY | O_NONBLOCK) : -1;
    if (fd < 0) {
        *reason = strerror(pinned != 0 ? pinned : errno);
        return nullptr;
    }
    struct stat info;
    const bool loaded = hive_image_load(fd, store->target_.folder(), path, use_logs, &image, reason) &&
                        fstat(fd, &info) == 0;
    close(fd);
    if (!loaded) return nullptr;
    store->target_.remember(info);
    store->watch_.file = image.file;
    store->header_file_name_ = file_name_in_base_block(image.base_block);
    store->notes_ = hive_image_notes(image);
    store->lost_part_ = image.recovery.cut_short;
    // A sound copy needs no libhivex at all; any other gets libhivex's verdict, as it would unjudged.
    const bool sound = hive_image_sound(image);
    hive_h *hive = sound ? nullptr : hive_image_open(&image, 0);
    const int error = errno;
    const bool opened_safely = sound || hive != nullptr;
    if (!opened_safely) hive = hive_image_open(&image, HIVEX_OPEN_UNSAFE);
    store->root_ = sound ? hive_image_root(image) : hive ? hivex_root(hive) : 0;
    if (hive) hivex_close(hive);
    hive_image_hand_over(&image, &store->image_);  // the view holds the copy from here on
    if (!opened_safely) {
        if (!hive) {
            *reason = std::string("libhivex cannot read it: ") + strerror(error);
            return nullptr;
        }
        store->block_ = HIVE_DAMAGED;
        store->notes_.push_back(std::string("parts of this hive are damaged (libhivex refuses its bins: ") +
                                strerror(error) + "); it is searched as far as it can be read, and never written");
    } else if (image.recovery.mended || image.recovery.base_block_from_log) {
        store->block_ = HIVE_DAMAGED;
    } else if (image.recovery.state == HIVE_RECOVERY_STOPPED) {
        store->block_ = HIVE_REPLAY_STOPPED;
    } else if (!hive_image_writable(image)) {
        store->block_ = HIVE_DIRTY;
    } else if ((store->file_refusal_ = store->target_.write_refusal()) != 0) {
        store->block_ = HIVE_NOT_WRITABLE;
    } else if (info.st_nlink > 1 && !commit_may_split_links()) {
        fprintf(stderr, "hivehound: %s has other hard links, which a new file would leave with the old hive; it is "
                        "searched but not written (set HIVEHOUND_SPLIT_LINKS=1 to write it anyway)\n", path.c_str());
        store->block_ = HIVE_NOT_WRITABLE;
    }
    if (store->root_ == 0) {
        *reason = "libhivex finds no root key in it";
        return nullptr;
    }
    return store;
}

// A key is served below `node` only when it names `node` as its parent, is not the root, and comes once in
// the list. In a sound hive every listed key does; in a damaged or crafted one this keeps what is served a
// tree in which each key appears once: a key listed by its own descendant, or by two parents, would
// otherwise make a walk go round for ever, or down exponentially many paths.
bool HiveStore::is_own_child(hive_node_h node, hive_node_h child) const {
    return child != root_ && hive_cells_key_parent(image_, child) == node;
}

// Of a damaged list, each entry that cannot be read is reported (report_unusable_entries) and passed over.
std::vector<hive_node_h> HiveStore::child_nodes(hive_node_h node) const {
    std::vector<hive_node_h> out;
    const HiveCellList list = hive_cells_subkeys(image_, node);
    report_unusable_entries(node, list, "subkey");
    out.reserve(list.entries.size());
    for (const HiveCellEntry &entry : list.entries) {
        if (entry.cell && is_own_child(node, entry.cell)) out.push_back(entry.cell);
    }
    // A key listed twice is served once, at its first place; only a damaged list repeats an entry.
    std::vector<hive_node_h> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        std::set<hive_node_h> seen;
        out.erase(std::remove_if(out.begin(), out.end(), [&](hive_node_h child) { return !seen.insert(child).second; }),
                  out.end());
    }
    return out;
}

std::vector<HiveChild> HiveStore::children(hive_node_h node) const {
    std::vector<HiveChild> out;
    const std::vector<hive_node_h> nodes = child_nodes(node);
    out.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        out[i].node = nodes[i];
        hive_cells_key_name(image_, nodes[i], &out[i].name);
        out[i].time = node_time(nodes[i]);
    }
    if (node != root_) return out;
    // Each link goes before the first key whose name sorts after its own, as the hive orders its keys.
    for (const RootLink &link : root_links_) {
        const std::string upper = upper_ascii(link.name);
        auto place = out.begin();
        while (place != out.end() && upper_ascii(place->name) < upper) ++place;
        out.insert(place, HiveChild{link.target, link.name, node_time(link.target)});
    }
    return out;
}

void HiveStore::report_unusable_entries(hive_node_h node, const HiveCellList &list, const char *kind) const {
    if (!list.problem.empty())
        report_damage(node, list.problem + "; its " + std::to_string(list.count) + " " + kind + "s are passed over");
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const HiveCellEntry &entry = list.entries[i];
        if (entry.cell) continue;
        report_damage(node, std::string(kind) + " " + std::to_string(i + 1) + " of " + std::to_string(list.entries.size()) +
                                " cannot be read (" + entry.problem + "); it is passed over");
    }
}

// The reports of a reader with a sink (registry_set_report_sink): what report_damage and
// report_unreadable_value would do, as bytes that registry_report_deliver does it with later. The value is
// left out of later lists only at the delivery, so that which reader meets it first cannot matter.
namespace {

struct ReportSink {
    RegistryReportSink sink = nullptr;
    void *context = nullptr;
};

ReportSink &report_sink() {
    thread_local ReportSink sink;
    return sink;
}

struct DeferredReport {
    const HiveStore *store;
    hive_node_h node;
    size_t cell;
    hive_value_h unreadable;  // the value to leave out of later lists, or 0
};

}  // namespace

void registry_set_report_sink(RegistryReportSink sink, void *context) { report_sink() = ReportSink{sink, context}; }

void registry_report_deliver(const char *report, size_t size) {
    DeferredReport head;
    if (size < sizeof head) return;
    memcpy(&head, report, sizeof head);
    head.store->deliver_report(head.node, std::string(report + sizeof head, size - sizeof head), head.cell,
                               head.unreadable);
}

// Hands the report to the thread's sink; false when the thread has none.
bool HiveStore::defer_report(hive_node_h node, const std::string &what, size_t cell, hive_value_h unreadable) const {
    const ReportSink &sink = report_sink();
    if (!sink.sink) return false;
    const DeferredReport head{this, node, cell, unreadable};
    std::string bytes(reinterpret_cast<const char *>(&head), sizeof head);
    bytes += what;
    sink.sink(sink.context, bytes.data(), bytes.size());
    return true;
}

void HiveStore::report_damage(hive_node_h node, const std::string &what, size_t cell) const {
    if (!defer_report(node, what, cell, 0)) deliver_report(node, what, cell, 0);
}

void HiveStore::deliver_report(hive_node_h node, const std::string &what, size_t cell, hive_value_h unreadable) const {
    if (unreadable) {
        const std::lock_guard<std::mutex> hold(damage_lock_);
        unreadable_.insert(unreadable);
        any_unreadable_ = true;
    }
    std::string key;
    for (const std::string &part : path_of(node)) key += "\\" + part;
    // Held to the end: the failure noted for the run's status is one flag that every reader's report sets.
    const std::lock_guard<std::mutex> hold(damage_lock_);
    if (!reported_.insert({cell ? cell : node, what}).second) return;
    fprintf(stderr, "hivehound: %s: key %s: %s\n", path_.c_str(), key.empty() ? "\\" : key.c_str(), what.c_str());
    registry_note_failure();
}

void HiveStore::report_unreadable_value(hive_node_h node, const HiveValueRef &ref) const {
    std::string name;
    const std::string what = hive_cells_value_name(image_, ref.handle, &name)
                                 ? "value \"" + name + "\" cannot be read: its data are damaged; it is passed over"
                                 : "a value cannot be read: its cell is damaged; it is passed over";
    if (!defer_report(node, what, ref.handle, ref.handle)) deliver_report(node, what, ref.handle, ref.handle);
}

std::string HiveStore::node_name(hive_node_h node) const {
    std::string name;
    hive_cells_key_name(image_, node, &name);
    return name;
}

uint64_t HiveStore::node_time(hive_node_h node) const {
    return hive_cells_key_time(image_, node);
}

hive_node_h HiveStore::find_child(hive_node_h node, const std::string &name) const {
    if (node == root_) {
        if (const RootLink *link = root_link(name)) return link->target;
    }
    // Names compare without regard to case, ASCII letters only, as the tree's do.
    std::string stored;
    for (const HiveCellEntry &entry : hive_cells_subkeys(image_, node).entries) {
        if (entry.cell && hive_cells_key_name(image_, entry.cell, &stored) && same_name(stored, name) &&
            is_own_child(node, entry.cell))
            return entry.cell;
    }
    return 0;
}

const HiveStore::RootLink *HiveStore::root_link(const std::string &name) const {
    for (const RootLink &link : root_links_) {
        if (same_name(link.name, name)) return &link;
    }
    return nullptr;
}

bool HiveStore::add_root_link(const std::string &name, hive_node_h target) {
    if (name.empty() || !is_own_child(root_, target) || find_child(root_, name) != 0) return false;
    root_links_.push_back(RootLink{name, target});
    return true;
}

std::vector<std::pair<std::string, std::string>> HiveStore::root_links() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const RootLink &link : root_links_) out.emplace_back(link.name, node_name(link.target));
    return out;
}

std::vector<HiveValueRef> HiveStore::values(hive_node_h node) const {
    std::vector<HiveValueRef> out;
    const HiveCellList list = hive_cells_values(image_, node);
    report_unusable_entries(node, list, "value");
    out.reserve(list.entries.size());
    for (const HiveCellEntry &entry : list.entries) {
        if (entry.cell) out.push_back(HiveValueRef{entry.cell, nullptr});
    }
    if (any_unreadable_) {
        const std::lock_guard<std::mutex> hold(damage_lock_);
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const HiveValueRef &ref) { return unreadable_.count(ref.handle) != 0; }),
                  out.end());
    }
    if (changed_nodes_.count(node) == 0) return out;
    for (HiveValueRef &ref : out) {
        const auto changed = changed_by_handle_.find(ref.handle);
        if (changed != changed_by_handle_.end()) ref.changed = changed->second;
    }
    const auto added = added_.find(node);
    if (added != added_.end()) {
        for (const std::string &upper : added->second) out.push_back(HiveValueRef{0, &overlay_.at({node, upper}).value});
    }
    return out;
}

// What this run made of the value, if it changed it: named by the list's entry, or, in a list made before
// the change, found by its cell.
const HiveValue *HiveStore::changed_value(const HiveValueRef &ref) const {
    if (ref.changed || changed_by_handle_.empty()) return ref.changed;
    const auto found = changed_by_handle_.find(ref.handle);
    return found != changed_by_handle_.end() ? found->second : nullptr;
}

bool HiveStore::read_name_and_type(const HiveValueRef &ref, HiveValue *value, size_t *length) const {
    if (!hive_cells_value_name(image_, ref.handle, &value->name)) return false;
    uint32_t type = 0;
    *length = 0;
    hive_cells_value_type(image_, ref.handle, &type, length);
    value->type = type;
    return true;
}

bool HiveStore::read(const HiveValueRef &ref, size_t capacity, HiveValue *value, size_t *size) const {
    if (const HiveValue *changed = changed_value(ref)) {
        *value = *changed;
        *size = value->data.size();
        return true;
    }
    size_t length = 0;
    return read_name_and_type(ref, value, &length) && read_data(ref, capacity, length, value, size);
}

bool HiveStore::read_data(const HiveValueRef &ref, size_t capacity, size_t length, HiveValue *value,
                          size_t *size) const {
    if (!is_text_type(value->type) && length > capacity) {  // served as stored: its size is known unread
        value->data.clear();
        *size = length;
        return true;
    }
    std::string assembled;  // big data only: the rest are read where they lie
    std::string_view raw;
    if (!hive_cells_value_data(image_, ref.handle, &assembled, &raw)) return false;
    if (!is_text_type(value->type)) {
        value->data.assign(raw.data(), raw.size());
    } else if (capacity / 3 >= raw.size() / 2) {  // fits whatever it holds: decoded at once
        utf16le_to_utf8_into(raw, &value->data);
    } else if ((*size = utf16le_utf8_length(raw)) <= capacity) {
        utf16le_to_utf8_into(raw, &value->data);
    } else {
        value->data.clear();
        return true;
    }
    *size = value->data.size();
    return true;
}

// The name and type are read once, and the data once, for the capacity they call for: what read(ref, 0)
// reads of the data (a text's, to learn its size; other data only when empty) is read by read(ref,
// capacity) as well, so a failure there is the first read's.
RegistrySource::SelectedRead HiveStore::read_selected(const HiveValueRef &ref, uint64_t data_types,
                                                      size_t name_capacity, size_t capacity, HiveValue *value,
                                                      size_t *size, bool *data_read) const {
    const auto wanted = [&] {
        return ((data_types >> (value->type < 63 ? value->type : 63)) & 1) != 0 && value->name.size() < name_capacity;
    };
    if (const HiveValue *changed = changed_value(ref)) {
        *value = *changed;
        *size = value->data.size();
        *data_read = wanted();
        return SELECTED_READ;
    }
    size_t length = 0;
    if (!read_name_and_type(ref, value, &length)) return SELECTED_UNREADABLE;
    *data_read = wanted();
    if (!*data_read) return read_data(ref, 0, length, value, size) ? SELECTED_READ : SELECTED_UNREADABLE;
    if (read_data(ref, capacity, length, value, size)) return SELECTED_READ;
    const bool first_read_fails = is_text_type(value->type) || length == 0;
    return first_read_fails ? SELECTED_UNREADABLE : SELECTED_DATA_UNREADABLE;
}

std::vector<std::string> HiveStore::path_of(hive_node_h node) const {
    std::vector<std::string> parts;
    // Every served key's parents lead to the root (is_own_child); the bound keeps a key reached some other
    // way in a damaged hive from going round.
    for (size_t steps = 0; node && node != root_ && steps < PATH_DEPTH_LIMIT; ++steps, node = hive_cells_key_parent(image_, node))
        parts.push_back(node_name(node));
    std::reverse(parts.begin(), parts.end());
    return parts;
}

bool HiveStore::holds_big_data(hive_node_h node) const {
    const auto known = big_data_nodes_.find(node);
    if (known != big_data_nodes_.end()) return known->second;
    bool big = false;
    for (const HiveCellEntry &entry : hive_cells_values(image_, node).entries) {
        uint32_t type = 0;
        size_t length = 0;
        if (entry.cell) hive_cells_value_type(image_, entry.cell, &type, &length);
        if ((big = length > HIVE_CELL_DATA_LIMIT_BYTES)) break;
    }
    big_data_nodes_[node] = big;
    return big;
}

hive_value_h HiveStore::stored_value(hive_node_h node, const std::string &name, hive_value_h hint) const {
    std::string stored;
    if (hint && hive_cells_value_name(image_, hint, &stored) && same_name(stored, name)) return hint;
    for (const HiveCellEntry &entry : hive_cells_values(image_, node).entries) {
        if (entry.cell && hive_cells_value_name(image_, entry.cell, &stored) && same_name(stored, name)) return entry.cell;
    }
    return 0;
}

bool HiveStore::lookup(hive_node_h node, const std::string &name, HiveValue *value, hive_value_h hint) const {
    const auto changed = overlay_.find({node, upper_ascii(name)});
    HiveValueRef ref;
    if (changed != overlay_.end())
        ref.changed = &changed->second.value;
    else if (!(ref.handle = stored_value(node, name, hint)))
        return false;
    size_t size = 0;
    return read(ref, SIZE_MAX, value, &size);
}

bool HiveStore::holds_value(hive_node_h node, const std::string &name, hive_value_h hint) const {
    return overlay_.count({node, upper_ascii(name)}) != 0 || stored_value(node, name, hint) != 0;
}

LONG HiveStore::set_value(hive_node_h node, const std::string &name, DWORD type, const std::string &data,
                          hive_value_h hint) {
    if (block_ != HIVE_WRITABLE) return write_refusal();
    if (const LONG refusal = refuse_unwritable_file()) return refusal;

    const std::string upper = upper_ascii(name);
    const auto changed = overlay_.find({node, upper});
    HivePendingChange change;
    change.key = path_of(node);
    change.name = name;
    hive_value_h stored = 0;
    if (changed != overlay_.end()) {
        change.had_old = true;
        change.old_type = changed->second.value.type;
        change.old_raw = changed->second.raw;
        change.name = changed->second.value.name;
    } else if ((stored = stored_value(node, name, hint)) != 0) {
        uint32_t old_type = 0;
        size_t length = 0;
        std::string_view raw;
        hive_cells_value_type(image_, stored, &old_type, &length);
        if (!hive_cells_value_data(image_, stored, &change.old_raw, &raw)) return ERROR_INVALID_DATA;
        change.had_old = true;
        change.old_type = old_type;
        if (raw.data() != change.old_raw.data()) change.old_raw.assign(raw.data(), raw.size());
        std::string stored_name;
        if (hive_cells_value_name(image_, stored, &stored_name)) change.name = stored_name;
    }
    // A stored text that this layer would not write back byte for byte is never rewritten: the change would
    // alter what the caller did not mean to change.
    if (change.had_old && !text_survives_round_trip(change.old_type, change.old_raw)) return ERROR_INVALID_DATA;
    change.type = type;
    change.raw = hive_data_to_stored(type, data);
    // Bytes that are not UTF-8 have no UTF-16 form: storing them would change them.
    if (is_text_type(type) && hive_data_from_stored(type, change.raw) != data) return ERROR_NO_UNICODE_TRANSLATION;
    // libhivex stores data of any size in one cell; above this size Windows reads such a cell back wrong.
    // It also stores every value of the key again, so a key that holds such data cannot be written at all.
    if (change.raw.size() > HIVE_CELL_DATA_LIMIT_BYTES || holds_big_data(node)) return ERROR_NOT_SUPPORTED;

    changed_nodes_.insert(node);
    Changed &entry = overlay_[{node, upper}];
    if (!change.had_old) added_[node].push_back(upper);
    if (stored) changed_by_handle_[stored] = &entry.value;
    entry.value = HiveValue{change.name, type, data};
    entry.raw = change.raw;
    pending_.push_back(std::move(change));
    pending_.back().ticket = commit_policy_pending(this);
    return ERROR_SUCCESS;
}

// The file may have become unwritable since loading, or been replaced by a link or another owner's file
// (file_commit.h, invariant 8), which is said once here rather than after the change seemed accepted.
LONG HiveStore::refuse_unwritable_file() {
    struct stat info;
    const int missing = target_.stat_file(&info);
    const std::string replaced = missing ? CommitTarget::replaced_by_error(missing) : target_.replaced_by(info);
    if (!replaced.empty()) {
        registry_note_failure();
        if (!replacement_reported_)
            fprintf(stderr, "hivehound: %s %s; it is not written\n", path_.c_str(), replaced.c_str());
        replacement_reported_ = true;
        return ERROR_ACCESS_DENIED;
    }
    if (const int refusal = target_.write_refusal()) {
        target_.note_write_refusal(refusal, path_);
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG HiveStore::write_refusal() const {
    switch (block_) {
    case HIVE_WRITABLE:
        return ERROR_SUCCESS;
    case HIVE_NOT_WRITABLE:
        return ERROR_ACCESS_DENIED;
    case HIVE_DIRTY:
    case HIVE_REPLAY_STOPPED:
    case HIVE_DAMAGED:
        break;
    }
    // Windows' own word for a hive that could not be recovered whole: writing it would make the file a hive
    // that was never.
    return ERROR_REGISTRY_CORRUPT;
}

std::string HiveStore::unwritable_reason() const {
    switch (block_) {
    case HIVE_DIRTY:
        return "it is a dirty hive whose transaction logs were not applied, and such a hive is never written";
    case HIVE_REPLAY_STOPPED:
        return "the replay of its transaction logs stopped early, and a hive recovered only in part is never "
               "written";
    case HIVE_DAMAGED:
        return "it is damaged, and a damaged hive is never written";
    case HIVE_WRITABLE:
    case HIVE_NOT_WRITABLE:
        break;
    }
    const std::string now = target_.pinned() ? commit_refusal(target_) : "";
    // Refused when it was read, which holds for the whole run, even where the file could be written now.
    return now.empty() && block_ == HIVE_NOT_WRITABLE ? "it could not be written when this run read it" : now;
}

void hive_note_changed_underneath(const std::string &path, HiveFileWatch *watch, const std::string &how) {
    if (watch->noted) return;
    watch->noted = true;
    fprintf(stderr, "hivehound: %s changed while it was searched (%s); what was searched is the hive as it was "
                    "read\n", path.c_str(), how.c_str());
    registry_note_failure();
}

void HiveStore::note_if_changed_underneath() {
    if (watch_.noted || !target_.pinned()) return;
    const std::string how = hive_file_change(target_.folder(), target_.name(), watch_.file);
    if (!how.empty()) hive_note_changed_underneath(path_, &watch_, how);
}

bool HiveStore::commit() {
    if (pending_.empty()) return true;
    const bool ok = hive_commit_changes(&target_, path_, pending_, &watch_);
    pending_.clear();
    return ok;
}
