#include "progressLine.h"

#include "terminalText.h"
#include "timing.h"

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr long long kRedrawInterval = 200;

// Rounded down, so that the amount never shows more than has been written.
void formatSize(long long bytes, char (&text)[24])
{
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%lld KiB", bytes / 1024);
    } else {
        long long tenths = bytes * 10 / (1024 * 1024);
        std::snprintf(text, sizeof text, "%lld.%lld MiB", tenths / 10, tenths % 10);
    }
}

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

ProgressLine startProgress(const char* fileName)
{
    // The line only where a person watches: logs, pipes and scripts see nothing of it.
    ProgressLine line = {};
    copyShown(fileName, line.name, sizeof line.name);
    line.onTerminal = isatty(STDERR_FILENO) == 1;
    line.width = 80;
    winsize terminal = {};
    if (line.onTerminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &terminal) == 0 && terminal.ws_col > 0) {
        line.width = terminal.ws_col;
    }
    return line;
}

void drawProgress(long long written, long long total, void* context)
{
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    long long now = millisecondsNow();
    // A job sent to the background stops drawing, as git's progress does.
    if (!line.onTerminal || (line.shown && now - line.lastDrawn < kRedrawInterval) || !inForeground(STDERR_FILENO)) {
        return;
    }
    char amount[64] = "";
    if (total > 0) {
        char writtenText[24];
        char totalText[24];
        formatSize(written, writtenText);
        formatSize(total, totalText);
        std::snprintf(amount, sizeof amount, "%s of %s (%lld%%)", writtenText, totalText, written * 100 / total);
    }
    const char* separator = amount[0] != '\0' ? ": " : "";
    // A line as wide as the terminal would wrap: the file name gives way first, then
    // the words, and the amount last.
    std::size_t room = static_cast<std::size_t>(line.width > 1 ? line.width - 1 : 0);
    std::size_t fixed = std::strlen("writing  out to the board") + std::strlen(separator) + std::strlen(amount);
    std::size_t nameLength = std::strlen(line.name);
    char text[512];
    if (fixed + nameLength <= room) {
        std::snprintf(text, sizeof text, "writing %s out to the board%s%s", line.name, separator, amount);
    } else if (fixed + 4 <= room) {
        const char* tail = line.name + nameLength - (room - fixed - 3);
        while (continuesCharacter(*tail)) {
            ++tail;
        }
        std::snprintf(text, sizeof text, "writing ...%s out to the board%s%s", tail, separator, amount);
    } else if (amount[0] != '\0') {
        std::snprintf(text, sizeof text, "%s", amount);
    } else {
        std::snprintf(text, sizeof text, "writing out to the board");
    }
    cutTo(text, room);
    std::fprintf(stderr, "\r%s\033[K", text);
    line.shown = true;
    line.lastDrawn = now;
}

void eraseProgress(const ProgressLine& line)
{
    if (line.shown && inForeground(STDERR_FILENO)) {
        std::fputs("\r\033[K", stderr);
    }
}
