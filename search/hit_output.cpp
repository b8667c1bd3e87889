// Hit lines of the value search, in text (optionally coloured) and as JSON.
//
// Text lines: "path\name: data" for a data hit, "path\name" for a name hit,
// and "path\key\" for a key whose name matched. Colour uses the SGR escapes that grep uses by default: key
// paths in magenta, value names in green, the colon in cyan and the matched text in bold red; only the match
// that was found (the one a replacement would change; under --global the first of those) is marked.
//
// A JSON line is one object: source (the machine, as registry_source_name names it), root, key, name, type
// (its name, or "0xffff0012" for a type without one), data (a string, a list of strings for REG_MULTI_SZ, a
// number for REG_DWORD and REG_QWORD, hex pairs for binary data and every other type), match (where it was
// found: in, text, start and end in bytes of text's UTF-8 form, and index for a string of a list), file
// where the platform knows it, for a proposed change new and outcome (and error when it failed), and last of
// all modified (the key's time) where the storage holds one. Every JSON line of a run begins with source
// (hit_json_line_start), so that merged streams of many machines say where each line comes from; other new
// members go at the end, so that lines only ever grow there; --only-matching adds "matched", the matched
// text, at the end of "match". --global, whose lines are new, puts "replaced" (the matches that the new data
// replace) right after "new", beside the change it counts. A "changed" outcome whose change waits for its
// commit is held (run_output.h), and reads "failed" with its error should that commit fail.
//
// Output modes: under --count a hit prints nothing (the count lines are search_run.cpp's); under --list-keys
// the key that holds it prints, once (SearchState::key_listed), as its full path from the root: a line of
// text, or a JSON object of root and key; under --only-matching a data hit's text line shows the matched text
// in place of the data (a name or key hit's line shows no data and stays as it is).
#include "search/hit_output.h"

#include <cstdio>
#include <cstring>

#include "search/json_text.h"
#include "search/key_time.h"
#include "search/run_output.h"

namespace {

const char COLOR_PATH[] = "\033[35m";
const char COLOR_NAME[] = "\033[32m";
const char COLOR_SEPARATOR[] = "\033[36m";
const char COLOR_MATCH[] = "\033[01;31m";
const char COLOR_END[] = "\033[m";

// `text` in `color`, with bytes [start, end) marked as the match when start <= end <= size.
void append_colored(std::string *out, const std::string &text, const char *color, size_t start, size_t end) {
    if (start > end || end > text.size()) {
        *out += color;
        *out += text;
        *out += COLOR_END;
        return;
    }
    if (start > 0) *out += color + text.substr(0, start) + COLOR_END;
    *out += COLOR_MATCH + text.substr(start, end - start) + COLOR_END;
    if (end < text.size()) *out += color + text.substr(end) + COLOR_END;
}

void append_plain_with_match(std::string *out, const std::string &text, size_t start, size_t end) {
    *out += text.substr(0, start);
    *out += COLOR_MATCH + text.substr(start, end - start) + COLOR_END;
    *out += text.substr(end);
}

// The text that matched: of the data's piece, the value's name or the key's name.
std::string matched_text(const HitLine *hit) {
    const std::string searched = hit->place == HIT_IN_DATA ? value_text_piece(*hit->text, hit->piece) : hit->name;
    return searched.substr(hit->start, hit->end - hit->start);
}

std::string colored_line(const HitLine *hit, int only_matching) {
    std::string line;
    const size_t NO_MATCH = static_cast<size_t>(-1);
    if (hit->place == HIT_IN_KEY) {
        append_colored(&line, std::string(hit->path) + "\\", COLOR_PATH, NO_MATCH, 0);
        append_colored(&line, hit->name, COLOR_PATH, hit->start, hit->end);
        append_colored(&line, "\\", COLOR_PATH, NO_MATCH, 0);
        return line + "\n";
    }
    append_colored(&line, hit->path, COLOR_PATH, NO_MATCH, 0);
    line += "\\";
    if (hit->place == HIT_IN_NAME) {
        append_colored(&line, hit->name, COLOR_NAME, hit->start, hit->end);
        return line + "\n";
    }
    append_colored(&line, hit->name, COLOR_NAME, NO_MATCH, 0);
    append_colored(&line, ":", COLOR_SEPARATOR, NO_MATCH, 0);
    line += " ";
    if (only_matching) {
        line += COLOR_MATCH + matched_text(hit) + COLOR_END;
        return line + "\n";
    }
    size_t offset = value_text_offset(*hit->text, hit->piece);
    append_plain_with_match(&line, hit->text->display, offset + hit->start, offset + hit->end);
    return line + "\n";
}

void append_data(std::string *out, const char *field, const ValueText *text) {
    switch (text->form) {
        case FORM_NUMBER:
            json_append_number(out, field, text->number);
            return;
        case FORM_LIST:
            json_append_key(out, field);
            *out += "[";
            for (size_t i = 0; i < text->pieces.size(); i++) {
                if (i) *out += ",";
                json_append_string(out, text->pieces[i]);
            }
            *out += "]";
            return;
        case FORM_STRING:
        case FORM_BYTES:
            json_append_field(out, field, text->display);
            return;
    }
}

const char *outcome_word(ChangeOutcome outcome) {
    switch (outcome) {
        case OUTCOME_CHANGED: return "changed";
        case OUTCOME_DECLINED: return "declined";
        case OUTCOME_FAILED: return "failed";
        case OUTCOME_DRY_RUN: return "dry run";
        case OUTCOME_NOT_REPLACED: return "not replaced";
        case OUTCOME_NONE: break;
    }
    return "";
}

// The system's texts end in a line break; a JSON field has no use for it.
std::string without_line_end(const std::string &text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
    return text.substr(0, end);
}

// The value of "outcome" and what follows it: the word, and for a failure its "error".
void append_outcome(std::string *out, ChangeOutcome outcome, const std::string &error) {
    json_append_string(out, outcome_word(outcome));
    if (outcome == OUTCOME_FAILED) json_append_field(out, "error", without_line_end(error));
}

// What takes the place of "changed" in a JSON line whose change did not reach its file.
std::string failed_outcome(LONG status) {
    std::string out;
    append_outcome(&out, OUTCOME_FAILED, value_text_system_message(status));
    return out;
}

// The path below the root of the key that holds a hit, or for a key hit of the key itself.
std::string hit_key_path(const HitLine *hit) {
    if (hit->place == HIT_IN_KEY) return std::string(hit->path) + "\\" + hit->name;
    return hit->path;
}

// --list-keys: the key of the hit, unless its key was listed already.
void print_listed_key(const HitLine *hit, SearchState *state) {
    if (hit->place != HIT_IN_KEY) {
        if (state->key_listed) return;
        state->key_listed = 1;
    }
    const char *root = state->root_name ? state->root_name : "";
    if (state->settings->json) {
        std::string line = hit_json_line_start(state);
        json_append_field(&line, "root", root);
        json_append_field(&line, "key", hit_key_path(hit));
        run_output_write(state, line + "}\n");
    } else if (state->settings->color) {
        run_output_write(state, std::string(COLOR_PATH) + root + hit_key_path(hit) + COLOR_END + "\n");
    } else {
        run_output_write(state, root + hit_key_path(hit) + "\n");
    }
}

}  // namespace

