// The system's texts on POSIX: the message table behind FormatMessageA and the case folding of CharLowerA.
//
// The table holds the Windows wording of every status this layer returns, each ended by "\n" (Windows ends
// them with "\r\n"; a POSIX terminal wants the bare line feed). A status without a text leaves the buffer as
// it was, so a caller's placeholder stays visible.
#include <cstring>

#include "platform/registry.h"

namespace {

struct SystemMessage {
    DWORD status;
    const char *text;
};

const SystemMessage SYSTEM_MESSAGES[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\n"},
    {ERROR_MORE_DATA, "More data is available.\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\n"},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page.\n"},
};

// Flags that change nothing here: the message comes from the table either way, and it has no inserts.
const DWORD FORMAT_MESSAGE_IGNORE_INSERTS_FLAG = 0x0200;

}  // namespace

DWORD FormatMessageA(DWORD flags, const void *, DWORD message_id, DWORD, char *buffer, DWORD size, va_list *) {
    if ((flags & ~FORMAT_MESSAGE_IGNORE_INSERTS_FLAG) != FORMAT_MESSAGE_FROM_SYSTEM || !buffer) return 0;
    for (const SystemMessage &message : SYSTEM_MESSAGES) {
        if (message.status != message_id) continue;
        const size_t length = strlen(message.text);
        if (length + 1 > size) return 0;  // too small: Windows fails and leaves the buffer, so do we
        memcpy(buffer, message.text, length + 1);
        return static_cast<DWORD>(length);
    }
    return 0;
}

char *CharLowerA(char *text) {
    if (!text) return text;
    for (char *at = text; *at; ++at) {
        if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at - 'A' + 'a');
    }
    return text;
}
