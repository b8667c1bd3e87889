// The registry's state, made at the first registry call from the sources that --registry named
// (registry_name_sources) or else HIVEHOUND_REGISTRY names, one after the other, later sources winning (or by
// the test seam of registry_seam.h instead).
//
// Each entry is a hive, a Windows folder, a profile choice (hive/hive_naming.h) or else a .reg file, which
// becomes a source of the tree (registry_source_open). A .reg file named twice is loaded once, where it is
// named last. Hives are not copied into the tree: once every source is loaded, the tree keys down to each
// mount point are made and the hives mounted there are recorded (mounted_at), and the roots' views are built
// (registry_views.cpp).
#include "platform/posix/registry_state.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_handles.h"
#include "platform/posix/registry_views.h"

namespace {

const char REGISTRY_VARIABLE[] = "HIVEHOUND_REGISTRY";

}  // namespace

namespace {

std::vector<std::string> split_locations(const char *list) {
    std::vector<std::string> locations;
    std::string current;
    for (const char *at = list;; ++at) {
        if (*at == ';' || *at == '\0') {
            if (!current.empty()) locations.push_back(current);
            current.clear();
            if (*at == '\0') break;
        } else {
            current += *at;
        }
    }
    return locations;
}

// Creates the tree keys down to each mount point and records what is mounted there. Done once every source
// is loaded, so that no deletion line of a later file removes a mount point.
void place_mounts(RegistryState &registry) {
    for (const HiveMount &mount : registry.hives.mounts) {
        RegistryKey *key = registry.tree.roots[mount.root];
        for (const std::string &part : mount.key) key = key_add_child(key, part);
        std::vector<RegistrySource *> &stores = registry.mounted_at[key];
        stores.insert(stores.begin(), mount.store);
    }
}

// For each location, the index of the last location that names the same regular file (the same device and
// inode, under whatever name), or its own index. Later sources win over earlier ones, so a .reg file named
// twice is loaded once, where it is named last: the tree is the one that loading it at each naming makes.
std::vector<size_t> last_naming_of_each(const std::vector<std::string> &locations) {
    std::vector<size_t> last(locations.size());
    std::map<std::pair<dev_t, ino_t>, size_t> last_of_file;
    for (size_t i = locations.size(); i-- > 0;) {
        last[i] = i;
        struct stat info;
        if (stat(locations[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        last[i] = last_of_file.emplace(std::make_pair(info.st_dev, info.st_ino), i).first->second;
    }
    return last;
}

// The entries that registry_name_sources gave, or else those of the variable.
std::vector<std::string> named_locations(const RegistryState &registry) {
    if (registry.sources_named) return registry.named_sources;
    const char *list = getenv(REGISTRY_VARIABLE);
    return split_locations(list ? list : "");
}

void load_from_environment(RegistryState &registry) {
    const std::vector<std::string> locations = named_locations(registry);
    if (locations.empty()) {
        fprintf(stderr,
                "hivehound: no registry is named, so every root key is empty. Set %s to the .reg files to "
                "search, separated by \";\", for example %s=\"user.reg;machine.reg\".\n",
                REGISTRY_VARIABLE, REGISTRY_VARIABLE);
        return;
    }
    registry.hives.use_logs = registry.use_logs;
    const std::vector<size_t> last_naming = last_naming_of_each(locations);
    std::vector<std::string> named_before(locations.size());  // by last naming: the earlier names, for its note
    for (size_t index = 0; index < locations.size(); ++index) {
        const std::string &location = locations[index];
        // Out of memory is that source's failure, not the run's end: the others are still loaded.
        try {
            const HiveLocationKind kind = hive_location_open(location, &registry.hives);
            if (kind == HIVE_LOCATION_FAILED) registry.failed = true;
            if (kind != HIVE_LOCATION_REG_FILE) continue;
            if (registry.timeless_source.empty()) registry.timeless_source = location;
            std::string &earlier = named_before[last_naming[index]];
            if (last_naming[index] != index) {
                earlier += (earlier.empty() ? "" : ", ") + location;
                continue;
            }
            if (!earlier.empty())
                fprintf(stderr, "hivehound: registry file %s is named more than once (also as %s); it is loaded once, "
                                "where it is named last\n", location.c_str(), earlier.c_str());
            std::unique_ptr<RegistrySource> source = registry_source_open(location);
            if (source->load(registry.tree)) {
                registry.sources.push_back(std::move(source));
            } else {
                registry.failed = true;
                hive_note_config_folder(location);
            }
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot load registry file %s: out of memory\n", location.c_str());
            registry.failed = true;
        }
    }
    hive_mounts_through_links(&registry.hives);
    place_mounts(registry);
    try {
        registry.tree_prepared = tree_prepare_all(registry.tree, 0);
    } catch (const std::bad_alloc &) {
        // Nothing lost: the walk puts each key in order as it reaches it.
    }
    if (!registry.hives.profiles.empty() || !registry.hives.current_user.empty())
        registry.current_user_sid = hive_current_user_sid(registry.hives);
}

}  // namespace

// The sources go, so their pending changes go to their files first.
void registry_unload(RegistryState &registry) {
    commit_policy_commit_all();
    close_all_handles(registry);
    registry.sources.clear();
    registry.mounted_at.clear();
    registry.hives = HiveNaming();
    registry.current_user_sid.clear();
    registry.timeless_source.clear();
    registry.loaded = false;
}

void registry_load(RegistryState &registry) {
    registry.loaded = true;
    registry.tree_prepared = false;
    tree_reset(registry.tree);
    load_from_environment(registry);
    build_root_views(registry);
}
