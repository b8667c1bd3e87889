// SearchKey: the walk of search/walk_steps.h on one thread, with the sink that searches each entry as the
// walk comes to it and prints its hits at once, or, where the registry may be read in threads, the same walk
// in threads (search/walk_parallel.h), which prints the same bytes and makes the same changes; on Windows
// only a run that searches alone.
#include "search/run_output.h"
#include "search/search.h"
#include "search/walk_parallel.h"
#include "search/walk_steps.h"

namespace {

// The serial walk's sink: every step acts on the run's state at once.
struct SerialSink {
    SearchState *state;
    int replacing;

    // True once nothing more is to be searched: the output failed, or --max-count has its hits.
    int over() const { return state->stopped || state->hit_limit_reached; }
    // In replace mode each step first writes out the output that waited for a commit that is now over.
    void step() {
        if (replacing) run_output_release(state);
    }
    int key_name(const char *path, const char *name, const FILETIME *written) {
        return state->settings->match_keys ? SearchKeyName(path, name, written, state) : 0;
    }
    int list_keys() const { return state->settings->list_keys; }
    void enter_key() {}
    int leave_key(HKEY) { return 0; }
    int split_subkeys(HKEY, const char *) { return 0; }
    void values_begin(HKEY, int listed) {
        state->key_time_read = 0;  // this key's time is asked for at its first hit
        state->key_listed = listed;
    }
    int value(HKEY key, DWORD, const char *name, const BYTE *data, DWORD size, DWORD type, const char *path) {
        return SearchValue(key, name, data, size, type, state, path);
    }
    uint64_t selected_types() const { return state->selected_type_numbers; }
    void error(std::initializer_list<const char *> pieces) {
        for (const char *piece : pieces) fputs(piece, stderr);
        state->failed = 1;
    }
};

}  // namespace

int search_key_serially(HKEY key, SearchState *state, const char *path) {
    SerialSink sink{state, state->settings->replace_data};
    return walk_steps::walk_key(key, sink, path, 0);
}

int SearchKey(HKEY key, SearchState *state, const char *path) {
#ifdef _WIN32
    // Windows links keys into other places (CurrentControlSet), where a walk may meet a value it changed
    // already: a change is only read back on the way by the walk on one thread.
    const unsigned threads = state->settings->replace_data ? 1 : walk_parallel_threads();
#else
    const unsigned threads = walk_parallel_threads();
#endif
    if (threads > 1) return search_key_in_threads(key, state, path, threads);
    return search_key_serially(key, state, path);
}
