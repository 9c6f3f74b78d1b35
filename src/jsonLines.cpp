/*
 * Builds one JSON object at a time in a JsonLine's fixed buffer and writes it out as a line. A
 * caller starts the line, adds its fields and then writes it, which closes the object. The add
 * functions go through appendName, which keeps the commas right, and string values pass through
 * decodeCharacter, which decides what may be copied as it stands and what is replaced.
 */
#include "jsonLines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int jsonOutput = -1;

// The UTF-8 character that starts at text (at most left bytes): its code point
// and length, or a length of 0 where the bytes are no character (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, or
// beyond U+10FFFF).
std::size_t decodeCharacter(const unsigned char* text, std::size_t left, unsigned& codePoint)
{
    unsigned lead = text[0];
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms, and
    // from 0xF5 on the value would pass U+10FFFF. So a length of 2 needs no overlong check below.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                                 ? 4
                                                                                        : 0;
    if (length == 0 || length > left) {
        return 0;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    unsigned value = lead & (0x7Fu >> length);
    for (std::size_t index = 1; index < length; ++index) {
        if ((text[index] & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (text[index] & 0x3F);
    }
    // E0 80 80 would decode to 0, and F4 90 80 80 to 0x110000: lead bytes alone do not rule these
    // out.
    bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF) {
        return 0;
    }
    codePoint = value;
    return length;
}

// A piece that does not fit is left out whole, so no escape is split. The text gets no terminating
// zero: length alone marks its end.
void append(JsonLine& line, const char* bytes, std::size_t count)
{
    // One byte stays free for the line's end.
    if (line.length + count < sizeof line.text) {
        std::memcpy(line.text + line.length, bytes, count);
        line.length += count;
    }
}

void appendText(JsonLine& line, const char* text)
{
    append(line, text, std::strlen(text));
}

// The name goes out unescaped, so it must hold no quote, backslash or control character.
void appendName(JsonLine& line, const char* name)
{
    appendText(line, line.firstField ? "\"" : ",\"");
    line.firstField = false;
    appendText(line, name);
    appendText(line, "\":");
}

void appendQuoted(JsonLine& line, const char* value)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(value);
    std::size_t left = std::strlen(value);
    if (left > kJsonTextMost) {
        left = kJsonTextMost;
    }
    appendText(line, "\"");
    while (left > 0) {
        unsigned codePoint = 0;
        std::size_t length = decodeCharacter(text, left, codePoint);
        char escape[8];
        if (length == 0) {
            // A byte that no character holds: the replacement character, and on.
            appendText(line, "\\ufffd");
            // Only one byte is skipped, so that a good character right after a broken one
            // survives: E2 82 41 gives two replacements, then A.
            length = 1;
        } else if (codePoint == '"' || codePoint == '\\') {
            // The pair has no terminating zero, hence append with a count.
            const char pair[2] = {'\\', static_cast<char>(codePoint)};
            append(line, pair, 2);
        } else if (codePoint == '\n') {
            appendText(line, "\\n");
        } else if (codePoint == '\t') {
            appendText(line, "\\t");
        } else if (codePoint == '\r') {
            appendText(line, "\\r");
        } else if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
                   codePoint == 0x2029) {
            // Controls (and the two separators that JavaScript takes for line ends)
            // as escapes, so that a line shown on a terminal cannot drive it.
            std::snprintf(escape, sizeof escape, "\\u%04x", codePoint);
            appendText(line, escape);
        } else {
            append(line, reinterpret_cast<const char*>(text), length);
        }
        text += length;
        left -= length;
    }
    appendText(line, "\"");
}

} // namespace

// Only remembers the number: writeJsonLine does not look at it but takes its descriptor from the
// caller.
void sendJsonLinesTo(int descriptor)
{
    jsonOutput = descriptor;
}

int jsonLinesOutput()
{
    return jsonOutput;
}

bool isUtf8(const char* text)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t left = std::strlen(text); left > 0;) {
        unsigned codePoint = 0;
        std::size_t length = decodeCharacter(at, left, codePoint);
        if (length == 0) {
            return false;
        }
        at += length;
        left -= length;
    }
    return true;
}

// Resets the length and the comma state, so a line that was already written can be used again.
void startJsonLine(JsonLine& line)
{
    line.text[0] = '{';
    line.length = 1;
    line.firstField = true;
}

void addJsonString(JsonLine& line, const char* name, const char* value)
{
    appendName(line, name);
    if (value == nullptr) {
        appendText(line, "null");
    } else {
        appendQuoted(line, value);
    }
}

void addJsonStringWithBytes(JsonLine& line, const char* name, const char* value)
{
    addJsonString(line, name, value);
    // Takes names of up to 58 bytes, with "Bytes" and the terminating zero.
    char bytesName[64];
    std::snprintf(bytesName, sizeof bytesName, "%sBytes", name);
    appendName(line, bytesName);
    if (value == nullptr || isUtf8(value)) {
        appendText(line, "null");
        return;
    }
    appendText(line, "\"");
    std::size_t length = std::strlen(value);
    for (std::size_t index = 0; index < length && index < kJsonTextMost; ++index) {
        char hex[3];
        // Without the cast, a signed char of 0x80 would print as ffffff80 and be cut to ff.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(value[index]));
        append(line, hex, 2);
    }
    appendText(line, "\"");
}

void addJsonNumber(JsonLine& line, const char* name, long long value)
{
    appendName(line, name);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", value);
    appendText(line, digits);
}

void addJsonBool(JsonLine& line, const char* name, bool value)
{
    appendName(line, name);
    appendText(line, value ? "true" : "false");
}

void addJsonNull(JsonLine& line, const char* name)
{
    appendName(line, name);
    appendText(line, "null");
}

bool writeJsonLine(JsonLine& line, int descriptor)
{
    appendText(line, "}");
    // The room kept free in append: the line's end always fits.
    line.text[line.length++] = '\n';
    for (std::size_t sent = 0; sent < line.length;) {
        ssize_t wrote = write(descriptor, line.text + sent, line.length - sent);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as failure too, or the loop might never end.
        if (wrote <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}
