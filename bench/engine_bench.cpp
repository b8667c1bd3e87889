// Benchmark of the pattern engine against peer engines on registry-like strings.
//
// A fixed-seed generator makes a corpus of registry value data (install paths, GUIDs, command lines, URLs,
// file associations, key paths, version numbers). For each pattern a user might type, every engine searches
// every string of the corpus once per pass, reporting whether it matches and where the whole match lies;
// the engines take turns pass by pass and each one's fastest pass counts, which keeps the numbers quiet on a
// shared machine. An untimed pass first checks that every engine finds the same whole match as regsearch
// in every string, and the timed passes that they count the same matching strings; else the run fails.
//
// Engines: regsearch; PCRE2's interpreter and its JIT; RE2; std::regex (ECMAScript); the C library's
// regexec (POSIX extended). Each gets the pattern in its own spelling; all of them here mean the same
// strings. The case-insensitive rows search the corpus as it is: regsearch with the pattern compiled by
// regcompilefolded with the tool's folding (search/case_folding.h), the peers with their own caseless flag,
// and the engine before (BENCH_BASELINE) as the tool used it, on a lowercased copy of each text made in the
// timed loop. Figures are megabytes of text searched per second.
//
// Usage: engine_bench [strings [passes [name [peer]]]]   (defaults 50000 and 7; a name runs only the patterns
// whose row name (or, for the costly searches, pattern or text) contains it, which is handy under a profiler;
// "ordinary" and "costly" run only the one table; a peer keeps only regsearch, the engine before and the
// peers of the first table whose name contains it, "PCRE2 JIT" for a profile of the two)
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>
#include <regex.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "regex/program.h"
#include "regex/regexp.h"
#include "search/case_folding.h"

#ifdef BENCH_BASELINE
// An earlier revision's engine, renamed by bench/baseline_names.h.
regexp *baseline_regcompile(const char *pattern);
int baseline_regsearch(regexp *pattern, const char *text);
#endif

#ifndef BENCH_COMPILER_FLAGS
#define BENCH_COMPILER_FLAGS "unknown"
#endif

