// Arbitrary argument vectors through the command-line scan. The input is split at
// zero bytes into arguments; the result is checked against a plain model of the
// scan's rules.
#include "mirelto.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The scan's messages are not under test here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return 0;
}

namespace {

void check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool fieldHolds(const PathField& field, const std::string& value)
{
    return std::memchr(field, '\0', kPathFieldSize) != nullptr && value == field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments = {"mirelto"};
    std::string current;
    for (std::size_t index = 0; index < size; ++index) {
        if (data[index] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[index]);
        }
    }
    arguments.push_back(current);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());

    ToolOptions options = {};
    int status = parseCommandLine(argc, argv.data(), options);

    // The model: options take the following argument verbatim, the last one wins,
    // everything else (and a value too long) is rejected.
    bool accepted = true;
    std::string source;
    std::string pattern;
    bool sourceGiven = false;
    bool patternGiven = false;
    for (int index = 1; index < argc; ++index) {
        bool isOption = arguments[index] == "-I" || arguments[index] == "-O";
        if (isOption && index + 1 < argc) {
            const std::string& value = arguments[index + 1];
            if (value.size() > kPathFieldMaxLength) {
                accepted = false;
            } else if (arguments[index] == "-I") {
                source = value;
                sourceGiven = true;
            } else {
                pattern = value;
                patternGiven = true;
            }
            ++index;
        } else {
            accepted = false;
        }
    }
    check(status == (accepted ? 0 : -1));
    check(options.sourcePathGiven == sourceGiven && options.mountPatternGiven == patternGiven);
    check(!sourceGiven || fieldHolds(options.sourcePath, source));
    check(!patternGiven || fieldHolds(options.mountPattern, pattern));
    std::fflush(stdout);
    return 0;
}