void hit_print_text(const HitLine *hit, SearchState *state) {
    const SearchSettings *settings = state->settings;
    if (settings->count_only) return;
    if (settings->list_keys) {
        print_listed_key(hit, state);
        return;
    }
    if (settings->json) return;
    if (settings->color) {
        run_output_write(state, colored_line(hit, settings->only_matching));
    } else if (hit->place == HIT_IN_KEY) {
        run_output_printf(state, "%s\\%s\\\n", hit->path, hit->name);
    } else if (hit->place == HIT_IN_NAME) {
        run_output_printf(state, "%s\\%s\n", hit->path, hit->name);
    } else if (settings->only_matching) {
        run_output_printf(state, "%s\\%s: %s\n", hit->path, hit->name, matched_text(hit).c_str());
    } else {
        run_output_printf(state, "%s\\%s: %s\n", hit->path, hit->name, hit->text->display.c_str());
    }
}

void hit_print_json(const HitLine *hit, SearchState *state) {
    const SearchSettings *settings = state->settings;
    if (!settings->json || settings->count_only || settings->list_keys) return;
    std::string line = hit_json_line_start(state);
    json_append_field(&line, "root", state->root_name ? state->root_name : "");
    if (hit->place == HIT_IN_KEY) {
        json_append_field(&line, "key", std::string(hit->path) + "\\" + hit->name);
    } else {
        json_append_field(&line, "key", hit->path);
        json_append_field(&line, "name", hit->name);
        json_append_field(&line, "type", value_type_name(hit->type));
        append_data(&line, "data", hit->text);
    }
    std::string searched = hit->place == HIT_IN_DATA ? value_text_piece(*hit->text, hit->piece) : std::string(hit->name);
    json_append_key(&line, "match");
    line += "{";
    json_append_field(&line, "in", hit->place == HIT_IN_DATA ? "data" : hit->place == HIT_IN_NAME ? "name" : "key");
    if (hit->place == HIT_IN_DATA && hit->text->form == FORM_LIST) json_append_number(&line, "index", hit->piece);
    json_append_field(&line, "text", searched);
    json_append_number(&line, "start", json_offset(searched, hit->start));
    json_append_number(&line, "end", json_offset(searched, hit->end));
    if (settings->only_matching) json_append_field(&line, "matched", matched_text(hit));
    if (hit->pattern_line) json_append_number(&line, "line", static_cast<size_t>(hit->pattern_line));
    line += "}";
    if (hit->file) json_append_field(&line, "file", hit->file);
    size_t outcome_begin = 0, outcome_end = 0;
    if (hit->outcome != OUTCOME_NONE) {
        if (hit->new_text) append_data(&line, "new", hit->new_text);
        if (hit->new_text && settings->global) json_append_number(&line, "replaced", hit->replaced_matches);
        json_append_key(&line, "outcome");
        outcome_begin = line.size();
        append_outcome(&line, hit->outcome, hit->error);
        outcome_end = line.size();
    }
    if (hit->modified) json_append_field(&line, "modified", key_time_format(hit->modified));
    line += "}\n";
    if (hit->outcome == OUTCOME_CHANGED)
        run_output_change(state, hit->ticket, line, outcome_begin, outcome_end, failed_outcome);
    else
        run_output_write(state, line);
}

std::string hit_json_line_start(const SearchState *state) {
    std::string line = "{";
    json_append_field(&line, "source", state->source ? state->source : "");
    return line;
}