namespace {

constexpr uint64_t CORPUS_SEED = 20240501;

struct Random {
    uint64_t state;
};

uint64_t random_next(Random &random) {
    uint64_t z = (random.state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

size_t random_below(Random &random, size_t bound) { return static_cast<size_t>(random_next(random) % bound); }

template <size_t N>
const char *pick(Random &random, const char *const (&words)[N]) {
    return words[random_below(random, N)];
}

// ---------------------------------------------------------------------------------------------------------
// Corpus

const char *const VENDORS[] = {"Microsoft", "Adobe", "Google", "Mozilla", "Oracle", "Intel", "NVIDIA",
                               "Realtek", "VideoLAN", "7-Zip", "Notepad++", "Python", "Git", "Common Files"};
const char *const PRODUCTS[] = {"Office", "Edge", "Acrobat Reader DC", "Chrome", "Firefox", "Java", "Graphics",
                                "Audio", "VLC", "Windows Defender", "Teams", "OneDrive", "Update", "Shared"};
const char *const FOLDERS[] = {"root", "bin", "Application", "Office16", "x64", "Program", "lib", "Common",
                               "Resources", "plugins", "1.0.2", "Setup", "Tools", "data"};
const char *const FILES[] = {"WINWORD.EXE", "msedge.exe", "AcroRd32.exe", "chrome.exe", "firefox.exe",
                             "javaw.exe", "igfxEM.exe", "RtkAudUService64.exe", "vlc.exe", "MsMpEng.exe",
                             "setup.dll", "shell32.dll", "uninstall.exe", "helper.dll", "update.bat"};
const char *const ROOTS[] = {"C:\\Program Files\\", "C:\\Program Files (x86)\\", "C:\\Windows\\System32\\",
                             "C:\\Users\\Public\\", "%SystemRoot%\\system32\\", "D:\\Apps\\",
                             "%ProgramFiles%\\", "C:\\ProgramData\\"};
const char *const KEYS[] = {"Software", "SOFTWARE", "System", "Classes", "Policies", "Wow6432Node", "Control"};
const char *const SUBKEYS[] = {"Microsoft", "Windows", "CurrentVersion", "Run", "Uninstall", "Explorer",
                               "Shell Folders", "Services", "Mozilla", "Microchip", "Classes", "Settings"};
const char *const HIVES[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKLM", "HKCU"};
const char *const HOSTS[] = {"www.microsoft.com", "go.microsoft.com", "update.example.org", "www.adobe.com",
                             "dl.google.com", "download.mozilla.org", "support.example.net"};
const char *const EXTENSIONS[] = {".txt", ".docx", ".pdf", ".html", ".jpg", ".zip", ".reg", ".ps1", ".mp4"};
const char *const CLASSES[] = {"txtfile", "Word.Document.12", "AcroExch.Document.DC", "ChromeHTML", "jpegfile",
                               "CompressedFolder", "regfile", "Microsoft.PowerShellScript.1", "VLC.mp4"};
const char *const WORDS[] = {"Open", "Edit", "Print", "Default", "Enabled", "Version", "Path", "Install",
                             "Language", "Publisher", "DisplayName", "Uninstall", "Windows", "Office"};

std::string install_path(Random &random) {
    std::string text = pick(random, ROOTS);
    text += pick(random, VENDORS);
    text += "\\";
    text += pick(random, PRODUCTS);
    for (size_t k = random_below(random, 3); k > 0; --k) text += std::string("\\") + pick(random, FOLDERS);
    if (random_below(random, 3) > 0) text += std::string("\\") + pick(random, FILES);
    return text;
}

std::string guid(Random &random) {
    static const int GROUPS[] = {8, 4, 4, 4, 12};
    std::string text = "{";
    for (int g = 0; g < 5; ++g) {
        if (g > 0) text += '-';
        for (int k = 0; k < GROUPS[g]; ++k) text += "0123456789ABCDEF"[random_below(random, 16)];
    }
    return text + "}";
}

std::string command_line(Random &random) {
    std::string text = "\"" + install_path(random) + "\"";
    static const char *const SWITCHES[] = {" /S", " --silent", " -n", " /uninstall", " \"%1\"", " %*",
                                           " /dde", " --profile-directory=Default", " -ServerName:App"};
    for (size_t k = random_below(random, 3); k > 0; --k) text += pick(random, SWITCHES);
    return text;
}

std::string url(Random &random) {
    std::string text = random_below(random, 4) ? "https://" : "http://";
    text += pick(random, HOSTS);
    text += "/";
    text += pick(random, WORDS);
    text += "/";
    text += std::to_string(random_below(random, 100000));
    if (random_below(random, 2)) text += std::string("?lang=en-US&id=") + std::to_string(random_below(random, 999));
    return text;
}

std::string key_path(Random &random) {
    std::string text = random_below(random, 2) ? std::string(pick(random, HIVES)) + "\\" : "";
    text += pick(random, KEYS);
    for (size_t k = 1 + random_below(random, 4); k > 0; --k) text += std::string("\\") + pick(random, SUBKEYS);
    return text;
}

std::string version(Random &random) {
    std::string text = std::to_string(random_below(random, 20)) + "." + std::to_string(random_below(random, 10));
    if (random_below(random, 2)) text += "." + std::to_string(random_below(random, 30000));
    if (random_below(random, 2)) text += "." + std::to_string(random_below(random, 2000));
    return text;
}

std::string registry_string(Random &random) {
    switch (random_below(random, 10)) {
    case 0:
    case 1: return install_path(random);
    case 2: return guid(random);
    case 3:
    case 4: return command_line(random);
    case 5: return url(random);
    case 6: return random_below(random, 2) ? pick(random, EXTENSIONS) : pick(random, CLASSES);
    case 7: return key_path(random);
    case 8: return version(random);
    default: return std::string(pick(random, WORDS)) + " " + pick(random, VENDORS) + " " + pick(random, PRODUCTS);
    }
}

std::vector<std::string> make_corpus(size_t count) {
    Random random{CORPUS_SEED};
    std::vector<std::string> corpus;
    corpus.reserve(count);
    for (size_t k = 0; k < count; ++k) corpus.push_back(registry_string(random));
    return corpus;
}

// ---------------------------------------------------------------------------------------------------------
// Patterns, one spelling per engine

struct BenchPattern {
    const char *name;
    bool folded;          // case ignored: regcompilefolded, and each peer's caseless flag
    const char *ours;     // regcompile; also PCRE2, RE2 and std::regex, which read these the same way
    const char *posix;    // regcomp with REG_EXTENDED
};

// A GUID written out: the language has no counted repeats.
#define HEX "[0-9A-F]"
#define HEX4 HEX HEX HEX HEX
const char GUID_PATTERN[] = "\\{" HEX4 HEX4 "-" HEX4 "-" HEX4 "-" HEX4 "-" HEX4 HEX4 HEX4 "\\}";
#undef HEX4
#undef HEX

const BenchPattern PATTERNS[] = {
    {"plain word", false, "Microsoft", "Microsoft"},
    {"word, case ignored", true, "microsoft", "microsoft"},
    {"path with backslashes", false, "C:\\\\Program Files\\\\", "C:\\\\Program Files\\\\"},
    {"path, case ignored", true, "c:\\\\program files\\\\", "c:\\\\program files\\\\"},
    {"end-anchored", false, "\\.exe$", "\\.exe$"},
    {"leading .*", false, ".*\\.exe", ".*\\.exe"},
    {"two .*", false, ".*Program.*\\.exe", ".*Program.*\\.exe"},
    {"three-word alternation", false, "Windows|Office|Adobe", "Windows|Office|Adobe"},
    {"five-word alternation", false, "Windows|Office|Adobe|Google|Python", "Windows|Office|Adobe|Google|Python"},
    {"set, then literal", false, "[A-Z]:\\\\Program", "[A-Z]:\\\\Program"},
    {"GUID", false, GUID_PATTERN, GUID_PATTERN},
    {"set with +", false, "[0-9]+\\.[0-9]+", "[0-9]+\\.[0-9]+"},
    {"two groups", false, "(HKEY|Software)\\\\(Mic[a-z]+)", "(HKEY|Software)\\\\(Mic[a-z]+)"},
};

// Where the whole match lies, as byte offsets into the string.
struct Span {
    long start = -1;
    long end = -1;
};

// One engine: `search` tells whether the text holds a match and puts the whole match into the span.
struct Engine {
    const char *name;
    std::function<bool(const std::string &, Span &)> search;
};

struct Peers {
    regexp *ours = nullptr;
    regexp *baseline = nullptr;
    pcre2_code *pcre2_interpreted = nullptr;
    pcre2_code *pcre2_jit = nullptr;
    pcre2_match_data *pcre2_data = nullptr;
    RE2 *re2 = nullptr;
    std::regex *std_regex = nullptr;
    regex_t posix;
    bool posix_ready = false;
};

pcre2_code *pcre2_build(const char *pattern, bool jit, bool caseless = false) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_DOTALL | (caseless ? PCRE2_CASELESS : 0), &error, &offset, nullptr);
    if (code == nullptr) {
        std::fprintf(stderr, "PCRE2 refused %s (code %d)\n", pattern, error);
        std::exit(1);
    }
    if (jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        std::fprintf(stderr, "PCRE2 JIT unavailable for %s\n", pattern);
        std::exit(1);
    }
    return code;
}

bool peers_build(const BenchPattern &pattern, Peers &peers) {
    peers.ours = pattern.folded ? regcompilefolded(pattern.ours, case_folding_of_system()) : regcompile(pattern.ours);
#ifdef BENCH_BASELINE
    // The engine before took -i as a lowercased pattern (and lowercased copies of the texts).
    std::string lowered = pattern.ours;
    if (pattern.folded) CharLowerA(&lowered[0]);
    peers.baseline = baseline_regcompile(lowered.c_str());
    if (peers.baseline == nullptr) return false;
#endif
    peers.pcre2_interpreted = pcre2_build(pattern.ours, false, pattern.folded);
    peers.pcre2_jit = pcre2_build(pattern.ours, true, pattern.folded);
    peers.pcre2_data = pcre2_match_data_create(GROUP_LIMIT, nullptr);
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    options.set_case_sensitive(!pattern.folded);
    peers.re2 = new RE2(pattern.ours, options);
    peers.std_regex = new std::regex(pattern.ours, pattern.folded ? std::regex::ECMAScript | std::regex::icase
                                                                  : std::regex::ECMAScript);
    peers.posix_ready =
        regcomp(&peers.posix, pattern.posix, REG_EXTENDED | (pattern.folded ? REG_ICASE : 0)) == 0;
    return peers.ours && peers.re2->ok() && peers.posix_ready;
}

void peers_free(Peers &peers) {
    std::free(peers.ours);
    std::free(peers.baseline);
    pcre2_code_free(peers.pcre2_interpreted);
    pcre2_code_free(peers.pcre2_jit);
    pcre2_match_data_free(peers.pcre2_data);
    delete peers.re2;
    delete peers.std_regex;
    if (peers.posix_ready) regfree(&peers.posix);
}

std::vector<Engine> all_engines(Peers &peers, bool folded) {
    (void)folded;  // read by the engine before only
    return {
        {"regsearch",
         [&](const std::string &text, Span &span) {
             // Given the length, as the peers are.
             if (regsearchlength(peers.ours, text.c_str(), text.size()) != 1) return false;
             span = {peers.ours->group_start[0] - text.c_str(), peers.ours->group_end[0] - text.c_str()};
             return true;
         }},
#ifdef BENCH_BASELINE
        {"regsearch before",
         [&peers, folded](const std::string &text, Span &span) {
             // Under -i the tool searched a lowercased copy of each text, in a buffer of its own.
             char copy[4100];
             const char *searched = text.c_str();
             if (folded && text.size() < sizeof copy) {
                 std::memcpy(copy, text.c_str(), text.size() + 1);
                 CharLowerA(copy);
                 searched = copy;
             }
             if (baseline_regsearch(peers.baseline, searched) != 1) return false;
             span = {peers.baseline->group_start[0] - searched, peers.baseline->group_end[0] - searched};
             return true;
         }},
#endif
        {"PCRE2 interpreter",
         [&](const std::string &text, Span &span) {
             if (pcre2_match(peers.pcre2_interpreted, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             peers.pcre2_data, nullptr) <= 0)
                 return false;
             PCRE2_SIZE *vector = pcre2_get_ovector_pointer(peers.pcre2_data);
             span = {static_cast<long>(vector[0]), static_cast<long>(vector[1])};
             return true;
         }},
        {"PCRE2 JIT",
         [&](const std::string &text, Span &span) {
             if (pcre2_jit_match(peers.pcre2_jit, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                 peers.pcre2_data, nullptr) <= 0)
                 return false;
             PCRE2_SIZE *vector = pcre2_get_ovector_pointer(peers.pcre2_data);
             span = {static_cast<long>(vector[0]), static_cast<long>(vector[1])};
             return true;
         }},
        {"RE2",
         [&](const std::string &text, Span &span) {
             re2::StringPiece whole;
             if (!peers.re2->Match(text, 0, text.size(), RE2::UNANCHORED, &whole, 1)) return false;
             span = {whole.data() - text.data(), whole.data() - text.data() + static_cast<long>(whole.size())};
             return true;
         }},
        {"std::regex",
         [&](const std::string &text, Span &span) {
             std::smatch found;
             if (!std::regex_search(text, found, *peers.std_regex)) return false;
             span = {static_cast<long>(found.position(0)), static_cast<long>(found.position(0) + found.length(0))};
             return true;
         }},
        {"POSIX regexec",
         [&](const std::string &text, Span &span) {
             regmatch_t whole[1];
             if (regexec(&peers.posix, text.c_str(), 1, whole, 0) != 0) return false;
             span = {static_cast<long>(whole[0].rm_so), static_cast<long>(whole[0].rm_eo)};
             return true;
         }},
    };
}

// regsearch first, then the engine before (when built in) and the peers whose name contains `peer`.
std::vector<Engine> engines_for(Peers &peers, bool folded, const char *peer) {
    std::vector<Engine> engines = all_engines(peers, folded);
    engines.erase(std::remove_if(engines.begin() + 1, engines.end(),
                                 [peer](const Engine &engine) {
                                     return std::strstr(engine.name, peer) == nullptr &&
                                            std::strcmp(engine.name, "regsearch before") != 0;
                                 }),
                  engines.end());
    return engines;
}

// Before timing, one pass of every engine compares where each finds the whole match with regsearch; the
// patterns mean the same strings to all of them, so any difference is a fault of the run. Returns the
// number of strings on which an engine differs, and prints the first of them.
size_t count_differing_matches(const std::vector<Engine> &engines, const std::vector<std::string> &corpus) {
    size_t differing = 0;
    for (const std::string &text : corpus) {
        Span ours;
        bool ours_found = engines[0].search(text, ours);
        for (size_t k = 1; k < engines.size(); ++k) {
            Span theirs;
            bool found = engines[k].search(text, theirs);
            if (found == ours_found && (!found || (theirs.start == ours.start && theirs.end == ours.end))) continue;
            if (differing == 0)
                std::fprintf(stderr, "%s differs from regsearch on \"%s\": %ld-%ld against %ld-%ld\n", engines[k].name,
                             text.c_str(), theirs.start, theirs.end, ours.start, ours.end);
            ++differing;
        }
    }
    return differing;
}

struct Timing {
    size_t matches = 0;
    double best_seconds = 0;
};

// One timed pass of one engine over the whole corpus; `matches` receives the number of matching strings.
// The callback goes through std::function for every engine alike; its cost is a few nanoseconds a call.
double time_pass(const Engine &engine, const std::vector<std::string> &corpus, size_t &matches) {
    matches = 0;
    auto start = std::chrono::steady_clock::now();
    Span span;
    for (const std::string &text : corpus) matches += engine.search(text, span);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The engines take turns pass by pass, so that a change in the machine's load during the run falls on all
// of them alike instead of on whichever engine happened to be running; each keeps its fastest pass.
std::vector<Timing> time_engines(const std::vector<Engine> &engines, const std::vector<std::string> &corpus,
                                 int passes) {
    std::vector<Timing> timings(engines.size());
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t k = 0; k < engines.size(); ++k) {
            double seconds = time_pass(engines[k], corpus, timings[k].matches);
            if (pass == 0 || seconds < timings[k].best_seconds) timings[k].best_seconds = seconds;
        }
    }
    return timings;
}

// A bar inside a table cell must be escaped, even inside backticks.
std::string markdown_cell(const char *text) {
    std::string cell;
    for (; *text; ++text) cell += *text == '|' ? std::string("\\|") : std::string(1, *text);
    return cell;
}

// ---------------------------------------------------------------------------------------------------------
// Costly searches: patterns on which a plain backtracker takes exponential or high-polynomial time, over
// texts of growing length. Each cell is the time of one search; regsearch's whole match must equal RE2's
// (RE2 is linear and always answers); PCRE2 stops at its match, depth or heap limit with an error, shown
// as "gives up" with the time it took to do so.

std::string runs_of(size_t length, size_t run, char run_byte, char between) {
    std::string text;
    while (text.size() < length) {
        text.append(run, run_byte);
        text += between;
    }
    text.resize(length);
    return text;
}

// `lead` first, then runs over the rest, then `tail`, `length` bytes in all.
std::string shaped(size_t length, const std::string &lead, size_t run, char run_byte, char between,
                   const std::string &tail) {
    size_t fixed = lead.size() + tail.size();
    return lead + runs_of(length > fixed ? length - fixed : 0, run, run_byte, between) + tail;
}

struct CostlyPattern {
    const char *pattern;
    const char *text_shape;  // for the table
    std::string (*text)(size_t length);
};

// The repeated group of the longest pattern below, eight times over, and the end that follows them.
const char LONG_PATTERN[] =
    "(a|b|aa|ab|ba|bb|[ab]a|a[ab])*(a|b|aa|ab|ba|bb|[ab]a|a[ab])*(a|b|aa|ab|ba|bb|[ab]a|a[ab])*"
    "(a|b|aa|ab|ba|bb|[ab]a|a[ab])*(a|b|aa|ab|ba|bb|[ab]a|a[ab])*(a|b|aa|ab|ba|bb|[ab]a|a[ab])*"
    "(a|b|aa|ab|ba|bb|[ab]a|a[ab])*(a|b|aa|ab|ba|bb|[ab]a|a[ab])*[ab]*c";

const CostlyPattern COSTLY_PATTERNS[] = {
    {"a(a|a)*.*Xz", "Xz, then runs of 19 a and a c",
     [](size_t n) { return shaped(n, "Xz", 19, 'a', 'c', ""); }},
    {"q[a-z]*[a-z]*[a-z]*dX", "q, then a's", [](size_t n) { return shaped(n, "q", 1, 'a', 'a', ""); }},
    {"(x+x+)+y", "y, then x's", [](size_t n) { return shaped(n, "y", 1, 'x', 'x', ""); }},
    {"(a|a)*$", "runs of 20 a and a b", [](size_t n) { return shaped(n, "", 20, 'a', 'b', ""); }},
    {"(a|a)*b", "runs of 20 a and a c, then b", [](size_t n) { return shaped(n, "", 20, 'a', 'c', "b"); }},
    {"(a+)+b", "runs of 20 a and a c, then ab", [](size_t n) { return shaped(n, "", 20, 'a', 'c', "ab"); }},
    {"(a|aa)*c", "runs of 24 a and a b, then c", [](size_t n) { return shaped(n, "", 24, 'a', 'b', "c"); }},
    {"^(a+)+$", "a's, then !", [](size_t n) { return shaped(n, "", 1, 'a', 'a', "!"); }},
    {"^([a-z]+ ?)*$", "words of 8 letters, then !", [](size_t n) { return shaped(n, "", 8, 'w', ' ', "!"); }},
    {".*a.*a.*a.*b", "b, then a's", [](size_t n) { return shaped(n, "b", 1, 'a', 'a', ""); }},
    {"(a|b|ab)*c", "ab repeated, then xc", [](size_t n) { return shaped(n, "", 1, 'a', 'b', "xc"); }},
    {"((a)|b)*$", "a's", [](size_t n) { return shaped(n, "", 1, 'a', 'a', ""); }},
    {LONG_PATTERN, "ab repeated, then xc", [](size_t n) { return shaped(n, "", 1, 'a', 'b', "xc"); }},
};

const size_t COSTLY_LENGTHS[] = {64, 512, 4095, 1000000};

// A peer whose search took longer than this is not run on the longer texts of the same pattern ("not run"):
// PCRE2 counts its match limit afresh at each start position, so a search that backtracks a great deal
// at every position without reaching the limit at any can take hours on a megabyte.
constexpr double PEER_TIME_LIMIT_SECONDS = 1.0;

// What one engine made of one search: a whole match, none, or an error (PCRE2's limits).
struct Answer {
    bool matched = false;
    Span span;
    int error = 0;
};

// Seconds per search: the fastest of three rounds of enough searches to last about 20 ms each; a search
// that takes more than a fifth of a second is timed once.
double seconds_per_search(const std::function<void()> &search) {
    auto time_of = [&](int repeats) {
        auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < repeats; ++k) search();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
    };
    double best = time_of(1);
    if (best > 0.2) return best;
    int repeats = static_cast<int>(std::min(100000.0, 0.02 / std::max(best, 1e-8))) + 1;
    for (int round = 0; round < 3; ++round) best = std::min(best, time_of(repeats));
    return best;
}

