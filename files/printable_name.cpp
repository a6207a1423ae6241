/*
 * Walks the name byte by byte, copying plain ASCII, keeping the UTF-8 sequences that utf8_sequence
 * accepts, and turning each other byte into a four-character escape.
 */
#include "printable_name.h"

#include <cstdio>

namespace files {
namespace {

// The length of the valid UTF-8 sequence of a printable character at
// text[at] (none of the C1 controls), or 0.
size_t utf8_sequence(const std::string &text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned long code = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards only codes past 0x10FFFF, so
    // they are not taken as leads.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return 0;
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // The smallest code for each length: E0 80 AF decodes to 0x2F, below 0x800, and is refused as
    // overlong.
    const unsigned long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (code < shortest[length] || surrogate || code > 0x10FFFF || (code >= 0x80 && code < 0xA0)) return 0;
    return length;
}

}  // namespace

std::string printable_name(const std::string &name, bool ascii_only)
{
    std::string out;
    out.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += name[at++];
            continue;
        }
        const size_t kept = ascii_only || c < 0x80 ? 0 : utf8_sequence(name, at);
        if (kept) {
            out.append(name, at, kept);
            at += kept;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", c);
        out += escape;
        // Only one byte is passed, so the bytes after a broken lead are judged afresh: a lone byte
        // E9 before "a" gives \xE9a.
        ++at;
    }
    return out;
}

}  // namespace files
