// The key tree walk in threads (walk_parallel.cpp): the search of search/search.h's SearchKey split into
// subtrees that threads read at once, searched and printed in walk order, so that the run prints exactly the
// bytes the walk on one thread prints.
#ifndef HIVEHOUND_SEARCH_WALK_PARALLEL_H
#define HIVEHOUND_SEARCH_WALK_PARALLEL_H

#include "platform/registry.h"
#include "search/search.h"

// How many threads a search walk reads the registry with: 1 for the walk on one thread. The registry's
// answer (registry_read_threads: the processors this process may run on, 1 for a small registry, 0 where
// reads must come from one thread), which HIVEHOUND_THREADS replaces where the registry can be read in
// threads at all.
unsigned walk_parallel_threads();

// SearchKey with `threads` threads reading the registry; in replace mode this thread asks and writes, in
// walk order, while they read on (registry_shared_reads_begin).
int search_key_in_threads(HKEY key, SearchState *state, const char *path, unsigned threads);

// SearchKey on this thread alone (search_key.cpp).
int search_key_serially(HKEY key, SearchState *state, const char *path);

#endif
