// Linux: sysfs links each block device's number to its folder under /sys/devices,
// which lies below the folders of the USB interface and device that hold it. Read
// from sysfs alone, so that the tool needs no udev (containers, initramfs, farms).
#include "usbDevice.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The first line of the small file name in folder, without its newline; false when
// there is none, or it does not fit.
bool readFirstLine(int folder, const char* name, char* text, std::size_t size)
{
    int file = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
        return false;
    }
    ssize_t length = -1;
    do {
        length = read(file, text, size - 1);
    } while (length < 0 && errno == EINTR);
    close(file);
    if (length < 0) {
        return false;
    }
    text[length] = '\0';
    std::size_t lineEnd = std::strcspn(text, "\n");
    if (text[lineEnd] == '\0' && static_cast<std::size_t>(length) == size - 1) {
        return false;
    }
    text[lineEnd] = '\0';
    return true;
}

int hexadecimalIn(int folder, const char* name)
{
    char text[16];
    if (!readFirstLine(folder, name, text, sizeof text) || text[0] == '\0') {
        return -1;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 16);
    return *end == '\0' && value >= 0 && value <= 0xffff ? static_cast<int>(value) : -1;
}

// Whether name is a USB device's, as the kernel names them: the bus, a dash, then
// the port at each hub from the root joined by dots ("1-4.2"). Interfaces
// ("1-4.2:1.0") and root hubs ("usb1") are not.
bool looksLikeUsbDevice(const char* name, std::size_t length)
{
    std::size_t at = 0;
    while (at < length && name[at] >= '0' && name[at] <= '9') {
        ++at;
    }
    if (at == 0 || at == length || name[at] != '-') {
        return false;
    }
    bool digitBefore = false;
    for (++at; at < length; ++at) {
        if (name[at] >= '0' && name[at] <= '9') {
            digitBefore = true;
        } else if (name[at] == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

// The folder's uevent says what it is.
bool isUsbDeviceFolder(int folder)
{
    char uevent[1024];
    int file = openat(folder, "uevent", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
        return false;
    }
    ssize_t length = read(file, uevent, sizeof uevent - 1);
    close(file);
    if (length <= 0) {
        return false;
    }
    uevent[length] = '\0';
    for (const char* line = uevent; *line != '\0';) {
        std::size_t lineLength = std::strcspn(line, "\n");
        if (lineLength == std::strlen("DEVTYPE=usb_device") && std::strncmp(line, "DEVTYPE=usb_device", lineLength) == 0) {
            return true;
        }
        line += lineLength + (line[lineLength] == '\n' ? 1 : 0);
    }
    return false;
}

// Joins the link's target to the folder that holds the link, taking "." and ".."
// as they come: sysfs links lead through real folders only.
bool resolveLink(const char* linkFolder, const char* target, char* path, std::size_t size)
{
    int written = target[0] == '/' ? std::snprintf(path, size, "%s", target)
                                   : std::snprintf(path, size, "%s/%s", linkFolder, target);
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return false;
    }
    // Resolved in place: the result is never longer than what it is made of.
    std::size_t out = 0;
    for (std::size_t in = 0; path[in] != '\0';) {
        while (path[in] == '/') {
            ++in;
        }
        std::size_t length = std::strcspn(path + in, "/");
        if (length == 0) {
            break;
        }
        if (length == 1 && path[in] == '.') {
        } else if (length == 2 && path[in] == '.' && path[in + 1] == '.') {
            while (out > 0 && path[--out] != '/') {
            }
        } else {
            path[out++] = '/';
            std::memmove(path + out, path + in, length);
            out += length;
        }
        in += length;
    }
    path[out] = '\0';
    return out > 0;
}

} // namespace

void findUsbDevice(const char* mountDevice, UsbDevice& device)
{
    device = {};
    device.vendorId = -1;
    device.productId = -1;
    // File systems without a block device (tmpfs, FUSE, overlay, NFS) have major 0.
    if (std::strncmp(mountDevice, "0:", 2) == 0 || std::strchr(mountDevice, '/') != nullptr) {
        return;
    }
    char linkPath[64];
    if (std::snprintf(linkPath, sizeof linkPath, "/sys/dev/block/%s", mountDevice) >= static_cast<int>(sizeof linkPath)) {
        return;
    }
    char target[PATH_MAX];
    ssize_t length = readlink(linkPath, target, sizeof target - 1);
    if (length <= 0) {
        return;
    }
    target[length] = '\0';
    char folder[PATH_MAX];
    if (!resolveLink("/sys/dev/block", target, folder, sizeof folder)) {
        return;
    }
    // The nearest folder above the block device that is a USB device's: a hub's
    // further up has its own serial number.
    for (std::size_t end = std::strlen(folder); end > 0;) {
        std::size_t start = end;
        while (start > 0 && folder[start - 1] != '/') {
            --start;
        }
        if (looksLikeUsbDevice(folder + start, end - start)) {
            folder[end] = '\0';
            int usb = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (usb >= 0 && isUsbDeviceFolder(usb)) {
                device.found = true;
                std::snprintf(device.port, sizeof device.port, "%s", folder + start);
                if (!readFirstLine(usb, "serial", device.serial, sizeof device.serial)) {
                    device.serial[0] = '\0';
                }
                device.vendorId = hexadecimalIn(usb, "idVendor");
                device.productId = hexadecimalIn(usb, "idProduct");
                close(usb);
                return;
            }
            if (usb >= 0) {
                close(usb);
            }
        }
        end = start > 0 ? start - 1 : 0;
    }
}
