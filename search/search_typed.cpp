// The typed search: `SearchTypedValue` searches one value of any selected type the way `SearchValue`
// searches a string value, and `SearchKeyName` matches a key's name under --keys.
//
// A value's data are searched as the texts that value_text.h lists, in order; the first text that holds a
// match is the one a replacement changes. Under ignore_case each text is searched in a lowercased copy that
// then gets the stored text back, so the match positions mark the stored text (as in SearchValue). Only the
// string types are replaced: a REG_MULTI_SZ list is written back whole with the one changed string; numbers,
// binary data and the data of every other type number are never changed, and their hits say so.
//
// Key times (--json's "modified", --since and --until) are asked for only once a value has matched, once per
// key: a value hit has its key's time, a key hit the key's own from the enumeration. A hit outside the range
// is dropped before anything of it is printed, counted or changed.
//
// Order of a change: the new data are built, then shown (--dry-run ends there), confirmed unless confirmation
// is off, recorded in the undo file (flushed to disk) when there is one, and only then written. Under --json
// the prompt goes to standard error, so that standard output holds nothing but JSON lines.
#include <cstdio>
#include <cstring>
#include <string>

#include "search/hit_output.h"
#include "search/key_time.h"
#include "search/run_output.h"
#include "search/search.h"
#include "search/undo_file.h"
#include "search/value_text.h"

namespace {

uint32_t type_bit(DWORD type) {
    switch (type) {
        case REG_SZ: return VALUE_TYPE_SZ;
        case REG_EXPAND_SZ: return VALUE_TYPE_EXPAND_SZ;
        case REG_MULTI_SZ: return VALUE_TYPE_MULTI_SZ;
        case REG_DWORD: return VALUE_TYPE_DWORD;
        case REG_QWORD: return VALUE_TYPE_QWORD;
        case REG_BINARY: return VALUE_TYPE_BINARY;
        default: return VALUE_TYPE_OTHER;
    }
}

int type_selected(const SearchOptions *options, DWORD type) {
    uint32_t types = options->extras.value_types ? options->extras.value_types : VALUE_TYPES_DEFAULT;
    return (types & type_bit(type)) != 0;
}

// Searches `text`; `subject` becomes the text the match positions point into (the stored text, also under
// ignore_case), and must stay alive while they are used. Returns 1 on a match.
int search_piece(const std::string &text, SearchOptions *options, std::string *subject) {
    *subject = text;
    if (!options->ignore_case) return regsearch(options->pattern, subject->c_str()) ? 1 : 0;
    CharLowerA(&(*subject)[0]);
    int hit = regsearch(options->pattern, subject->c_str()) ? 1 : 0;
    memcpy(&(*subject)[0], text.data(), text.size());
    return hit;
}

void match_offsets(const SearchOptions *options, const std::string &subject, size_t *start, size_t *end) {
    *start = static_cast<size_t>(options->pattern->group_start[0] - subject.c_str());
    *end = static_cast<size_t>(options->pattern->group_end[0] - subject.c_str());
}

int time_in_range(const SearchExtras &extras, uint64_t time) {
    return !extras.time_range || (time != 0 && extras.since_time <= time && time <= extras.until_time);
}

// Puts the time of the key that holds the value into hit->modified where the output or the range needs it.
// Returns 0 when the range leaves the hit out.
int take_value_key_time(HKEY key, SearchOptions *options, HitLine *hit) {
    SearchExtras &extras = options->extras;
    if (!extras.json && !extras.time_range) return 1;
    if (!extras.key_time_read) {
        extras.key_time = key_time_of(key);
        extras.key_time_read = 1;
    }
    hit->modified = extras.key_time;
    return time_in_range(extras, hit->modified);
}

// Prints a hit that proposes no change (a name or a key name) in the run's form; `subject` is the text that
// the last match was found in.
void print_found(HitLine *hit, const std::string &subject, SearchOptions *options) {
    match_offsets(options, subject, &hit->start, &hit->end);
    hit_print_text(hit, options);
    hit_print_json(hit, options);
    SearchCheckOutput(options, 0);
}

// The expansion of the replacement text from the last match. After an engine error (which the engine has
// reported) what was expanded before it stands, as in SearchValue.
void expand_replacement(const SearchOptions *options, std::string *expansion) {
    expansion->assign(256, '\0');
    for (;;) {
        long needed = regsub(options->pattern, options->replacement, &(*expansion)[0], expansion->size());
        if (needed < 0) {
            expansion->resize(strlen(expansion->c_str()));
            return;
        }
        if (static_cast<size_t>(needed) < expansion->size()) {
            expansion->resize(static_cast<size_t>(needed));
            return;
        }
        expansion->assign(static_cast<size_t>(needed) + 1, '\0');
    }
}

void print_text_line(SearchOptions *options, const char *prefix, const std::string &text) {
    if (options->extras.json) return;
    run_output_write(options, prefix + text + "\n");
    SearchCheckOutput(options, 0);
}

// Proposes, confirms, records and writes the change of a data hit; sets hit->outcome and hit->new_text.
void change_typed_value(HKEY key, const char *name, const BYTE *data, DWORD size, SearchOptions *options,
                        const std::string &subject, HitLine *hit, ValueText *new_text) {
    if (hit->type != REG_SZ && hit->type != REG_EXPAND_SZ && hit->type != REG_MULTI_SZ) {
        hit->outcome = OUTCOME_NOT_REPLACED;
        print_text_line(options, "Not changed: ", value_type_name(hit->type) + " data are never replaced");
        return;
    }
    std::string expansion;
    expand_replacement(options, &expansion);
    std::string changed = subject.substr(0, hit->start) + expansion + subject.substr(hit->end);
    std::string bytes;
    if (hit->type == REG_MULTI_SZ) {
        std::vector<std::string> strings = hit->text->pieces;
        strings[hit->piece] = changed;
        bytes = value_text_list_data(strings);
    } else {
        // The stored bytes after the text's first zero byte, which the search never saw, stay as they were.
        const char *text = reinterpret_cast<const char *>(data);
        size_t text_size = strnlen(text, size) + 1;
        bytes = changed + std::string(1, '\0');
        if (size > text_size) bytes.append(text + text_size, size - text_size);
    }
    *new_text = value_text_make(hit->type, reinterpret_cast<const BYTE *>(bytes.data()),
                                static_cast<DWORD>(bytes.size()));
    hit->new_text = new_text;
    if (options->extras.dry_run) {
        hit->outcome = OUTCOME_DRY_RUN;
        print_text_line(options, "Would change to: ", new_text->display);
        return;
    }
    if (!SearchConfirmChange(key, new_text->display.c_str(), options) || options->stopped) {
        hit->outcome = OUTCOME_DECLINED;
        return;
    }
    if (options->extras.undo) {
        std::string error;
        if (!undo_file_record(options->extras.undo, options->extras.root_name, hit->path, name, hit->type, data,
                              size, &error)) {
            hit->outcome = OUTCOME_FAILED;
            hit->error = "the undo file could not be written: " + error;
            options->failed = 1;
            print_text_line(options, "Not changed: ", hit->error);
            return;
        }
    }
    if (!SearchCheckOutput(options, 1)) return;
    LONG status = RegSetValueExA(key, name, 0, hit->type, reinterpret_cast<const BYTE *>(bytes.data()),
                                 static_cast<DWORD>(bytes.size()));
    if (status == ERROR_SUCCESS) {
        hit->outcome = OUTCOME_CHANGED;
        hit->ticket = registry_change_ticket();
        if (!options->extras.json) {
            run_output_change_line(options, hit->ticket, "Changed to: ", new_text->display);
            SearchCheckOutput(options, 0);
        }
        return;
    }
    hit->outcome = OUTCOME_FAILED;
    hit->error = value_text_system_message(status);
    options->failed = 1;
    print_text_line(options, "Failed with error: ", hit->error);
}

}  // namespace

