/* Sets the access rules (the DACL) of one registry key, for the tests that need a key that opens for
 * reading only or not at all: a .reg file cannot say that.
 *
 * Usage: key_security.exe ROOT\path SDDL [/reg:32|/reg:64]
 *   ROOT is HKCU or HKLM; SDDL is a security descriptor string, for example "D:P(A;;KR;;;WD)" (everyone may
 *   read, nobody may write) or "D:P" (nobody may do anything). The key's owner may always change its rules,
 *   so the same call with "D:P(A;;KA;;;WD)" opens a locked key again before it is deleted.
 * Exit status 0 when the rules were set. */
#include <windows.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: key_security ROOT\\path SDDL [/reg:32|/reg:64]\n");
        return 2;
    }
    HKEY root;
    const char *path;
    if (strncmp(argv[1], "HKCU\\", 5) == 0) {
        root = HKEY_CURRENT_USER;
        path = argv[1] + 5;
    } else if (strncmp(argv[1], "HKLM\\", 5) == 0) {
        root = HKEY_LOCAL_MACHINE;
        path = argv[1] + 5;
    } else {
        fprintf(stderr, "key_security: the key must begin with HKCU\\ or HKLM\\: %s\n", argv[1]);
        return 2;
    }
    REGSAM view = 0;
    if (argc > 3) view = strcmp(argv[3], "/reg:64") == 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;

    PSECURITY_DESCRIPTOR descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[2], SDDL_REVISION_1, &descriptor, NULL)) {
        fprintf(stderr, "key_security: bad SDDL %s (error %lu)\n", argv[2], GetLastError());
        return 2;
    }
    HKEY key;
    LONG status = RegOpenKeyExA(root, path, 0, WRITE_DAC | view, &key);
    if (status == ERROR_SUCCESS) {
        status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
        RegCloseKey(key);
    }
    LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        fprintf(stderr, "key_security: %s: error %ld\n", argv[1], status);
        return 1;
    }
    return 0;
}
