// macOS: the IOKit registry leads from the volume's BSD device up to the USB
// device that holds it. IOKit and CoreFoundation are loaded when first needed, so
// that the tool links against nothing but libSystem; their calls are declared here.
#include "usbDevice.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace {

// The few types of IOKit and CoreFoundation that these calls take, as the
// frameworks define them for 64-bit programs.
using CFTypeRef = const void*;
using CFStringRef = const void*;
using CFAllocatorRef = const void*;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;
using CFNumberType = CFIndex;
using Boolean = unsigned char;
using IoObject = unsigned int;  // io_object_t, a Mach port name
using KernReturn = int;

constexpr CFStringEncoding kUtf8 = 0x08000100;  // kCFStringEncodingUTF8
constexpr CFNumberType kSInt64 = 4;             // kCFNumberSInt64Type
constexpr unsigned int kMainPort = 0;           // kIOMasterPortDefault

struct Frameworks {
    bool tried;
    bool loaded;
    CFStringRef (*createString)(CFAllocatorRef, const char*, CFStringEncoding);
    void (*release)(CFTypeRef);
    CFTypeID (*typeOf)(CFTypeRef);
    CFTypeID (*stringType)();
    CFTypeID (*numberType)();
    Boolean (*stringText)(CFStringRef, char*, CFIndex, CFStringEncoding);
    Boolean (*numberValue)(CFTypeRef, CFNumberType, void*);
    void* (*bsdNameMatching)(unsigned int, std::uint32_t, const char*);
    IoObject (*matchingService)(unsigned int, void*);
    KernReturn (*parentEntry)(IoObject, const char*, IoObject*);
    CFTypeRef (*property)(IoObject, CFStringRef, CFAllocatorRef, std::uint32_t);
    KernReturn (*releaseObject)(IoObject);
};

Frameworks frameworks;

template <typename Function>
bool take(void* library, const char* name, Function& function)
{
    function = library == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Loaded once a run; a system without them gives every drive no device.
const Frameworks& loadFrameworks()
{
    if (frameworks.tried) {
        return frameworks;
    }
    frameworks.tried = true;
    void* core = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY | RTLD_LOCAL);
    void* iokit = dlopen("/System/Library/Frameworks/IOKit.framework/IOKit", RTLD_LAZY | RTLD_LOCAL);
    Frameworks& f = frameworks;
    bool all = take(core, "CFStringCreateWithCString", f.createString);
    all = take(core, "CFRelease", f.release) && all;
    all = take(core, "CFGetTypeID", f.typeOf) && all;
    all = take(core, "CFStringGetTypeID", f.stringType) && all;
    all = take(core, "CFNumberGetTypeID", f.numberType) && all;
    all = take(core, "CFStringGetCString", f.stringText) && all;
    all = take(core, "CFNumberGetValue", f.numberValue) && all;
    all = take(iokit, "IOBSDNameMatching", f.bsdNameMatching) && all;
    all = take(iokit, "IOServiceGetMatchingService", f.matchingService) && all;
    all = take(iokit, "IORegistryEntryGetParentEntry", f.parentEntry) && all;
    all = take(iokit, "IORegistryEntryCreateCFProperty", f.property) && all;
    all = take(iokit, "IOObjectRelease", f.releaseObject) && all;
    f.loaded = all;
    return f;
}

// The entry's own property named key (not a parent's), or null.
CFTypeRef propertyOf(const Frameworks& f, IoObject entry, const char* key)
{
    CFStringRef name = f.createString(nullptr, key, kUtf8);
    if (name == nullptr) {
        return nullptr;
    }
    CFTypeRef value = f.property(entry, name, nullptr, 0);
    f.release(name);
    return value;
}

bool numberOf(const Frameworks& f, IoObject entry, const char* key, long long& number)
{
    CFTypeRef value = propertyOf(f, entry, key);
    if (value == nullptr) {
        return false;
    }
    std::int64_t taken = 0;
    bool isNumber = f.typeOf(value) == f.numberType() && f.numberValue(value, kSInt64, &taken) != 0;
    f.release(value);
    number = taken;
    return isNumber;
}

bool hasProperty(const Frameworks& f, IoObject entry, const char* key)
{
    CFTypeRef value = propertyOf(f, entry, key);
    if (value != nullptr) {
        f.release(value);
    }
    return value != nullptr;
}

// The location ID holds the bus in its top byte, then one nibble per port from the
// root: 0x14120000 is bus 20, port 1, port 2 of the hub there, written "20-1.2"
// as Linux names its ports.
void writePort(std::uint32_t location, char (&port)[kPortFieldSize])
{
    int length = std::snprintf(port, sizeof port, "%u", location >> 24);
    for (int shift = 20; shift >= 0 && ((location >> shift) & 0xf) != 0; shift -= 4) {
        length += std::snprintf(port + length, sizeof port - static_cast<std::size_t>(length), "%c%u",
                                shift == 20 ? '-' : '.', (location >> shift) & 0xf);
    }
    if ((location & 0x00f00000u) == 0) {
        port[0] = '\0';
    }
}

// Reads the facts of the USB device entry into device.
void readDevice(const Frameworks& f, IoObject entry, UsbDevice& device)
{
    device.found = true;
    CFTypeRef serial = propertyOf(f, entry, "USB Serial Number");
    if (serial != nullptr) {
        if (f.typeOf(serial) != f.stringType() ||
            f.stringText(serial, device.serial, static_cast<CFIndex>(sizeof device.serial), kUtf8) == 0) {
            device.serial[0] = '\0';
        }
        f.release(serial);
    }
    long long number = 0;
    if (numberOf(f, entry, "locationID", number)) {
        writePort(static_cast<std::uint32_t>(number), device.port);
    }
    if (numberOf(f, entry, "idVendor", number) && number >= 0 && number <= 0xffff) {
        device.vendorId = static_cast<int>(number);
    }
    if (numberOf(f, entry, "idProduct", number) && number >= 0 && number <= 0xffff) {
        device.productId = static_cast<int>(number);
    }
}

} // namespace

void findUsbDevice(const char* mountDevice, UsbDevice& device)
{
    device = {};
    device.vendorId = -1;
    device.productId = -1;
    // Only a volume on a disk has a device in the registry, not a share or devfs.
    constexpr char kDevices[] = "/dev/";
    if (std::strncmp(mountDevice, kDevices, sizeof kDevices - 1) != 0) {
        return;
    }
    const Frameworks& f = loadFrameworks();
    if (!f.loaded) {
        return;
    }
    void* matching = f.bsdNameMatching(kMainPort, 0, mountDevice + sizeof kDevices - 1);
    if (matching == nullptr) {
        return;
    }
    // Takes the matching dictionary's reference.
    IoObject entry = f.matchingService(kMainPort, matching);
    // Up from the volume's media to the nearest USB device: its interface carries the
    // device's IDs too, but a number of its own; a hub further up has its own serial.
    constexpr int kLevelsMost = 64;
    for (int level = 0; entry != 0 && level < kLevelsMost; ++level) {
        if (hasProperty(f, entry, "idVendor") && !hasProperty(f, entry, "bInterfaceNumber")) {
            readDevice(f, entry, device);
            break;
        }
        IoObject parent = 0;
        if (f.parentEntry(entry, "IOService", &parent) != 0) {
            parent = 0;
        }
        f.releaseObject(entry);
        entry = parent;
    }
    if (entry != 0) {
        f.releaseObject(entry);
    }
}
