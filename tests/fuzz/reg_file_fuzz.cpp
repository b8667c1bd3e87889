// Fuzz harness of the .reg loader and writer: loads the input as a registry file, rewrites one of its values,
// commits, loads the file again and compares the whole tree with the one the run held in memory. Before
// that, the format's grammar is held to the event parser of tests/oracle: the same verdict (line and reason)
// on the file, the same index of it (checked in full and quick), the same tree from loading it.
//
// Input: byte 0 picks the value (its number in walk order, modulo the count), byte 1 is the length n of the
// new data, bytes 2 to 2+n are the new data (a text gets a terminator), and the rest is the file. A write
// may be refused only for data that the value's form cannot hold, or for a stored text of an odd byte count,
// which is never rewritten; then the file must be as it was. Any other failure, a file that does not load
// again, or a tree that differs is a fault (abort). Before that, the verdict of the file's first bytes
// (reg_file_head_refuses, which the loader asks before it maps a file) is checked against the whole parse's,
// for every head of up to HEAD_LENGTHS_CHECKED bytes and the whole file.
//
// Files go to /dev/shm where it exists, so that the writer's fsyncs cost next to nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "platform/registry.h"
#include "tests/oracle/reg_event_parser.h"

namespace {

const HKEY ROOTS[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};

// Sends standard error to /dev/null while it lives: the loader's and writer's diagnostics would drown
// libFuzzer's own output. FUZZ_VERBOSE=1 keeps them.
class QuietStderr {
public:
    QuietStderr() {
        if (getenv("FUZZ_VERBOSE")) return;
        fflush(stderr);
        saved_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
};

QuietStderr *quiet = nullptr;

[[noreturn]] void fault(const char *what) {
    if (quiet) quiet->restore();
    fprintf(stderr, "reg_file_fuzz: %s\n", what);
    abort();
}

struct Value {
    HKEY root;
    std::string key_path;
    std::string name;
    DWORD type;
};

// Every key and value below `key`, one line each, with the values' data; and the values, in walk order.
// The buffers are shared by every level (none is read after the level below has run), since hundreds of
// levels of them would not fit on the stack.
void walk(HKEY root, HKEY key, const std::string &path, std::string *dump, std::vector<Value> *values, int depth) {
    if (depth > 600) fault("a key deeper than the loader allows");
    static char name[16384];
    static BYTE data[1 << 16];
    for (DWORD i = 0;; ++i) {
        DWORD name_size = sizeof name;
        DWORD data_size = sizeof data;
        DWORD type = 0;
        const LONG status = RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            *dump += path + " value " + std::to_string(i) + " does not fit\n";
            continue;
        }
        *dump += path + "\t\"" + name + "\"\t" + std::to_string(type) + "\t" +
                 std::string(reinterpret_cast<char *>(data), data_size) + "\n";
        values->push_back({root, path, name, type});
    }
    for (DWORD i = 0;; ++i) {
        DWORD name_size = sizeof name;
        const LONG status = RegEnumKeyExA(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) continue;
        const std::string child_path = path.empty() ? std::string(name) : path + "\\" + name;
        *dump += "[" + child_path + "]\n";
        HKEY child;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) fault("a listed key does not open");
        walk(root, child, child_path, dump, values, depth + 1);
        RegCloseKey(child);
    }
}

std::string dump_all(std::vector<Value> *values) {
    std::string dump;
    for (HKEY root : ROOTS) {
        dump += "root\n";
        walk(root, root, "", &dump, values, 0);
    }
    return dump;
}

std::string read_whole(const std::string &path) {
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    fclose(file);
    return bytes;
}

const std::string &scratch_file();