void search_extras_prepare(SearchExtras *extras) {
    extras->typed_walk = extras->value_types != 0 || extras->json || extras->color || extras->dry_run ||
                         extras->undo != nullptr || extras->time_range;
}

int SearchTypedValue(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type, SearchOptions *options,
                     const char *path) {
    if (!type_selected(options, type)) return 0;
    // Most string values do not match: those are given up after one search of the data as they are, before
    // anything is built for a hit line. The walk ends the data with a zero byte.
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && options->search_data && !options->search_names) {
        const char *text = reinterpret_cast<const char *>(data);
        std::string subject;
        if (options->ignore_case ? !search_piece(text, options, &subject) : !regsearch(options->pattern, text))
            return 0;
    }
    ValueText text = value_text_make(type, data, size);
    HitLine hit{};
    hit.path = path;
    hit.name = name;
    hit.type = type;
    hit.text = &text;
    hit.file = options->extras.json ? registry_value_origin(key, name) : nullptr;

    if (options->search_data) {
        std::string subject;
        for (size_t piece = 0; piece < text.pieces.size(); piece++) {
            if (!search_piece(text.pieces[piece], options, &subject)) continue;
            if (!take_value_key_time(key, options, &hit)) return 0;  // the name is in the same key
            hit.place = HIT_IN_DATA;
            hit.piece = piece;
            match_offsets(options, subject, &hit.start, &hit.end);
            hit_print_text(&hit, options);
            ValueText new_text{};
            if (SearchCheckOutput(options, 0) && options->replace_data)
                change_typed_value(key, name, data, size, options, subject, &hit, &new_text);
            hit_print_json(&hit, options);
            SearchCheckOutput(options, 0);
            return 1;
        }
    }
    if (options->search_names) {
        std::string subject;
        if (search_piece(name, options, &subject)) {
            if (!take_value_key_time(key, options, &hit)) return 0;
            hit.place = HIT_IN_NAME;
            print_found(&hit, subject, options);
            return 1;
        }
    }
    return 0;
}

int SearchKeyName(const char *path, const char *name, const FILETIME *written, SearchOptions *options) {
    std::string subject;
    if (!search_piece(name, options, &subject)) return 0;
    const uint64_t time = key_time_ticks(*written);
    if (!time_in_range(options->extras, time)) return 0;
    HitLine hit{};
    hit.modified = time;
    hit.place = HIT_IN_KEY;
    hit.path = path;
    hit.name = name;
    print_found(&hit, subject, options);
    return 1;
}
