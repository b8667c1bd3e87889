// What the registry layer's tests share: a scratch folder per test, files in and out of it, and a
// dump of the whole registry as the Reg* calls enumerate it.
#ifndef HIVEHOUND_TESTS_PLATFORM_FIXTURE_H
#define HIVEHOUND_TESTS_PLATFORM_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"

// Makes a new empty folder under the system's temporary folder and returns its path.
std::string make_scratch_folder();
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// What the shell command `command` prints on standard output and standard error together.
std::string command_output(const std::string &command);

// The .reg text in UTF-16LE with its byte-order mark, as Windows' own export writes it.
std::string as_utf16_file(const std::string &utf8_text);

// Points HIVEHOUND_REGISTRY at `paths` (joined with ";") and loads the registry from it again.
void load_registry(const std::vector<std::string> &paths);

// The names of `key`'s subkeys in enumeration order (names of up to 255 bytes).
std::vector<std::string> subkey_names(HKEY key);

// Every value below `root`, one line each in enumeration order: key path, name, type, data. Text data are
// shown as text with \0 for zero bytes; other data as hex.
std::string dump_root(HKEY root);

// Runs replace mode under -q over `roots`, in the order given, as main does: every text that `pattern`
// matches gets `replacement`, and the last commit is made as the run ends. Returns what the run printed on
// standard output, with the number of times each file (by its resolved path) was rewritten meanwhile in
// *rewrites. Commits are left to the run: the policy's interval is a minute while it lasts.
std::string replace_in_roots(const std::vector<HKEY> &roots, const char *pattern, const char *replacement,
                             std::map<std::string, int> *rewrites);

#endif
