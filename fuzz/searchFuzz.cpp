// Arbitrary mount directories and patterns through the search. The first line of
// the input is the pattern, every further line a mount directory in table order.
#include "toolRecords.h"
#include "mountLookup.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> lines(1);
    for (std::size_t index = 0; index < size; ++index) {
        if (data[index] == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += static_cast<char>(data[index]);
        }
    }
    const char* pattern = lines[0].c_str();

    MountMatch match = {};
    const char* expected = nullptr;
    bool expectedWhole = false;
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const char* mountDirectory = lines[index].c_str();
        considerMountDirectory(match, pattern, mountDirectory);
        // The model: a pattern that ends with "/", with a "/" put in front unless it
        // has one, occurs in the directory with a "/" put after it; any other
        // pattern occurs in the directory.
        std::string whole = pattern;
        bool namesWholeNames = !whole.empty() && whole.back() == '/';
        if (namesWholeNames && whole[0] != '/') {
            whole = "/" + whole;
        }
        std::string directory = std::string(mountDirectory) + (namesWholeNames ? "/" : "");
        // A pattern that is the whole directory, with or without a "/" after it
        // ("/" alone excepted), keeps that directory against later partial matches.
        std::string patternText = pattern;
        bool isWhole = patternText != "/" && (patternText == mountDirectory || patternText == std::string(mountDirectory) + "/");
        if (isWhole || (!expectedWhole && directory.find(whole) != std::string::npos)) {
            expected = mountDirectory;
            expectedWhole = expectedWhole || isWhole;
        }
    }

    check(match.found == (expected != nullptr));
    if (expected != nullptr) {
        bool tooLong = std::strlen(expected) > kPathFieldMaxLength;
        check(match.mountPointTooLong == tooLong);
        check(tooLong || std::strcmp(match.mountPoint, expected) == 0);
    }
    return 0;
}
