#include "progressLine.h"

#include "deadlines.h"
#include "terminalText.h"
#include "timing.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int reportTo = -1;
int reportedBoard = 0;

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

} // namespace

ProgressLine startProgress(const char* fileName)
{
    // The line only where a person watches: logs, pipes and scripts see nothing of it.
    ProgressLine line = {};
    copyShown(fileName, line.name, sizeof line.name);
    line.boards = 1;
    line.onTerminal = isatty(STDERR_FILENO) == 1;
    line.width = terminalColumns(STDERR_FILENO);
    return line;
}

void drawProgress(long long written, long long total, void* context)
{
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    if (reportTo >= 0) {
        // Dropped when the pipe is full: a later record says more.
        ProgressReport report = {reportedBoard, line.copying, written, total};
        ssize_t ignored = write(reportTo, &report, sizeof report);
        (void)ignored;
        return;
    }
    long long now = millisecondsNow();
    // A job sent to the background stops drawing, as git's progress does.
    bool same = line.shown && written == line.drawnWritten && total == line.drawnTotal && line.copying == line.drawnCopying;
    if (!line.onTerminal || same || (line.shown && now - line.lastDrawn < kRedrawMilliseconds) ||
        !inForeground(STDERR_FILENO)) {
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
    // A line as wide as the terminal would wrap: the file name gives way first, then
    // the words, and the amount last.
    char boards[24] = "the board";
    if (line.boards > 1) {
        std::snprintf(boards, sizeof boards, "%d boards", line.boards);
    }
    char after[128];
    std::snprintf(after, sizeof after, "%s%s%s%s", line.copying ? " to " : " out to ", boards,
                  amount[0] != '\0' ? ": " : "", amount);
    char words[48];
    std::snprintf(words, sizeof words, "%s%s", line.copying ? "copying to " : "writing out to ", boards);
    char text[512];
    fitLine(line.copying ? "copying " : "writing ", line.name, after, amount[0] != '\0' ? amount : words, line.width,
            text, sizeof text);
    std::fprintf(stderr, "\r%s\033[K", text);
    line.shown = true;
    line.lastDrawn = now;
    line.drawnWritten = written;
    line.drawnTotal = total;
    line.drawnCopying = line.copying;
}

void eraseProgress(ProgressLine& line)
{
    if (line.shown && inForeground(STDERR_FILENO)) {
        std::fputs("\r\033[K", stderr);
    }
    line.shown = false;
}

bool progressDrawnSomewhere(const ProgressLine& line)
{
    return reportTo >= 0 || line.onTerminal;
}

bool progressDrawnNow(const ProgressLine& line)
{
    return reportTo >= 0 || (line.onTerminal && inForeground(STDERR_FILENO));
}

void reportProgressTo(int descriptor, int board)
{
    reportTo = descriptor;
    reportedBoard = board;
}
