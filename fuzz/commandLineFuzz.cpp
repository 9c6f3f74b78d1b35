// Arbitrary argument vectors through the command-line scan. The input is split at
// zero bytes into arguments; the result is checked against a plain model of the
// scan's rules.
#include "mirelto.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Turns each fuzz input into an argument vector, gives it to parseCommandLine, and reads the same
// arguments a second time with a model kept in local variables. The two readings share only the
// argument strings; the status and the options are compared once both are done. A difference ends
// the process through check, which the fuzzer sees as a crash. The initializer runs once, before
// the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The scan's messages are not under test here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return 0;
}

namespace {

// Traps instead of using assert, so that a build with NDEBUG still stops at a mismatch.
void check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool fieldHolds(const PathField& field, const std::string& value)
{
    // The terminator is looked for first because the comparison reads field as a C string and
    // would run past an unterminated one.
    return std::memchr(field, '\0', kPathFieldSize) != nullptr && value == field;
}

// The model of a number of seconds: digits with at most one ".", at least one
// digit, at most nine before the "."; in milliseconds, finer fractions dropped.
long long secondsOf(const std::string& value)
{
    // Only the first dot splits the value: "1.2.3" leaves "2.3" as the fraction, which fails the
    // digit test and gives -1.
    std::size_t dot = value.find('.');
    std::string whole = value.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
    // An empty part passes this test, so "5." and ".5" are valid; the sum of the sizes below is
    // what rejects "" and ".".
    auto digits = [](const std::string& part) { return part.find_first_not_of("0123456789") == std::string::npos; };
    if (!digits(whole) || !digits(fraction) || whole.size() + fraction.size() == 0 || whole.size() > 9) {
        return -1;
    }
    // At most nine digits get here, so neither stoll nor the multiplication can overflow.
    long long milliseconds = whole.empty() ? 0 : std::stoll(whole) * 1000;
    // Padding before cutting gives exactly three digits: "5" becomes "500", so "1.5" is 1500, and
    // "1239" becomes "123".
    fraction = (fraction + "000").substr(0, 3);
    return milliseconds + std::stoll(fraction);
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
    // Pushed even when empty: an empty input gives one empty argument, and a zero byte at the end
    // gives an empty last one.
    arguments.push_back(current);
    std::vector<char*> argv;
    // The pointers are taken only once the vector is complete, since a later push_back could move
    // the strings and leave them dangling.
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());

    ToolOptions options = {};
    // The same starting values as the model's, so that an option which is not given compares
    // equal.
    options.waitMilliseconds = -1;
    options.verdictMilliseconds = -1;
    options.boardCount = -1;
    int status = parseCommandLine(argc, argv.data(), options);

