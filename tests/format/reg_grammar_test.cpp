// The .reg grammar on small bodies, read as bytes and as 16-bit units alike: what it hands on (sections,
// values and their bytes, the lines they span) and what it refuses, with the line and the reason. The
// loader's tests hold the grammar to the event parser's results on whole files (tests/platform).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/reg_grammar.h"
#include "format/text_encoding.h"

namespace {

// What the parser handed on, as one text: "S<path>" for a section, "D<path>" for a deletion, "U<root>" for
// an unknown root, and "V<name>=<form>:<bytes or data>@<first>-<last>" for a value.
struct Record {
    std::string said;

    template <typename Unit>
    void section(const RegSection<Unit> &section) {
        said += section.kind == REG_SECTION_KEY ? "S" : section.kind == REG_SECTION_DELETE_KEY ? "D" : "U";
        said += reg_decode_string(section.text, false) + " ";
    }
    bool keeps_hex_bytes(uint32_t) const { return true; }
    template <typename Unit>
    void value(const RegValue<Unit> &value) {
        said += "V" + reg_decode_string(value.name, true) + "=";
        switch (value.form) {
            case REG_DATA_TEXT: said += "text:" + reg_decode_string(value.data, true); break;
            case REG_DATA_DELETE: said += "-"; break;
            case REG_DATA_DWORD: said += "dword:" + std::to_string(value.number); break;
            case REG_DATA_HEX:
                said += "hex" + std::to_string(value.type) + ":";
                for (char byte : *value.bytes) said += std::to_string(static_cast<unsigned char>(byte)) + ".";
                break;
        }
        said += "@" + std::to_string(value.first_line) + "-" + std::to_string(value.last_line) + " ";
    }
};

// Parses `body` in units of `Unit` (ASCII text widened); gives what was handed on, or "line N: reason".
template <typename Unit>
std::string parse(const std::string &body) {
    std::vector<Unit> units(body.begin(), body.end());
    Record record;
    RegBodyParser<Unit, Record> parser(units.data(), units.data() + units.size(), record);
    if (!parser.run()) return "line " + std::to_string(parser.refusal.line) + ": " + reg_refusal_text(parser.refusal);
    return record.said;
}

TEST(RegGrammar, ReadsEveryFormAndRefusesWithLineAndReason) {
    const struct {
        const char *what;
        std::string body;
        std::string expected;
    } cases[] = {
        {"every data form", "[HKCU\\A\\\\B\\]\n@=\"x\\\\y\\\"\"\n\"n\"=dword:10\n\"h\"=hex(2):41,00\n\"d\"=-\n",
         "SA\\\\B\\ V=text:x\\y\"@1-1 Vn=dword:16@2-2 Vh=hex2:65.0.@3-3 Vd=-@4-4 "},
        {"blanks around everything, DWORD in capitals", "  [HKLM\\K]  \r\n \"n\" = DWORD:1 \r\n\"t\"=\"a\"  \n",
         "SK Vn=dword:1@1-1 Vt=text:a@2-2 "},
        {"values of a deletion and of an unknown root are checked, not handed on",
         "[-HKCU\\A]\n\"v\"=\"x\"\n[HKCC\\B]\n\"w\"=hex:01\n", "DA UHKCC "},
        {"a list continued over lines", "[HKU\\K]\n\"h\"=hex:01,\\\n  02,\\\n 03\n\"z\"=\"\"\n",
         "SK Vh=hex3:1.2.3.@1-3 Vz=text:@4-4 "},
        {"two backslashes take in an empty line and the next", "[HKU\\K]\n\"h\"=hex:01,\\\\\n\n02\n",
         "SK Vh=hex3:1.2.@1-3 "},
        {"a backslash left inside a list", "[HKU\\K]\n\"h\"=hex:01,\\\\\n02\n", "line 3: bad byte \"\\02\" in hex data"},
        {"a list past the end", "[HKU\\K]\n\"h\"=hex:01,\\\n", "line 2: hex data continue past the end of the file"},
        {"an empty byte", "[HKU\\K]\n\"h\"=hex:01,,02\n", "line 2: empty byte in hex data"},
        {"a value before any section", "\"v\"=\"x\"\n", "line 1: a value must follow a section"},
        {"text after the closing quote", "[HKU\\K]\n\"v\"=\"x\" y\n", "line 2: unexpected text after the closing quote"},
        {"a dword of nine digits", "[HKU\\K]\n\"v\"=dword:123456789\n", "line 2: dword: needs 1 to 8 hex digits"},
        {"hex( without its bracket", "[HKU\\K]\n\"v\"=hex(2:00\n",
         "line 2: hex( needs a type of 1 to 8 hex digits and \")\""},
        {"a section without its bracket", "[HKU\\K\n", "line 1: a section must end with \"]\""},
        {"a section without a root", "[\\K]\n", "line 1: a section must name a key"},
        {"a line of nothing known", "[HKU\\K]\nabc\n", "line 2: expected a section, a value or a comment"},
    };
    for (const auto &test : cases) {
        EXPECT_EQ(parse<uint8_t>(test.body), test.expected) << test.what;
        EXPECT_EQ(parse<uint16_t>(test.body), test.expected) << test.what << ", in 16-bit units";
    }
}

// The decoder of 16-bit text copies plain ASCII a block at a time, its last block overlapping the one
// before; on texts of every length up to a few blocks, mostly ASCII with escapes, non-ASCII units and
// surrogates at random places, it must give what resolving the escapes and converting the units gives.
TEST(RegGrammar, DecodesSixteenBitTextAsTheConverterDoesAtEveryLength) {
    static const uint16_t RARE[] = {'\\', '"', 0x7F, 0x80, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    std::mt19937 random(20270103);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint16_t> units(random() % 40);
        for (uint16_t &unit : units) unit = random() % 8 ? static_cast<uint16_t>('a' + random() % 26) : RARE[random() % 9];
        for (bool escapes : {false, true}) {
            std::string bytes;  // the units as UTF-16LE, their escapes resolved when they count
            for (size_t i = 0; i < units.size(); ++i) {
                if (escapes && units[i] == '\\' && i + 1 < units.size() && (units[i + 1] == '\\' || units[i + 1] == '"')) ++i;
                bytes += static_cast<char>(units[i] & 0xFF);
                bytes += static_cast<char>(units[i] >> 8);
            }
            const RegSpan<uint16_t> text{units.data(), units.data() + units.size()};
            ASSERT_EQ(reg_decode_string(text, escapes), utf16le_to_utf8(bytes)) << round << (escapes ? " escapes" : "");
        }
    }
}

TEST(RegGrammar, FindsTheHeaderAfterBlankLines) {
    const struct {
        std::string text;
        bool found;
        uint32_t lines;  // up to the header, or the line of the refusal
        const char *reason;
    } cases[] = {
        {"\r\n  \nREGEDIT4\r\n[HKCU]\n", true, 3, nullptr},
        {"Windows Registry Editor Version 5.00 \n", true, 1, nullptr},
        {"\n\nREGEDIT5\n", false, 3, REG_REFUSAL_NO_HEADER},
        {"\n \n", false, 1, REG_REFUSAL_EMPTY},
    };
    for (const auto &test : cases) {
        const uint8_t *text = reinterpret_cast<const uint8_t *>(test.text.data());
        const uint8_t *body = nullptr;
        uint32_t lines = 0;
        bool version_5 = false;
        RegRefusal refusal;
        const bool found = reg_find_header(text, text + test.text.size(), &body, &lines, &version_5, &refusal);
        EXPECT_EQ(found, test.found) << test.text;
        EXPECT_EQ(found ? lines : static_cast<uint32_t>(refusal.line), test.lines) << test.text;
        if (!found) {
            EXPECT_STREQ(refusal.reason, test.reason) << test.text;
        }
    }
}

}  // namespace