void remove_scratch() {
    const std::string &path = scratch_file();
    unlink(path.c_str());
    unlink((path + ".hivehound-lock").c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

const std::string &scratch_file() {
    // Never destroyed: remove_scratch runs at exit, after static objects may be gone.
    static const std::string *path = [] {
        struct stat info;
        std::string folder = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
        folder += "/hivehound-fuzz-" + std::to_string(getpid());
        mkdir(folder.c_str(), 0700);
        atexit(remove_scratch);
        return new std::string(folder + "/fuzz.reg");
    }();
    return *path;
}

const size_t HEAD_LENGTHS_CHECKED = 96;

// A head refuses only a file that the whole parse refuses, with its line and reason.
void check_head_verdicts(const std::string &file) {
    RegFileError whole;
    const bool parses = reg_file_parse(file, nullptr, {}, &whole);
    for (size_t length = 0; length <= file.size(); ++length) {
        if (length > HEAD_LENGTHS_CHECKED) length = file.size();
        RegFileError head;
        if (!reg_file_head_refuses(std::string_view(file).substr(0, length), file.size(), &head)) continue;
        if (parses || head.line != whole.line || head.reason != whole.reason)
            fault("a head of the file refuses it otherwise than the whole parse");
    }
}

void load(const std::string &path) {
    setenv("HIVEHOUND_REGISTRY", path.c_str(), 1);
    registry_seam_load_environment();
}

// The grammar's verdict and index against the event parser's.
void check_against_oracle(const std::string &file) {
    RegFileImage oracle, checked;
    RegFileError oracle_error, checked_error;
    const bool parses = reg_file_index_by_events(file, &oracle, &oracle_error);
    if (reg_file_index(file, false, &checked, &checked_error) != parses)
        fault("the grammar takes or refuses a file that the event parser does not");
    if (!parses) {
        if (checked_error.line != oracle_error.line || checked_error.reason != oracle_error.reason)
            fault("the grammar refuses the file with another line or reason than the event parser");
        return;
    }
    RegFileImage quick;
    RegFileError unused;
    reg_file_index(file, true, &quick, &unused);
    const std::string expected = reg_file_index_text(oracle);
    if (reg_file_index_text(checked) != expected || reg_file_index_text(quick) != expected)
        fault("the grammar's index differs from the event parser's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 2) return 0;
    const size_t pick = input[0];
    const size_t data_length = input[1];
    if (size < 2 + data_length) return 0;
    const std::string new_data(reinterpret_cast<const char *>(input) + 2, data_length);
    const std::string file(reinterpret_cast<const char *>(input) + 2 + data_length, size - 2 - data_length);

    check_head_verdicts(file);
    check_against_oracle(file);

    const std::string &path = scratch_file();
    QuietStderr silence;
    quiet = &silence;
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);  // again, should a cleaner of /dev/shm have removed it
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) fault("cannot write the scratch file");
    fwrite(file.data(), 1, file.size(), out);
    fclose(out);
    load(path);
    if (registry_failed()) {
        quiet = nullptr;
        return 0;  // not a registry file: nothing to write
    }

    std::vector<Value> values;
    const std::string loaded = dump_all(&values);
    reg_file_load_tuning.loader = reg_file_load_reference;
    load(path);
    reg_file_load_tuning.loader = nullptr;
    std::vector<Value> unused_values;
    if (registry_failed() || dump_all(&unused_values) != loaded) fault("the loader's tree differs from the event parser's");
    load(path);
    if (values.empty()) {
        quiet = nullptr;
        return 0;
    }
    const Value &target = values[pick % values.size()];
    std::string data = new_data;
    if (target.type == REG_SZ || target.type == REG_EXPAND_SZ) data += '\0';

    HKEY key;
    if (RegOpenKeyExA(target.root, target.key_path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        fault("a value's key does not open for writing");
    const LONG status = RegSetValueExA(key, target.name.c_str(), 0, target.type,
                                       reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(data.size()));
    // The refusals a sound file may give: new bytes that a UTF-16 form cannot hold, and a stored text of an
    // odd byte count, which is shown whole but never rewritten.
    if (status != ERROR_SUCCESS && status != ERROR_NO_UNICODE_TRANSLATION && status != ERROR_INVALID_DATA)
        fault("the write failed");
    if (RegFlushKey(key) != ERROR_SUCCESS) fault("the commit failed");
    RegCloseKey(key);

    std::vector<Value> unused;
    const std::string in_memory = dump_all(&unused);
    if (status != ERROR_SUCCESS && read_whole(path) != file) fault("a refused change altered the file");
    load(path);
    if (registry_failed()) fault("the rewritten file does not load");
    if (dump_all(&unused) != in_memory) fault("the rewritten file reads back otherwise than the run held it");
    quiet = nullptr;
    return 0;
}
