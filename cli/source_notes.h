// Notes on standard error, made before the walk, about what the named sources hold: chosen roots that
// hold nothing while other roots hold keys, and, before a replace run asks its first question, the files
// that a change cannot be written into.
#ifndef HIVEHOUND_CLI_SOURCE_NOTES_H
#define HIVEHOUND_CLI_SOURCE_NOTES_H

#include "search/search_run.h"

// `roots`: the `count` roots to be walked. `whole_roots`: they are walked whole (not under --key, which names
// its own key). `will_write`: a replace run that writes (not --dry-run).
void source_notes_before_walk(const SearchRoot *roots, int count, int whole_roots, int will_write);

#endif
