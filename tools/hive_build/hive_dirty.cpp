// hive_dirty: writes a dirty hive and its transaction logs, for tests of the log replay.
//
//   hive_dirty [options] OLD.hive NEW.hive OUT
//
// OUT gets OLD's bytes with the sequence numbers of a write that has begun and not ended, as Windows leaves
// a primary file whose newest changes are only in its logs; OUT.LOG1 and OUT.LOG2 get log entries that
// turn it into NEW (every 4096-byte page of the bins that differs, and the pages NEW adds), so that
// replaying them gives NEW's content. OLD and NEW are hives as reg_to_hive builds them (the root key at the
// same place). See tools/hive_build/dirty_hive.h for what is written.
//
// Options:
//   --sequence N          the primary's secondary sequence number, where the chain starts (default 100)
//   --entries N           split the changed pages into N log entries (default 1)
//   --split               LOG2 holds the first half of the entries, LOG1 the rest
//   --stale-log           LOG2 holds an entry older than the primary (junk over an unchanged page)
//   --bad-hash K          entry K (1-based, in chain order) no longer matches its hash
//   --gap-before K        a sequence number is missing before entry K
//   --leftovers KIND      older entries after the chain's last one: "whole" (they start right after it)
//                         or "torn" (the chain's last entry ends inside an older one)
//   --entry-flags N       the flags of every entry (bit 0 is copied into the base block)
//   --damaged-base-block  the primary's base block checksum is wrong
//   --old-format          one log OUT.LOG in the old format (a map of dirty 512-byte pages), no entries
//   --damaged-bin K       old format: the header of the K-th bin holding changed pages is damaged in the log
//   --lower-case          name the logs OUT.log1, OUT.log2 (OUT.log)
//
// Without --split or --stale-log, LOG2 is written empty, as Windows often leaves it. Log files of OUT that
// this run does not write (OUT.LOG, OUT.LOG1, OUT.LOG2, in either case) are removed, so that what lies
// beside OUT is exactly this run's logs. Each file is written to a temporary file beside it and renamed
// into place. Exit status 0 on success, 1 with a message on standard error, 2 for a wrong command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/hive_build/dirty_hive.h"

namespace {

int fail(const std::string &message) {
    fprintf(stderr, "hive_dirty: %s\n", message.c_str());
    return 1;
}

int usage() {
    fprintf(stderr,
            "usage: hive_dirty [--sequence N] [--entries N] [--split] [--stale-log] [--bad-hash K]\n"
            "                  [--gap-before K] [--leftovers whole|torn] [--entry-flags N]\n"
            "                  [--damaged-base-block] [--old-format] [--damaged-bin K] [--lower-case]\n"
            "                  OLD.hive NEW.hive OUT\n");
    return 2;
}

bool read_bytes(const std::string &path, std::string *bytes) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return false;
    char buffer[65536];
    size_t got;
    bytes->clear();
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    const bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// Writes `bytes` to a temporary file beside `path` and renames it over `path`.
bool write_bytes(const std::string &path, const std::string &bytes) {
    std::string temporary = path + ".hive_dirty-XXXXXX";
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    const mode_t mask = umask(0);  // the mode a plain new file would get
    umask(mask);
    ok = fchmod(fd, 0666 & ~mask) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return false;
}

bool parse_number(const char *text, uint32_t *value) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || parsed > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    DirtyHiveOptions options;
    bool lower_case = false;
    int at = 1;
    for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
        const std::string option = argv[at];
        const char *value = at + 1 < argc ? argv[at + 1] : nullptr;
        uint32_t *number = option == "--sequence"      ? &options.sequence
                           : option == "--entries"     ? &options.entries
                           : option == "--bad-hash"    ? &options.bad_hash_entry
                           : option == "--gap-before"  ? &options.gap_before_entry
                           : option == "--entry-flags" ? &options.entry_flags
                           : option == "--damaged-bin" ? &options.damaged_bin
                                                       : nullptr;
        if (number) {
            if (!value || !parse_number(value, number)) return fail(option + " needs a number"), usage();
            ++at;
        } else if (option == "--leftovers") {
            if (value && strcmp(value, "whole") == 0) options.leftovers = DIRTY_LEFTOVERS_WHOLE;
            else if (value && strcmp(value, "torn") == 0) options.leftovers = DIRTY_LEFTOVERS_TORN;
            else return fail("--leftovers needs \"whole\" or \"torn\""), usage();
            ++at;
        } else if (option == "--split") {
            options.split = true;
        } else if (option == "--stale-log") {
            options.stale_log = true;
        } else if (option == "--damaged-base-block") {
            options.damaged_base_block = true;
        } else if (option == "--old-format") {
            options.old_format = true;
        } else if (option == "--lower-case") {
            lower_case = true;
        } else {
            return fail("unknown option " + option), usage();
        }
    }
    if (argc - at != 3) return usage();
    const std::string old_path = argv[at], new_path = argv[at + 1], out = argv[at + 2];
    std::string old_hive, new_hive, error;
    if (!read_bytes(old_path, &old_hive)) return fail("cannot read " + old_path + ": " + strerror(errno));
    if (!read_bytes(new_path, &new_hive)) return fail("cannot read " + new_path + ": " + strerror(errno));
    DirtyHive dirty;
    if (!dirty_hive_make(old_hive, new_hive, options, &dirty, &error)) return fail(error);

    std::vector<std::string> written;
    if (!write_bytes(out, dirty.primary)) return fail("cannot write " + out + ": " + strerror(errno));
    for (const DirtyLog &log : dirty.logs) {
        const std::string path = out + "." + (lower_case ? lower(log.suffix) : log.suffix);
        if (!write_bytes(path, log.bytes)) return fail("cannot write " + path + ": " + strerror(errno));
        written.push_back(path);
    }
    for (const char *suffix : {"LOG", "LOG1", "LOG2", "log", "log1", "log2"}) {
        const std::string path = out + "." + suffix;
        bool ours = false;
        for (const std::string &name : written) ours = ours || name == path;
        if (!ours && unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail("cannot remove " + path + ": " + strerror(errno));
    }
    return 0;
}
