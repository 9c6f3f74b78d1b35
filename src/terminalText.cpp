#include "terminalText.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The length of the valid UTF-8 sequence that begins at text, or 0 where none does.
std::size_t sequenceLength(const unsigned char* text)
{
    unsigned char lead = text[0];
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                                 ? 4
                                                                                        : 0;
    for (std::size_t next = 1; next < length; ++next) {
        if ((text[next] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && text[1] < 0xA0) || (lead == 0xED && text[1] > 0x9F) || (lead == 0xF0 && text[1] < 0x90) ||
        (lead == 0xF4 && text[1] > 0x8F)) {
        return 0;
    }
    return length;
}

// Takes the next character of text into shown (a "?" for a control character) and
// returns how many bytes of text it took; shown gets as many bytes, or one for "?".
std::size_t takeShown(const char* text, char (&shown)[4], std::size_t& shownLength)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t length = bytes[0] < 0x80 ? 1 : sequenceLength(bytes);
    bool control = length == 0 ? bytes[0] <= 0x9F : length == 1 ? bytes[0] < 0x20 || bytes[0] == 0x7f
                                                                : bytes[0] == 0xC2 && bytes[1] <= 0x9F;
    length = length == 0 ? 1 : length;
    shownLength = control ? 1 : length;
    for (std::size_t index = 0; index < shownLength; ++index) {
        shown[index] = control ? '?' : text[index];
    }
    return length;
}

} // namespace

bool inForeground(int descriptor)
{
    pid_t foreground = tcgetpgrp(descriptor);
    return foreground >= 0 && foreground == getpgrp();
}

void putShown(const char* text, std::FILE* stream)
{
    if (isatty(fileno(stream)) != 1) {
        std::fputs(text, stream);
        return;
    }
    char shown[4];
    std::size_t shownLength = 0;
    for (const char* at = text; *at != '\0';) {
        at += takeShown(at, shown, shownLength);
        std::fwrite(shown, 1, shownLength, stream);
    }
}

void printShown(const char* before, const char* text, const char* after)
{
    std::fputs(before, stdout);
    putShown(text, stdout);
    std::fputs(after, stdout);
}

void copyShown(const char* text, char* shown, std::size_t size)
{
    std::size_t length = 0;
    char character[4];
    std::size_t characterLength = 0;
    for (const char* at = text; *at != '\0';) {
        std::size_t taken = takeShown(at, character, characterLength);
        if (length + characterLength + 1 > size) {
            break;
        }
        for (std::size_t index = 0; index < characterLength; ++index) {
            shown[length++] = character[index];
        }
        at += taken;
    }
    shown[length] = '\0';
}

int terminalColumns(int descriptor)
{
    winsize terminal = {};
    return ioctl(descriptor, TIOCGWINSZ, &terminal) == 0 && terminal.ws_col > 0 ? terminal.ws_col : 80;
}

namespace {

bool continuesCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Cuts text to at most room bytes, never inside a UTF-8 sequence. A byte is never
// narrower on the screen than a column, so the line never wraps.
void cutTo(char* text, std::size_t room)
{
    if (std::strlen(text) <= room) {
        return;
    }
    while (room > 0 && continuesCharacter(text[room])) {
        --room;
    }
    text[room] = '\0';
}

} // namespace

void fitLine(const char* before, const char* name, const char* after, const char* fallback, int columns, char* line,
             std::size_t size)
{
    // Room for the terminal's echo of Ctrl-C ("^C") behind the line, which must not
    // wrap either: the erase clears the cursor's row alone.
    std::size_t room = static_cast<std::size_t>(columns > 3 ? columns - 3 : 0);
    std::size_t fixed = std::strlen(before) + std::strlen(after);
    std::size_t nameLength = std::strlen(name);
    if (fixed + nameLength <= room) {
        std::snprintf(line, size, "%s%s%s", before, name, after);
    } else if (fixed + 4 <= room) {
        const char* tail = name + nameLength - (room - fixed - 3);
        while (continuesCharacter(*tail)) {
            ++tail;
        }
        std::snprintf(line, size, "%s...%s%s", before, tail, after);
    } else {
        std::snprintf(line, size, "%s", fallback);
    }
    cutTo(line, room < size ? room : size - 1);
}

bool drawWaitLine(const char* words, const char* text)
{
    if (isatty(STDERR_FILENO) != 1 || !inForeground(STDERR_FILENO)) {
        return false;
    }
    char shown[kShownMost];
    copyShown(text, shown, sizeof shown);
    char line[kShownMost + 128];
    fitLine(words, shown, "", words, terminalColumns(STDERR_FILENO), line, sizeof line);
    std::fputs(line, stderr);
    std::fflush(stderr);
    return true;
}

void eraseWaitLine(bool drawn)
{
    if (drawn && inForeground(STDERR_FILENO)) {
        std::fputs("\r\033[K", stderr);
    }
}

bool outputWritten(int& writeError)
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    if (writeError == 0) {
        writeError = errno != 0 ? errno : EIO;
    }
    return false;
}

bool standardOutputWritten()
{
    int writeError = 0;
    if (outputWritten(writeError)) {
        return true;
    }
    errno = writeError;
    std::perror("write");
    return false;
}
