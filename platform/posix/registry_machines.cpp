// Several machines in one run (platform/registry.h): the sources that --registry named, sorted into the
// machines they name, and each machine's registry loaded once the one before is dropped.
//
// A source is a machine when it is a Windows folder (hive/hive_naming.h), and a folder of machines when it
// is not one itself but some of its subfolders are: each of those is a machine, in the byte order of their
// names. Only when the sources name several machines, or a folder of them, are the machines searched
// apart; then every source must be one of these two, since a file or a KEY=PATH entry would belong to none
// of them. Otherwise every source builds one registry together, as before.
//
// The name of a machine, for the output, is the text that named it: the source itself, or the folder of
// machines joined with the subfolder's name. One registry of every source is named by the sources joined
// by ";", or by the value of HIVEHOUND_REGISTRY.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_state.h"

namespace {

bool is_folder(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string joined_path(const std::string &folder, const std::string &name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The subfolders of `folder` that are Windows folders, in name order; the other subfolders go into *others.
// Names that begin with a dot (".Trash", ".git") are passed over, as a listing passes them over.
std::vector<std::string> machine_subfolders(const std::string &folder, std::vector<std::string> *others) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> machines;
    for (const std::string &name : names) {
        const std::string path = joined_path(folder, name);
        if (!is_folder(path)) continue;
        (hive_is_windows_folder(path) ? machines : *others).push_back(path);
    }
    return machines;
}

// The machines without one named again (the same folder, by this name or another); a note for each of those
// goes into *notes.
std::vector<std::string> each_once(const std::vector<std::string> &machines, std::vector<std::string> *notes) {
    std::vector<std::string> kept;
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    for (const std::string &machine : machines) {
        struct stat info;
        if (stat(machine.c_str(), &info) == 0) {
            auto placed = seen.emplace(std::make_pair(info.st_dev, info.st_ino), machine);
            if (!placed.second) {
                notes->push_back(machine + " is the machine " + placed.first->second +
                                 " named again; it is searched once");
                continue;
            }
        }
        kept.push_back(machine);
    }
    return kept;
}

std::string joined_sources(const std::vector<std::string> &sources) {
    std::string text;
    for (const std::string &source : sources) text += (text.empty() ? "" : ";") + source;
    return text;
}

}  // namespace

int registry_plan_machines(size_t *count) {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    *count = 1;
    registry.machines.clear();
    if (!registry.sources_named) return 0;
    std::vector<std::string> machines, others;
    const std::string *entry = nullptr;  // the first source that is neither a machine nor a folder of them
    bool folder_of_machines = false;
    for (const std::string &source : registry.named_sources) {
        if (hive_is_windows_folder(source)) {
            machines.push_back(source);
            continue;
        }
        std::vector<std::string> not_machines;
        const std::vector<std::string> found =
            is_folder(source) ? machine_subfolders(source, &not_machines) : std::vector<std::string>();
        if (found.empty()) {
            if (!entry) entry = &source;
            continue;
        }
        folder_of_machines = true;
        machines.insert(machines.end(), found.begin(), found.end());
        others.insert(others.end(), not_machines.begin(), not_machines.end());
    }
    std::vector<std::string> notes;
    const std::vector<std::string> distinct = each_once(machines, &notes);
    // One Windows folder, named once or more, is one registry with whatever else is named, as it always was.
    if (!folder_of_machines && distinct.size() <= 1) return 0;
    if (entry) {
        fprintf(stderr, "hivehound: --registry=%s names no machine: where several machines are searched, each as a "
                        "registry of its own, every --registry names a Windows folder or a folder of them; a file, "
                        "KEY=PATH or HKCU=WHO goes with one Windows folder at most\n", entry->c_str());
        return -1;
    }
    for (const std::string &other : others) {
        fprintf(stderr, "hivehound: %s: not a machine (it holds no Windows/System32/config); passed over\n",
                other.c_str());
        registry.failed = true;
    }
    for (const std::string &note : notes) fprintf(stderr, "hivehound: %s\n", note.c_str());
    registry.machines = distinct;
    *count = registry.machines.size();
    return 1;
}

void registry_load_machine(size_t index) {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    if (index >= registry.machines.size()) return;
    for (const std::unique_ptr<RegistrySource> &store : registry.hives.stores) store->note_if_changed_underneath();
    registry_unload(registry);
    registry.named_sources.assign(1, registry.machines[index]);
    registry.sources_named = true;
    registry.source_name = registry.machines[index];
    registry.source_name_known = true;
}

const char *registry_source_name() {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    if (!registry.source_name_known) {
        const char *variable = getenv("HIVEHOUND_REGISTRY");
        registry.source_name = registry.sources_named ? joined_sources(registry.named_sources)
                                                      : std::string(variable ? variable : "");
        registry.source_name_known = true;
    }
    return registry.source_name.c_str();
}
