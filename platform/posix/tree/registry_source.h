// A source of registry keys: where a part of the tree comes from and where its changes go.
//
// The .reg file source (reg_file/reg_file_source.cpp) is the one there is today; an offline hive file source
// plugs in as another subclass, made by `registry_source_open`, without any change to the Reg* functions or to
// their callers.
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_SOURCE_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_SOURCE_H

#include <memory>
#include <string>

#include "platform/posix/tree/registry_tree.h"

class RegistrySource {
public:
    virtual ~RegistrySource() = default;

    // The source as the user named it, for diagnostics.
    virtual const std::string &name() const = 0;

    // Merges the source's keys and values into `tree`, later entries winning over earlier ones. On failure
    // the reason is on standard error and the tree is unchanged.
    virtual bool load(RegistryTree &tree) = 0;

    // False when changes cannot be stored: the keys this source contributes then open for reading only.
    virtual bool writable() const = 0;

    // Accepts value `name` of `key` with the given type and data (in the single-byte interface's form).
    // ERROR_SUCCESS: the change is accepted; it is in the source's file when this returns, or, for a source
    // that keeps changes in memory, by its next commit (it calls commit_policy_pending, and the policy of
    // platform/posix/commit/commit_policy.h calls commit_pending). Any other status: nothing is changed.
    // `loaded`: the value as this run read it from this source (its type and data), or null for a new value.
    // A value that is gone from the source, or that another program has changed since, is left alone and
    // the write fails: this run's change was made from data that are no longer there.
    virtual LONG write_value(const RegistryKey &key, const std::string &name, DWORD type, const std::string &data,
                             const RegistryValue *loaded) = 0;

    // Writes every accepted change that is not in the file yet. A change that cannot be written (another
    // program changed the value since it was accepted, or the file cannot be replaced) is reported on
    // standard error, noted with registry_note_failure(), and its ticket (from commit_policy_pending) failed
    // with commit_policy_change_failed(); the result is false then. Afterwards nothing is pending either way.
    virtual bool commit_pending() { return true; }

    // Decodes the data of one of this source's values that it left in its own form (data_form
    // VALUE_DATA_IN_SOURCE) into *out, as RegEnumValueA returns them. The form was checked at loading.
    virtual void decode_value_data(const RegistryValue &value, std::string *out) const {
        (void)value;
        out->clear();
    }

    // Called when a write into this source was refused because it cannot be written; says why on standard
    // error where "Access is denied." alone would not (a read-only file system), once per source.
    virtual void note_write_refusal() const {}

    // True while accepted changes wait for commit_pending.
    virtual bool has_pending() const { return false; }

    // About how many bytes a commit reads and writes (the file's size), for the commit policy to start its
    // first commit early enough to end within the second; it times the later ones itself.
    virtual uint64_t commit_size_bytes() const { return 0; }
};

// Records a failure that the source has reported on standard error, for registry_failed().
void registry_note_failure();

// Makes the source for one entry of HIVEHOUND_REGISTRY. Never null.
std::unique_ptr<RegistrySource> registry_source_open(const std::string &location);

#endif
