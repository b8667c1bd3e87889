/* Makes a registry link: a key under HKEY_LOCAL_MACHINE that shows another key in a second place, as
 * CurrentControlSet shows ControlSet001 on Windows. A .reg file cannot say that. The link is volatile: it
 * goes with the prefix's session.
 *
 * Usage: key_link.exe HKLM\path TARGET
 *   TARGET is the linked key's name in the kernel's form, for example
 *   \Registry\Machine\System\CurrentControlSet\Services\Name.
 * Exit status 0 when the link was made. */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#ifndef REG_OPTION_CREATE_LINK
#define REG_OPTION_CREATE_LINK 2
#endif

int main(int argc, char **argv) {
    if (argc != 3 || strncmp(argv[1], "HKLM\\", 5) != 0) {
        fprintf(stderr, "usage: key_link HKLM\\path TARGET\n");
        return 2;
    }
    wchar_t path[1024], target[1024];
    if (!MultiByteToWideChar(CP_ACP, 0, argv[1] + 5, -1, path, 1024) ||
        !MultiByteToWideChar(CP_ACP, 0, argv[2], -1, target, 1024)) {
        fprintf(stderr, "key_link: a name is too long\n");
        return 2;
    }
    HKEY key;
    DWORD disposition;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS | KEY_CREATE_LINK, NULL, &key, &disposition);
    if (status == ERROR_SUCCESS) {
        /* The target's name without its terminating zero, as the kernel reads a link. */
        status = RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK, (const BYTE *)target,
                                (DWORD)(wcslen(target) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        fprintf(stderr, "key_link: %s: error %ld\n", argv[1], status);
        return 1;
    }
    return 0;
}
