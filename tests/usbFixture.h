// USB devices of the test's own: in the test's mount namespace, tmpfs over
// /sys/dev and /sys/devices, where block/MAJ:MIN links lead, as the kernel lays
// them out, from a drive's loop device to a block device folder below a USB
// interface and device (and the hubs above it) of the test's making. The Linux
// tool reads them there; the macOS tool's stand-in registry answers from them.
#pragma once

#include <string>

struct UsbFixture {
    // Bus and ports, "1-4.2": port 2 of the hub at port 4 of bus 1. Empty for a
    // drive on a loop device that no USB device holds (under /sys/devices/virtual).
    std::string port;
    std::string serial;  // empty: the device reports none
    std::string vendor = "abcd";
    std::string product = "1234";
    bool partition = false;  // the file system is on the disk's first partition
};

// Shell commands that make an ext2 drive holding what fillContent (shell
// commands) puts into the folder "$content", on a loop device that device holds,
// and mount it at mountDirectory; scratch is a folder of the test's for the
// drive's image. The sysfs entries are made before the mount, as the kernel's are.
// For the sandbox's setup or background; root only (loop devices).
std::string usbDriveCommands(const std::string& scratch, const std::string& mountDirectory, const UsbFixture& device,
                             const std::string& fillContent = "");
