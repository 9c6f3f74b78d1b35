// The USB device that holds a drive. Boards of one kind show drives with one label,
// mounted in plug order; what tells them apart is the serial number that each
// reports and the hub port that each is plugged into.
#pragma once

#include <cstddef>

// A USB string holds at most 126 UTF-16 units: 378 bytes as UTF-8.
constexpr std::size_t kSerialFieldSize = 384;
// Bus and ports: "1-4.2"; USB has at most seven tiers of hubs.
constexpr std::size_t kPortFieldSize = 64;

struct UsbDevice {
    bool found;                     // a USB device holds the drive
    char serial[kSerialFieldSize];  // empty when the device reports none
    char port[kPortFieldSize];      // empty when unknown
    int vendorId;                   // -1 when unknown
    int productId;
};

// The USB device behind the mount whose device the mount table names mountDevice:
// "MAJOR:MINOR" on Linux, the volume's f_mntfromname ("/dev/disk4s1") on macOS.
// A drive with none (tmpfs, a loop device, a network share) gets found false, and
// nothing fails: the device's facts are only ever read, never required.
void findUsbDevice(const char* mountDevice, UsbDevice& device);

// Whether the device is the one that a run looks for: the whole serial and the
// whole port, each only where it is given (not empty).
bool isWantedDevice(const UsbDevice& device, const char* serial, const char* port);

// Whether other is a new mount of the board's device: the same serial, or where
// the board reports none, the same port.
bool isSameBoard(const UsbDevice& board, const UsbDevice& other);
