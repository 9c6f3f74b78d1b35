#include "progressLine.h"

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr long long kRedrawInterval = 200;

long long millisecondsNow()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

void formatSize(long long bytes, char (&text)[24])
{
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%lld KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
}

} // namespace

ProgressLine startProgress(const char* fileName)
{
    // The line only where a person watches: logs, pipes and scripts see nothing of it.
    ProgressLine line = {fileName, isatty(STDERR_FILENO) == 1, 80, false, 0};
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
    if (!line.onTerminal || (line.shown && now - line.lastDrawn < kRedrawInterval)) {
        return;
    }
    char amount[64] = "";
    if (total > 0) {
        char writtenText[24];
        char totalText[24];
        formatSize(written, writtenText);
        formatSize(total, totalText);
        std::snprintf(amount, sizeof amount, ": %s of %s (%lld%%)", writtenText, totalText, written * 100 / total);
    }
    // A line as wide as the terminal would wrap: the file name gives way first.
    const char* frame = "writing  out to the board";
    std::size_t room = static_cast<std::size_t>(line.width - 1);
    std::size_t fixed = std::strlen(frame) + std::strlen(amount);
    std::size_t nameLength = std::strlen(line.fileName);
    const char* name = line.fileName;
    const char* elision = "";
    if (fixed + nameLength > room && room > fixed + 3) {
        name += nameLength - (room - fixed - 3);
        while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80) {
            ++name;
        }
        elision = "...";
    }
    char text[512];
    std::snprintf(text, sizeof text, "writing %s%s out to the board%s", elision, name, amount);
    text[room < sizeof text ? room : sizeof text - 1] = '\0';
    std::fprintf(stderr, "\r%s\033[K", text);
    line.shown = true;
    line.lastDrawn = now;
}

void eraseProgress(const ProgressLine& line)
{
    if (line.shown) {
        std::fputs("\r\033[K", stderr);
    }
}
