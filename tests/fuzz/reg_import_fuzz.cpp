// Fuzz harness of the .reg reader behind --import: any bytes are read without a fault, and every value it
// reads, written back by the value-line writer of undo files (format/reg_value_lines.h), reads back as the
// same name, type and data, so an undo file always restores what it holds. Values that the undo file refuses (a name with a zero byte,
// texts that do not come back from UTF-16 unchanged) are passed over, as the undo file passes them over.
// The importer and the registry files' loader read with one grammar: a file that the importer takes, the
// grammar takes, and a file that the grammar refuses, the importer refuses at that line or (for what the
// importer does not apply, a deletion say) before it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/reg_value_lines.h"
#include "platform/posix/reg_file/reg_file.h"
#include "search/reg_import.h"
#include "search/text_convert.h"

namespace {

bool survives_utf16(const std::string &text) { return utf16le_to_narrow(narrow_to_utf16le(text)) == text; }

bool undo_takes(const ImportValue &value) {
    bool text_data = value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ;
    return value.name.find('\0') == std::string::npos && survives_utf16(value.name) &&
           (!text_data || survives_utf16(value.data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(input), size);
    std::vector<ImportValue> values;
    std::string error;
    const bool imported = reg_import_parse(bytes, &values, &error);
    RegFileImage image;
    RegFileError refusal;
    if (!reg_file_index(bytes, false, &image, &refusal)) {
        if (imported || error.compare(0, 5, "line ") != 0 || strtoull(error.c_str() + 5, nullptr, 10) > refusal.line)
            abort();
    }
    if (!imported) return 0;
    for (const ImportValue &value : values) {
        if (!undo_takes(value)) continue;
        std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Key]\r\n";
        for (const std::string &line : reg_value_lines(value.name, value.type, value.data,
                                                       reg_value_natural_form(value.type, value.data), true))
            text += line + "\r\n";
        std::string file = "\xff\xfe" + narrow_to_utf16le(utf8_to_narrow(text));
        std::vector<ImportValue> again;
        std::string again_error;
        if (!reg_import_parse(file, &again, &again_error) || again.size() != 1 || again[0].name != value.name ||
            again[0].type != value.type || again[0].data != value.data)
            abort();
    }
    return 0;
}
