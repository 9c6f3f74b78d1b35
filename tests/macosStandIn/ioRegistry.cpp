// Stand-in for the IOKit registry and the CoreFoundation values that the macOS
// tool loads with dlopen. The registry is the one that sysfs describes, the fake
// sysfs of a test included: a volume's BSD name ("loop3", from f_mntfromname
// "/dev/loop3") leads through its device number to its folder, and each folder
// above it is a registry entry, its parent folder the entry's parent. A USB
// device's folder has "USB Serial Number" (its serial file), "locationID" (from
// busnum and devpath: the bus in the top byte, a nibble per port), "idVendor" and
// "idProduct"; an interface's folder (with bInterfaceNumber) has those IDs and
// that location too, as on macOS, and its own "bInterfaceNumber".
// MIRELTO_STANDIN_NO_IOKIT=1 makes the frameworks impossible to load.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Kind { string, number, dictionary };

// Every value handed out is allocated and must be released, so that the
// sanitized build finds a value that the tool keeps.
struct Value {
    Kind kind;
    std::string text;
    long long number;
};

std::vector<std::string> entries(1);  // entry 0 is none

unsigned int newEntry(const std::string& folder)
{
    entries.push_back(folder);
    return static_cast<unsigned int>(entries.size() - 1);
}

bool readText(const std::string& path, std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char buffer[1024];
    std::size_t length = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, length);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return true;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string parentOf(const std::string& folder)
{
    return folder.substr(0, folder.rfind('/'));
}

Value* property(const std::string& folder, const std::string& key)
{
    bool interface = exists(folder + "/bInterfaceNumber");
    std::string device = interface ? parentOf(folder) : folder;
    if (!exists(device + "/idVendor")) {
        return nullptr;
    }
    std::string text;
    if (key == "USB Serial Number" && !interface && readText(device + "/serial", text)) {
        return new Value{Kind::string, text, 0};
    }
    if ((key == "idVendor" || key == "idProduct") && readText(device + "/" + key, text)) {
        return new Value{Kind::number, "", std::strtoll(text.c_str(), nullptr, 16)};
    }
    if (key == "bInterfaceNumber" && interface && readText(folder + "/bInterfaceNumber", text)) {
        return new Value{Kind::number, "", std::strtoll(text.c_str(), nullptr, 16)};
    }
    std::string bus;
    std::string ports;
    if (key == "locationID" && readText(device + "/busnum", bus) && readText(device + "/devpath", ports)) {
        unsigned long long location = std::strtoull(bus.c_str(), nullptr, 10) << 24;
        int shift = 20;
        for (const char* port = ports.c_str(); *port != '\0' && shift >= 0; shift -= 4) {
            char* end = nullptr;
            location |= (std::strtoull(port, &end, 10) & 0xf) << shift;
            port = *end == '.' ? end + 1 : end;
        }
        return new Value{Kind::number, "", static_cast<long long>(location)};
    }
    return nullptr;
}

const char kNoIokit[] = "MIRELTO_STANDIN_NO_IOKIT";

} // namespace

extern "C" {

// The stand-in is in the program itself: dlopen of either framework gives the program.
void* __real_dlopen(const char* file, int mode);
void* __wrap_dlopen(const char* file, int mode)
{
    if (file != nullptr && std::strncmp(file, "/System/Library/Frameworks/", 27) == 0) {
        const char* off = std::getenv(kNoIokit);
        return off != nullptr && std::strcmp(off, "1") == 0 ? nullptr : __real_dlopen(nullptr, mode);
    }
    return __real_dlopen(file, mode);
}

const void* CFStringCreateWithCString(const void*, const char* text, std::uint32_t)
{
    return new Value{Kind::string, text, 0};
}

void CFRelease(const void* value)
{
    delete static_cast<const Value*>(value);
}

unsigned long CFGetTypeID(const void* value)
{
    return static_cast<unsigned long>(static_cast<const Value*>(value)->kind) + 7;
}

unsigned long CFStringGetTypeID()
{
    return static_cast<unsigned long>(Kind::string) + 7;
}

unsigned long CFNumberGetTypeID()
{
    return static_cast<unsigned long>(Kind::number) + 7;
}

unsigned char CFStringGetCString(const void* value, char* buffer, long size, std::uint32_t)
{
    const Value& string = *static_cast<const Value*>(value);
    if (string.kind != Kind::string || static_cast<long>(string.text.size()) >= size) {
        return 0;
    }
    std::memcpy(buffer, string.text.c_str(), string.text.size() + 1);
    return 1;
}

// kCFNumberSInt32Type (3) and kCFNumberSInt64Type (4).
unsigned char CFNumberGetValue(const void* value, long type, void* into)
{
    const Value& number = *static_cast<const Value*>(value);
    if (number.kind != Kind::number || (type != 3 && type != 4)) {
        return 0;
    }
    if (type == 3) {
        auto narrow = static_cast<std::int32_t>(number.number);
        std::memcpy(into, &narrow, sizeof narrow);
    } else {
        auto wide = static_cast<std::int64_t>(number.number);
        std::memcpy(into, &wide, sizeof wide);
    }
    return 1;
}

void* IOBSDNameMatching(unsigned int, std::uint32_t, const char* name)
{
    return new Value{Kind::dictionary, name, 0};
}

// Consumes matching, as the real one does.
unsigned int IOServiceGetMatchingService(unsigned int, void* matching)
{
    Value* dictionary = static_cast<Value*>(matching);
    std::string device = "/dev/" + dictionary->text;
    delete dictionary;
    struct stat node;
    if (stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
        return 0;
    }
    std::string link = "/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    char folder[4096];
    if (realpath(link.c_str(), folder) == nullptr) {
        return 0;
    }
    return newEntry(folder);
}

int IORegistryEntryGetParentEntry(unsigned int entry, const char*, unsigned int* parent)
{
    std::string folder = entries.at(entry);
    if (folder.rfind("/sys/devices/", 0) != 0) {
        return 1;
    }
    *parent = newEntry(parentOf(folder));
    return 0;
}

const void* IORegistryEntryCreateCFProperty(unsigned int entry, const void* key, const void*, std::uint32_t)
{
    return property(entries.at(entry), static_cast<const Value*>(key)->text);
}

int IOObjectRelease(unsigned int entry)
{
    if (entries.at(entry).empty()) {
        std::fprintf(stderr, "stand-in: registry entry %u released twice\n", entry);
        std::abort();
    }
    entries.at(entry).clear();
    return 0;
}

} // extern "C"
