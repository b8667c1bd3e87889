// The runs; see search_run.h.
//
// A search run is one loop over its walks, whether they are the selected roots or the key of --key: the
// root's header, the walk, the output whose changes are committed by then, and the root's count (held
// behind the changes still waiting, like any output); in replace mode one commit (RegFlushKey) after the
// last walk, or on Windows after each (COMMIT_AFTER_EACH_ROOT). Text output prints the header and the count line of each root;
// JSON output prints nothing around the walks but one counts line after the last, with the roots in the
// order they were searched. Under --max-count the run ends with the root in which it reached its hits:
// that root's count line is printed, the later roots are not searched and have none.
//
// The import run reads and parses the whole file before the first write (reg_import.h), then writes the
// values one by one in file order. Its outcome lines go through run_output like a replacement's, so that a
// "Changed to:" line is printed only once its change is in its file.
#include "search/search_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/root_names.h"
#include "search/hit_output.h"
#include "search/json_text.h"
#include "search/reg_import.h"
#include "search/run_output.h"
#include "search/value_text.h"

namespace {

constexpr DWORD NAME_CAPACITY_CHARS = 256;

// On Windows the system writes each change at once and RegFlushKey only flushes its hives, after each root as
// ever. Our own registry commits accepted changes in batches, a rewrite of each changed file per commit, so it
// is asked once after the last root: changes under several roots of one file go into one rewrite of it, and
// the count lines wait behind the changes they follow, as any output does.
#ifdef _WIN32
constexpr bool COMMIT_AFTER_EACH_ROOT = true;
#else
constexpr bool COMMIT_AFTER_EACH_ROOT = false;
#endif

// The root's name line: none under --json, --count and --list-keys, whose lines name their roots.
void report_root_begin(SearchState *state, const char *root_name) {
    state->root_name = root_name;
    const SearchSettings *settings = state->settings;
    if (!settings->json && !settings->count_only && !settings->list_keys) run_output_printf(state, "%s\n", root_name);
}

// The root's count line (none under --list-keys), or under --json its place in the counts line and, under
// --count, a line of its own.
void report_root_end(SearchState *state, const char *root_name, int count) {
    const SearchSettings *settings = state->settings;
    if (!settings->json) {
        if (!settings->list_keys) run_output_printf(state, "%s: %i matches\n", root_name, count);
        return;
    }
    if (settings->count_only) {
        std::string line = hit_json_line_start(state);
        json_append_field(&line, "root", root_name);
        json_append_number(&line, "count", static_cast<unsigned long long>(count));
        run_output_write(state, line + "}\n");
    }
    if (state->counted < SEARCH_ROOT_LIMIT) {
        state->counted_roots[state->counted] = root_name;
        state->counts[state->counted] = count;
        state->counted++;
    }
}

void report_run_end(SearchState *state) {
    if (!state->settings->json) return;
    std::string line = hit_json_line_start(state);
    json_append_key(&line, "counts");
    line += "{";
    for (int i = 0; i < state->counted; i++)
        json_append_number(&line, state->counted_roots[i], static_cast<unsigned long long>(state->counts[i]));
    line += "}}\n";
    run_output_write(state, line);
}

std::string lowered(const char *text) {
    std::string copy = text;
    CharLowerA(&copy[0]);
    return copy;
}

// Finds the subkey of `key` whose name equals `part` without regard to case and puts its stored name into
// `stored`. Returns 0 when the enumeration shows none.
int find_stored_name(HKEY key, const std::string &part, std::string *stored) {
    std::string wanted = lowered(part.c_str());
    char name[NAME_CAPACITY_CHARS];
    for (DWORD index = 0;; index++) {
        DWORD name_size = NAME_CAPACITY_CHARS;
        LONG status = RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) return 0;
        if (lowered(name) == wanted) {
            *stored = name;
            return 1;
        }
    }
}

// Opens `name` below `parent` as the walk opens its subkeys: for writing where allowed, else for reading.
LONG open_for_walk(HKEY parent, const char *name, HKEY *key) {
    if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, key) == ERROR_SUCCESS) return ERROR_SUCCESS;
    return RegOpenKeyExA(parent, name, 0, KEY_READ, key);
}

bool read_file(const char *path, std::string *bytes, std::string *error) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        *error = strerror(errno);
        return false;
    }
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) bytes->append(block, got);
    bool failed = ferror(file) != 0;
    if (failed) *error = strerror(errno);  // a folder, say: fopen takes it, the first read fails
    fclose(file);
    return !failed;
}

// Prints one line of the import; returns 0 once standard output has failed (reported by SearchCheckOutput),
// and the import stops there. `flush` writes the line out first, as before a change is written.
int print_import_line(SearchState *output, const char *prefix, const std::string &text, int flush) {
    run_output_write(output, prefix + text + "\n");
    return SearchCheckOutput(output, flush);
}

}  // namespace

