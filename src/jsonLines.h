// JSON Lines (--json): one object a line, each written whole by one write, so
// that a program can take every line as it comes. Strings are valid JSON whatever
// their bytes: a byte that is no part of a UTF-8 character is given as U+FFFD,
// and a field whose exact bytes matter (a directory) has a companion that gives them.
#pragma once

#include <cstddef>

// The longest text a string field takes, in bytes; a longer one is cut (at a
// character) there. Six bytes out for each byte in, at the worst, keeps every
// line within JsonLine's room.
constexpr std::size_t kJsonTextMost = 512;

// --json: the descriptor that the lines go to (the caller's standard output), or
// -1 (the default) where the run writes none.
void sendJsonLinesTo(int descriptor);
int jsonLinesOutput();

struct JsonLine {
    char text[16384];
    std::size_t length;
    bool firstField;
};

void startJsonLine(JsonLine& line);
// A field "name": value as a JSON string; a null value gives null.
void addJsonString(JsonLine& line, const char* name, const char* value);
// Two fields: "name" as addJsonString gives it, and "nameBytes": null where that
// string holds value's bytes exactly (value is UTF-8), else value's bytes, two
// lowercase hex digits each.
void addJsonStringWithBytes(JsonLine& line, const char* name, const char* value);
void addJsonNumber(JsonLine& line, const char* name, long long value);
void addJsonBool(JsonLine& line, const char* name, bool value);
void addJsonNull(JsonLine& line, const char* name);

// Whether text is UTF-8 throughout: no byte of it becomes U+FFFD.
bool isUtf8(const char* text);

// Closes the object and writes the line to descriptor in one write (retried on
// EINTR and after a part). Returns whether all of it was written; errno says why not.
bool writeJsonLine(JsonLine& line, int descriptor);