    // The model: options take the following argument verbatim, the last one wins,
    // --all, --list, --each and --json stand alone, everything else (and a value too
    // long) is rejected. --name takes a plain file name: not empty, no "/", not "." or
    // "..". --serial and --port take any value but an empty one; --count a whole
    // number of boards, 1 to 999999999.
    bool accepted = true;
    std::string source;
    std::string pattern;
    bool sourceGiven = false;
    bool patternGiven = false;
    long long wait = -1;
    long long verdict = -1;
    bool everyBoard = false;
    bool listOnly = false;
    bool eachBoard = false;
    bool jsonLines = false;
    long long boardCount = -1;
    std::string serial;
    std::string port;
    bool serialGiven = false;
    bool portGiven = false;
    std::string copyName;
    bool copyNameGiven = false;
    for (int index = 1; index < argc; ++index) {
        bool isOption = arguments[index] == "-I" || arguments[index] == "-O";
        const std::string& argument = arguments[index];
        bool inline_ = argument.compare(0, 7, "--wait=") == 0 || argument.compare(0, 10, "--verdict=") == 0;
        bool secondsOption = argument == "--wait" || argument == "--verdict";
        bool nameInline = argument.compare(0, 7, "--name=") == 0;
        bool countInline = argument.compare(0, 8, "--count=") == 0;
        bool deviceInline = argument.compare(0, 9, "--serial=") == 0 || argument.compare(0, 7, "--port=") == 0;
        bool deviceOption = argument == "--serial" || argument == "--port";
        if (argument == "--all" || argument == "--list") {
            (argument == "--all" ? everyBoard : listOnly) = true;
        } else if (argument == "--each" || argument == "--json") {
            (argument == "--each" ? eachBoard : jsonLines) = true;
        } else if (countInline || (argument == "--count" && index + 1 < argc)) {
            // The separate form steps index over the value, so that a value such as "--all" is not
            // read again as an option.
            std::string value = countInline ? argument.substr(8) : arguments[++index];
            long long milliseconds = secondsOf(value);
            // A count goes through the seconds model: "12" gives 12000 and so 12 boards, "0" gives
            // 0 and is refused, and "3." is refused for its dot.
            if (value.find('.') == std::string::npos && milliseconds >= 1000 && milliseconds % 1000 == 0) {
                boardCount = milliseconds / 1000;
            } else {
                accepted = false;
            }
        } else if (deviceInline || (deviceOption && index + 1 < argc)) {
            bool isSerial = argument.compare(0, 8, "--serial") == 0;
            // Cut at the first "=", so the value itself may contain more of them.
            std::string value = deviceInline ? argument.substr(argument.find('=') + 1) : arguments[++index];
            if (value.empty() || value.size() > kPathFieldMaxLength) {
                accepted = false;
            } else {
                (isSerial ? serial : port) = value;
                (isSerial ? serialGiven : portGiven) = true;
            }
        } else if (inline_ || (secondsOption && index + 1 < argc)) {
            std::string value = inline_ ? argument.substr(argument.find('=') + 1) : arguments[++index];
            long long milliseconds = secondsOf(value);
            // A rejection stays: a later valid value replaces the number but does not make the
            // line accepted again.
            accepted = accepted && milliseconds >= 0;
            (argument.compare(0, 6, "--wait") == 0 ? wait : verdict) = milliseconds;
        } else if (nameInline || (argument == "--name" && index + 1 < argc)) {
            std::string value = nameInline ? argument.substr(7) : arguments[++index];
            bool plain = !value.empty() && value.find('/') == std::string::npos && value != "." && value != "..";
            if (plain && value.size() <= kPathFieldMaxLength) {
                copyName = value;
                copyNameGiven = true;
            } else {
                accepted = false;
            }
        } else if (isOption && index + 1 < argc) {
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
            // index moves on only here, because the branches above still read arguments[index] as
            // the option.
            ++index;
        } else {
            // Also reached by an option that needs a value but comes last. The loop goes on, so
            // later arguments still count in the model.
            accepted = false;
        }
    }
    check(status == (accepted ? 0 : -1));
    // The given flags and the text fields are compared on rejected lines too, so parseCommandLine
    // has to treat the arguments after a bad one as the model does.
    check(options.sourcePathGiven == sourceGiven && options.mountPatternGiven == patternGiven);
    check(!sourceGiven || fieldHolds(options.sourcePath, source));
    check(!patternGiven || fieldHolds(options.mountPattern, pattern));
    check(options.copyNameGiven == copyNameGiven && (!copyNameGiven || fieldHolds(options.copyName, copyName)));
    // Compared for accepted lines only, as the model stores -1 for a malformed time.
    check(!accepted || (options.waitMilliseconds == wait && options.verdictMilliseconds == verdict));
    check(options.everyBoard == everyBoard && options.listOnly == listOnly);
    check(options.eachBoard == eachBoard && options.jsonLines == jsonLines);
    check(!accepted || options.boardCount == boardCount);
    check(options.serialGiven == serialGiven && (!serialGiven || fieldHolds(options.serial, serial)));
    check(options.portGiven == portGiven && (!portGiven || fieldHolds(options.port, port)));
    std::fflush(stdout);
    return 0;
}
