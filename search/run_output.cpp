// The run's standard output: the check of its health (SearchCheckOutput) and the output held behind
// uncommitted changes; see run_output.h.
//
// Held output is a queue of pieces: runs of plain text, each joined to the one before it, and outcomes, each
// with its change's ticket. Releasing writes pieces from the front while each is plain or settled (its
// ticket at most registry_settled_ticket(), one atomic load), asking the registry how a settled outcome's
// change ended; it stops at the first outcome still waiting. Nothing is copied while nothing is held: text
// goes straight to stdout's buffer. Held, each byte is copied once into the queue, and the queue never holds
// more than RUN_OUTPUT_HELD_LIMIT_BYTES (plus the piece that passed it) before a commit empties it.
#include "search/run_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "search/value_text.h"

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace {

struct HeldPiece {
    std::string text;
    uint64_t ticket = 0;  // 0: plain text
    size_t cut_begin = 0, cut_end = 0;
    RunOutputFailure failure = nullptr;
};

struct HeldOutput {
    std::deque<HeldPiece> pieces;
    size_t bytes = 0;
};

HeldOutput &held() {
    static HeldOutput *output = new HeldOutput;  // never destroyed: nothing is held once the run ends
    return *output;
}

void write_out(const SearchState *state, std::string_view text) {
    if (!state->stopped) fwrite(text.data(), 1, text.size(), stdout);
}

std::string settled_text(HeldPiece &piece, SearchState *state) {
    if (!piece.ticket) return std::move(piece.text);
    const LONG status = registry_change_status(piece.ticket);
    if (status == ERROR_SUCCESS) return std::move(piece.text);
    state->failed = 1;
    return piece.text.substr(0, piece.cut_begin) + piece.failure(status) + piece.text.substr(piece.cut_end);
}

void hold(SearchState *state, HeldPiece piece) {
    HeldOutput &output = held();
    output.bytes += piece.text.size();
    if (!piece.ticket && !output.pieces.empty() && !output.pieces.back().ticket)
        output.pieces.back().text += piece.text;
    else
        output.pieces.push_back(std::move(piece));
    if (output.bytes > RUN_OUTPUT_HELD_LIMIT_BYTES) run_output_settle(state);
}

// True while output is held.
int run_output_holding() { return !held().pieces.empty(); }

// True when standard output is a pipe or a socket whose reader has gone, found without writing to it: while
// output is held, a change is made only while someone still reads what the run prints.
int run_output_reader_gone() {
#ifdef _WIN32
    return 0;
#else
    pollfd output = {fileno(stdout), POLLOUT, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

// "Failed with error: <the system's text for status>\n", the line of a change that failed.
std::string run_output_failure_line(LONG status) {
    return "Failed with error: " + value_text_system_message(status) + "\n";
}

// True when standard output failed because its reader has gone (a closed pipe). On POSIX that is EPIPE, seen
// only where SIGPIPE is ignored (otherwise the signal ends the process first). On Windows the runtime turns
// the system's codes for it into different errno values, so the system's own code is asked.
int output_reader_gone(int error) {
#ifdef _WIN32
    DWORD code = GetLastError();
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return 1;
#endif
    return error == EPIPE;
}

}  // namespace

int SearchCheckOutput(SearchState *state, int flush) {
    if (state->stopped) return 0;
    if (flush) fflush(stdout);
    int error;
    if (ferror(stdout)) {
        error = errno;  // still the failed write's reason: nothing since the print or the flush has set it
    } else if (flush && run_output_holding() && run_output_reader_gone()) {
        error = EPIPE;  // what the held output will meet
    } else {
        return 1;
    }
    if (output_reader_gone(error)) {
        // Ends the run as quietly as other tools end it.
    } else if (error == 0) {
        fprintf(stderr, "hivehound: cannot write the output\n");
    } else {
        fprintf(stderr, "hivehound: cannot write the output: %s\n", strerror(error));
    }
    state->failed = 1;
    state->stopped = 1;
    return 0;
}


void run_output_release(SearchState *state) {
    HeldOutput &output = held();
    if (output.pieces.empty()) return;
    const uint64_t settled = registry_settled_ticket();
    while (!output.pieces.empty()) {
        HeldPiece &piece = output.pieces.front();
        if (piece.ticket > settled) break;
        output.bytes -= piece.text.size();
        write_out(state, settled_text(piece, state));
        output.pieces.pop_front();
    }
}

void run_output_settle(SearchState *state) {
    if (!run_output_holding()) return;
    if (RegFlushKey(HKEY_CURRENT_USER) != ERROR_SUCCESS) state->failed = 1;
    run_output_release(state);
}

void run_output_write(SearchState *state, std::string_view text) {
    run_output_release(state);
    if (!run_output_holding()) {
        write_out(state, text);
        return;
    }
    HeldPiece piece;
    piece.text.assign(text.data(), text.size());
    hold(state, std::move(piece));
}

void run_output_printf(SearchState *state, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    run_output_release(state);
    if (!run_output_holding()) {
        if (!state->stopped) vfprintf(stdout, format, arguments);
        va_end(arguments);
        return;
    }
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length > 0) {
        HeldPiece piece;
        piece.text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(&piece.text[0], piece.text.size(), format, arguments);
        piece.text.resize(static_cast<size_t>(length));
        hold(state, std::move(piece));
    }
    va_end(arguments);
}

void run_output_change(SearchState *state, uint64_t ticket, std::string_view text, size_t cut_begin,
                       size_t cut_end, RunOutputFailure failure) {
    HeldPiece piece{std::string(text), ticket, cut_begin, cut_end, failure};
    run_output_release(state);
    if (!run_output_holding() && ticket <= registry_settled_ticket()) {
        write_out(state, settled_text(piece, state));  // in its file already, or its commit is over
        return;
    }
    hold(state, std::move(piece));
}

void run_output_change_line(SearchState *state, uint64_t ticket, const char *prefix, std::string_view text) {
    run_output_release(state);
    if (ticket == 0 && !run_output_holding()) {
        // The common case on Windows, where every change is written at once: no copy.
        if (state->stopped) return;
        fputs(prefix, stdout);
        fwrite(text.data(), 1, text.size(), stdout);
        fputc('\n', stdout);
        return;
    }
    const std::string line = std::string(prefix) + std::string(text) + "\n";
    run_output_change(state, ticket, line, 0, line.size(), run_output_failure_line);
}
