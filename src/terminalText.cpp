#include "terminalText.h"

#include <unistd.h>

namespace {

bool isControl(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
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
    for (const char* at = text; *at != '\0'; ++at) {
        std::fputc(isControl(static_cast<unsigned char>(*at)) ? '?' : *at, stream);
    }
}

void copyShown(const char* text, char* shown, std::size_t size)
{
    std::size_t length = 0;
    for (; text[length] != '\0' && length + 1 < size; ++length) {
        shown[length] = isControl(static_cast<unsigned char>(text[length])) ? '?' : text[length];
    }
    shown[length] = '\0';
}