std::string duration_text(double seconds) {
    char text[32];
    if (seconds < 1e-3) std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
    else if (seconds < 1) std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string answer_text(const Answer &answer) {
    if (answer.error != 0) return "gives up";
    if (!answer.matched) return "no match";
    return std::to_string(answer.span.start) + "-" + std::to_string(answer.span.end);
}

// Prints the table; returns 1 when regsearch's answer differs from RE2's anywhere, or a search of a
// pattern of up to 255 characters took 10 ms or more on 4,095 bytes or a second or more on a megabyte.
int run_costly_searches(const char *only) {
    std::printf("\n| Pattern | Text | Bytes | Match | regsearch | PCRE2 interpreter | PCRE2 JIT | RE2 |\n"
                "|---|---|---:|---|---:|---:|---:|---:|\n");
    int status = 0;
    pcre2_match_data *data = pcre2_match_data_create(GROUP_LIMIT, nullptr);
    for (const CostlyPattern &costly : COSTLY_PATTERNS) {
        if (std::strstr(costly.pattern, only) == nullptr && std::strstr(costly.text_shape, only) == nullptr) continue;
        regexp *ours = regcompile(costly.pattern);
        pcre2_code *interpreted = pcre2_build(costly.pattern, false);
        pcre2_code *jit = pcre2_build(costly.pattern, true);
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_dot_nl(true);
        RE2 re2(costly.pattern, options);
        if (ours == nullptr || !re2.ok()) {
            std::fprintf(stderr, "an engine refused %s\n", costly.pattern);
            return 1;
        }
        bool too_slow[4] = {false, false, false, false};  // a peer over the limit is not run on longer texts
        for (size_t length : COSTLY_LENGTHS) {
            std::string text = costly.text(length);
            Answer answers[4];
            std::function<void()> searches[4] = {
                [&] {
                    Answer &a = answers[0];
                    a.matched = regsearch(ours, text.c_str()) == 1;
                    if (a.matched) a.span = {ours->group_start[0] - text.c_str(), ours->group_end[0] - text.c_str()};
                },
                [&] {
                    Answer &a = answers[1];
                    int rc = pcre2_match(interpreted, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                         data, nullptr);
                    a.matched = rc > 0;
                    a.error = rc < 0 && rc != PCRE2_ERROR_NOMATCH ? rc : 0;
                    if (a.matched) a.span = {long(pcre2_get_ovector_pointer(data)[0]), long(pcre2_get_ovector_pointer(data)[1])};
                },
                [&] {
                    Answer &a = answers[2];
                    int rc = pcre2_jit_match(jit, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                                             nullptr);
                    a.matched = rc > 0;
                    a.error = rc < 0 && rc != PCRE2_ERROR_NOMATCH ? rc : 0;
                    if (a.matched) a.span = {long(pcre2_get_ovector_pointer(data)[0]), long(pcre2_get_ovector_pointer(data)[1])};
                },
                [&] {
                    Answer &a = answers[3];
                    re2::StringPiece whole;
                    a.matched = re2.Match(text, 0, text.size(), RE2::UNANCHORED, &whole, 1);
                    if (a.matched)
                        a.span = {whole.data() - text.data(), whole.data() - text.data() + static_cast<long>(whole.size())};
                },
            };
            std::string cells;
            double ours_seconds = 0;
            for (int k = 0; k < 4; ++k) {
                if (too_slow[k]) {
                    cells += " not run |";
                    continue;
                }
                double seconds = seconds_per_search(searches[k]);
                if (k == 0) ours_seconds = seconds;
                too_slow[k] = k > 0 && seconds > PEER_TIME_LIMIT_SECONDS;
                cells += std::string(" ") + (answers[k].error != 0 ? "gives up after " : "") + duration_text(seconds) + " |";
            }
            const Answer &mine = answers[0];
            const Answer &reference = answers[3];
            bool right = mine.matched == reference.matched &&
                         (!mine.matched || (mine.span.start == reference.span.start && mine.span.end == reference.span.end));
            if (!right) {
                std::fprintf(stderr, "%s on %zu bytes: regsearch %s, RE2 %s\n", costly.pattern, length,
                             answer_text(mine).c_str(), answer_text(reference).c_str());
                status = 1;
            }
            bool short_pattern = std::strlen(costly.pattern) <= 255;
            if (short_pattern && ((length <= 4095 && ours_seconds >= 0.01) || ours_seconds >= 1)) {
                std::fprintf(stderr, "%s on %zu bytes took %s\n", costly.pattern, length, duration_text(ours_seconds).c_str());
                status = 1;
            }
            std::string shown = std::strlen(costly.pattern) > 40
                                    ? "eight repeated groups of eight alternatives each, " + std::to_string(std::strlen(costly.pattern)) + " characters"
                                    : "`" + markdown_cell(costly.pattern) + "`";
            std::printf("| %s | %s | %zu | %s |%s\n", shown.c_str(), costly.text_shape, length,
                        answer_text(mine).c_str(), cells.c_str());
            std::fflush(stdout);
        }
        std::free(ours);
        pcre2_code_free(interpreted);
        pcre2_code_free(jit);
    }
    pcre2_match_data_free(data);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    int passes = argc > 2 ? std::atoi(argv[2]) : 7;
    const char *only = argc > 3 ? argv[3] : "";
    const char *peer = argc > 4 ? argv[4] : "";
    if (count == 0 || passes <= 0) {
        std::fprintf(stderr, "usage: engine_bench [strings [passes [name [peer]]]]\n");
        return 2;
    }
    std::vector<std::string> corpus = make_corpus(count);
    size_t corpus_bytes = 0;
    for (const std::string &text : corpus) corpus_bytes += text.size();
    std::printf("corpus: %zu strings of %.1f bytes on average, best of %d passes; compiler %s, flags %s\n\n", count,
                static_cast<double>(corpus_bytes) / static_cast<double>(count), passes, __VERSION__,
                BENCH_COMPILER_FLAGS);
    // One row per pattern: each engine's megabytes per second, and for the peers that rate divided by
    // regsearch's (above 1: the peer is faster).
    std::printf("| Pattern | Matching strings | regsearch |");
    std::string rule = "|---|---:|---:|";
    {
        Peers none;
        for (const Engine &engine : engines_for(none, false, peer)) {
            if (std::strcmp(engine.name, "regsearch") == 0) continue;
            std::printf(" %s |", engine.name);
            rule += "---:|";
        }
    }
    std::printf(" most steps in one search |\n%s---:|\n", rule.c_str());

    int status = 0;
    bool ordinary_only = std::strcmp(only, "ordinary") == 0;
    bool costly_only = std::strcmp(only, "costly") == 0;
    if (ordinary_only || costly_only) only = "";
    for (const BenchPattern &pattern : PATTERNS) {
        if (costly_only || std::strstr(pattern.name, only) == nullptr) continue;
        Peers peers;
        if (!peers_build(pattern, peers)) {
            std::fprintf(stderr, "an engine refused %s\n", pattern.ours);
            return 1;
        }
        const std::vector<std::string> &texts = corpus;
        double ours_rate = 0;
        size_t ours_matches = 0;
        std::string row;
        char cell[128];
        std::vector<Engine> engines = engines_for(peers, pattern.folded, peer);
        if (size_t differing = count_differing_matches(engines, texts)) {
            std::fprintf(stderr, "%zu differing matches for %s\n", differing, pattern.ours);
            status = 1;
        }
        std::vector<Timing> timings = time_engines(engines, texts, passes);
        for (size_t k = 0; k < engines.size(); ++k) {
            const Engine &engine = engines[k];
            const Timing &timing = timings[k];
            double rate = static_cast<double>(corpus_bytes) / timing.best_seconds / 1e6;
            if (ours_rate == 0) {
                ours_rate = rate;
                ours_matches = timing.matches;
                std::snprintf(cell, sizeof cell, " %.0f |", rate);
            } else {
                std::snprintf(cell, sizeof cell, " %.0f (%.2f) |", rate, rate / ours_rate);
            }
            row += cell;
            if (timing.matches != ours_matches) {
                std::fprintf(stderr, "%s found %zu matching strings for %s, regsearch %zu\n", engine.name,
                             timing.matches, pattern.ours, ours_matches);
                status = 1;
            }
        }
        long most_steps = 0;
        for (const std::string &text : texts) {
            regsearch(peers.ours, text.c_str());
            most_steps = std::max(most_steps, reglastsearchsteps());
        }
        std::printf("| %s `%s` | %zu |%s %ld |\n", pattern.name, markdown_cell(pattern.ours).c_str(), ours_matches,
                    row.c_str(), most_steps);
        std::fflush(stdout);
        peers_free(peers);
    }
    if (ordinary_only) return status;
    return run_costly_searches(only) != 0 ? 1 : status;
}
