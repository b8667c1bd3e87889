// registry_unwritable_sources: the loaded files that a change could not be written into now, asked of each
// source (RegistrySource::unwritable_reason): the .reg files that loaded, then the hives, each file once
// however often it is mounted. A file that failed to load contributes no value, so no change can be meant
// for it, and is not named.
//
// registry_prepare_writes: each loaded .reg file told that the run is going to write
// (RegistrySource::prepare_for_changes), before the walk.
#include <string>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_state.h"

void registry_unwritable_sources(RegistryUnwritableReport report, void *context) {
    const CommitPolicyCall call;
    const RegistryState &registry = loaded_state();
    for (const auto *sources : {&registry.sources, &registry.hives.stores}) {
        for (const std::unique_ptr<RegistrySource> &source : *sources) {
            const std::string reason = source->unwritable_reason();
            if (!reason.empty()) report(source->name().c_str(), reason.c_str(), context);
        }
    }
}

void registry_prepare_writes() {
    const CommitPolicyCall call;
    for (const std::unique_ptr<RegistrySource> &source : loaded_state().sources) source->prepare_for_changes();
}