void search_roots(const SearchRoot *roots, int count, SearchState *state) {
    const int replacing = state->settings->replace_data;
    if (replacing && !state->settings->dry_run) registry_prepare_writes();
    for (int index = 0; index < count && !state->stopped; index++) {
        const SearchRoot &root = roots[index];
        report_root_begin(state, root.root_name);
        if (!SearchCheckOutput(state, 0)) break;
        int matches = SearchKey(root.key, state, root.path);
        if (replacing && COMMIT_AFTER_EACH_ROOT && RegFlushKey(root.key) != ERROR_SUCCESS) state->failed = 1;
        run_output_release(state);  // what is committed goes out; the count line waits behind the rest
        if (state->stopped) break;
        report_root_end(state, root.root_name, matches);
        SearchCheckOutput(state, 0);
        if (state->hit_limit_reached) break;  // --max-count: the roots after this one are not searched
    }
    // Every change of the run in its file before the run reports on them: a commit that fails shows in the
    // exit status, and the count lines held behind the changes go out after them.
    if (replacing && !COMMIT_AFTER_EACH_ROOT && RegFlushKey(HKEY_CURRENT_USER) != ERROR_SUCCESS) state->failed = 1;
    run_output_release(state);
    if (!state->stopped) report_run_end(state);
}

int key_scope_check_root(const char *text) {
    const std::string whole = text;
    if (root_name_find(whole.substr(0, whole.find('\\')))) return 0;
    fprintf(stderr, "hivehound: --key=%s: the path must begin with a root: HKEY_LOCAL_MACHINE (HKLM), "
                    "HKEY_USERS (HKU), HKEY_CLASSES_ROOT (HKCR) or HKEY_CURRENT_USER (HKCU)\n", text);
    return STATUS_USAGE_ERROR;
}

int key_scope_open(const char *text, KeyScope *scope, const char *machine) {
    if (int status = key_scope_check_root(text)) return status;
    std::string whole = text;
    size_t slash = whole.find('\\');
    const RootName *named = root_name_find(whole.substr(0, slash));
    scope->root = named->key;
    scope->root_name = named->long_name;
    std::string path;
    HKEY key = scope->root;
    size_t at = slash == std::string::npos ? whole.size() : slash + 1;
    while (at < whole.size()) {
        size_t end = whole.find('\\', at);
        if (end == std::string::npos) end = whole.size();
        std::string part = whole.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        std::string stored = part;
        find_stored_name(key, part, &stored);
        HKEY next;
        LONG status = open_for_walk(key, stored.c_str(), &next);
        if (key != scope->root) RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            const char *why = status == ERROR_FILE_NOT_FOUND ? "no such key" : "the key cannot be opened";
            fprintf(stderr, "hivehound: %s%s--key=%s: %s: %s%s\\%s\n", machine ? machine : "", machine ? ": " : "",
                    text, why, scope->root_name, path.c_str(), part.c_str());
            return STATUS_FAILED;
        }
        key = next;
        path += "\\" + stored;
    }
    scope->key = key;
    scope->path = strdup(path.c_str());
    return 0;
}

SearchRoot key_scope_root(const KeyScope *scope) { return SearchRoot{scope->key, scope->root_name, scope->path}; }

void key_scope_close(KeyScope *scope) {
    if (scope->key && scope->key != scope->root) RegCloseKey(scope->key);
    free(scope->path);
    *scope = KeyScope{};
}

int import_run(const char *path, int dry_run) {
    std::string bytes, error;
    std::vector<ImportValue> values;
    if (!read_file(path, &bytes, &error)) {
        fprintf(stderr, "hivehound: %s: %s\n", path, error.c_str());
        return STATUS_USAGE_ERROR;
    }
    if (!reg_import_parse(bytes, &values, &error)) {
        fprintf(stderr, "hivehound: %s: %s; nothing was imported\n", path, error.c_str());
        return STATUS_USAGE_ERROR;
    }
    int status = STATUS_DONE;
    const SearchSettings settings{};
    SearchState output = search_state_start(&settings);  // its output state: the import stops once output fails
    for (const ImportValue &value : values) {
        std::string where = value.root_name + (value.key_path.empty() ? "" : "\\" + value.key_path) + "\\" + value.name;
        if (!print_import_line(&output, "", where, !dry_run)) break;
        const BYTE *data = reinterpret_cast<const BYTE *>(value.data.data());
        std::string shown = value_text_make(value.type, data, static_cast<DWORD>(value.data.size())).display;
        if (dry_run) {
            if (!print_import_line(&output, "Would change to: ", shown, 0)) break;
            continue;
        }
        HKEY key = value.root;
        LONG result = ERROR_SUCCESS;
        if (!value.key_path.empty()) result = RegOpenKeyExA(value.root, value.key_path.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (result == ERROR_SUCCESS) {
            result = RegSetValueExA(key, value.name.c_str(), 0, value.type, data, static_cast<DWORD>(value.data.size()));
            if (key != value.root) RegCloseKey(key);
        }
        if (result == ERROR_SUCCESS) {
            // Held until its commit is over, and a failure then ("Failed with error: ...") if it failed.
            run_output_change_line(&output, registry_change_ticket(), "Changed to: ", shown);
            if (!SearchCheckOutput(&output, 0)) break;
            continue;
        }
        status = STATUS_FAILED;
        if (!print_import_line(&output, "Failed with error: ", value_text_system_message(result), 0)) break;
    }
    // Accepted changes may wait in memory; a conflict found when they are stored counts as a failure too, and
    // their outcomes are written once it is known.
    RegFlushKey(HKEY_CURRENT_USER);
    run_output_release(&output);
    SearchCheckOutput(&output, 1);  // the last block of output, written here so that its failure shows
    if (output.failed) status = STATUS_FAILED;
    if (registry_failed()) status = STATUS_FAILED;
    return status;
}
