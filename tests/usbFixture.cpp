/*
 * Builds a shell script as text and runs nothing itself: the caller executes the returned
 * commands. They go in a fixed order: make the image and attach it to a loop device, write the
 * sysfs folders that describe it, link its major:minor number to them, then mount. Values known in
 * C++ are single-quoted into the text, while the loop device's numbers exist only when the script
 * runs and stay as shell variables. The subshell keeps those variables out of the calling script,
 * and its failure ends that script.
 */
#include "usbFixture.h"

#include <vector>

namespace {

// A single quote can't be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char byte : text) {
        result += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
    }
    return result + "'";
}

// Commands that make folder (below /sys) with the files given, a uevent among them,
// and a subsystem link to the bus, as sysfs has them.
std::string folderCommands(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& subsystem)
{
    std::string commands = "mkdir -p " + quoted("/sys/" + folder) + "\n";
    for (const auto& file : files) {
        // The value is an argument to printf, not its format, so a percent sign or backslash in it
        // is written as it stands.
        commands += "printf '%s\\n' " + quoted(file.second) + " >" + quoted("/sys/" + folder + "/" + file.first) + "\n";
    }
    if (!subsystem.empty()) {
        // The link target is relative to the folder holding it: one step up per slash, plus one,
        // reaches /sys. For devices/a/usb1 that is two slashes and three steps.
        std::string up;
        for (char byte : folder) {
            up += byte == '/' ? "../" : "";
        }
        commands += "ln -sfn " + quoted("../" + up + subsystem) + " " + quoted("/sys/" + folder + "/subsystem") + "\n";
    }
    return commands;
}

} // namespace

std::string usbDriveCommands(const std::string& scratch, const std::string& mountDirectory, const UsbFixture& device,
                             const std::string& fillContent)
{
    // Once a namespace: the host's own devices are out of sight of the test's.
    std::string commands =
        "( set -e\n"
        "if [ ! -e /sys/dev/.mirelto-fixture ]; then\n"
        "  mount -t tmpfs mirelto-sys-dev /sys/dev; mount -t tmpfs mirelto-sys-devices /sys/devices\n"
        "  mkdir -p /sys/dev/block /sys/dev/char; : >/sys/dev/.mirelto-fixture\n"
        "fi\n"
        "content=$(mktemp -d " + quoted(scratch + "/usb-content-XXXXXX") + ")\n" + fillContent +
        "\nimage=$(mktemp " + quoted(scratch + "/usb-drive-XXXXXX") + ")\n"
        "truncate -s 4m \"$image\"; mkfs.ext2 -q -F -d \"$content\" \"$image\"\n"
        "loop=$(losetup --find --show \"$image\")\n"
        "set -- $(stat -L -c '%t %T' \"$loop\"); major=$((0x$1)); minor=$((0x$2))\n";
    // Holds $minor unexpanded, so the commands using this path put it in double quotes; quoted()
    // would keep the variable's name literally.
    std::string block;
    if (device.port.empty()) {
        block = "devices/virtual/block/loop$minor";
    } else {
        // "1-4.2" splits into bus 1 and ports 4.2; a port that isn't empty needs the dash.
        std::string bus = device.port.substr(0, device.port.find('-'));
        std::string ports = device.port.substr(device.port.find('-') + 1);
        std::string folder = "devices/pci0000:00/0000:00:14.0/usb" + bus;
        // The root hub and every hub on the way have serial numbers of their own.
        commands += folderCommands(folder, {{"uevent", "DEVTYPE=usb_device"}, {"busnum", bus}, {"devpath", "0"},
                                            {"idVendor", "1d6b"}, {"idProduct", "0002"}, {"serial", "0000:00:14.0"}},
                                   "bus/usb");
        // Each round takes a longer prefix of the ports and nests its folder in the last: 4.2
        // gives hub 1-4, then device 1-4.2. The round that finds no further dot is the device
        // itself and must break before the step expression runs.
        for (std::size_t dot = 0;; dot = ports.find('.', dot) + 1) {
            std::size_t end = ports.find('.', dot);
            std::string path = ports.substr(0, end);
            bool board = end == std::string::npos;
            folder += "/" + bus + "-" + path;
            std::vector<std::pair<std::string, std::string>> files = {
                {"uevent", "DEVTYPE=usb_device"}, {"busnum", bus}, {"devpath", path}, {"devnum", "7"},
                {"idVendor", board ? device.vendor : "cafe"}, {"idProduct", board ? device.product : "0009"}};
            if (!board) {
                files.emplace_back("serial", "HUB-" + bus + "-" + path);
            } else if (!device.serial.empty()) {
                files.emplace_back("serial", device.serial);
            }
            commands += folderCommands(folder, files, "bus/usb");
            if (board) {
                break;
            }
        }
        folder += "/" + device.port + ":1.0";
        commands += folderCommands(folder, {{"uevent", "DEVTYPE=usb_interface"}, {"bInterfaceClass", "08"},
                                            {"bInterfaceNumber", "00"}}, "bus/usb");
        block = folder + "/host$minor/target$minor:0:0/$minor:0:0:0/block/sdl$minor";
        // A partition's folder sits inside its disk's, so the disk gets its own uevent first and
        // block moves down to the child, which receives the dev file and the link.
        if (device.partition) {
            commands += "mkdir -p \"/sys/" + block + "\"; printf 'DEVTYPE=disk\\n' >\"/sys/" + block + "/uevent\"\n";
            block += "/sdl${minor}1";
        }
    }
    // The link lies in /sys/dev/block, hence two steps up to /sys. A failed mount detaches the
    // loop device before leaving, since no mount would then release it.
    commands += "mkdir -p \"/sys/" + block + "\"\nprintf 'DEVTYPE=%s\\n' " +
                (device.partition ? std::string("partition") : std::string("disk")) + " >\"/sys/" + block +
                "/uevent\"\necho \"$major:$minor\" >\"/sys/" + block + "/dev\"\n"
                "ln -sfn \"../../" + block + "\" \"/sys/dev/block/$major:$minor\"\n"
                "mkdir -p " + quoted(mountDirectory) + "\n"
                "mount -t ext2 \"$loop\" " + quoted(mountDirectory) + " || { losetup -d \"$loop\"; exit 1; }\n"
                // Detached now, it goes with its mount.
                "losetup -d \"$loop\"\nrm -rf \"$content\"\n) || exit 1";
    return commands;
}
