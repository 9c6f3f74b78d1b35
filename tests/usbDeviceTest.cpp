// Boards of one kind told apart by the USB device behind each drive: --list shows
// it, --serial and --port pick a board by it, and the verdict follows it wherever
// the board's drive comes back. The devices are the tests' own (see usbFixture.h),
// read by the Linux tool from sysfs, by the macOS tool through its stand-in's registry.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

class UsbDeviceTest : public testing::TestWithParam<ToolBuild> {
protected:
    void SetUp() override
    {
        if (!namespaceProblem().empty()) {
            GTEST_SKIP() << namespaceProblem();
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "no USB drives of the tests' own: loop devices need root";
        }
    }
    const char* binary() const { return GetParam().binary; }
};

std::string expand(std::string text, const std::vector<std::string>& drives)
{
    for (std::size_t index = 0; index < drives.size(); ++index) {
        std::string place = "{" + std::to_string(index) + "}";
        for (std::size_t at = text.find(place); at != std::string::npos; at = text.find(place, at + drives[index].size())) {
            text.replace(at, place.size(), drives[index]);
        }
    }
    return text;
}

std::string imageOf(const std::string& name)
{
    return "image of " + name + "\n" + std::string(8192, 'i');
}

struct PlacedDrive {
    std::string relative;
    bool usb;  // on a loop device, held by device where its port is given; else a tmpfs
    UsbFixture device;
};

// Boards of one kind on a hub, and drives without a device, in the table's order.
const std::vector<PlacedDrive> kHub = {
    {"media/ana/MIRELTO-BOARD", true, {"1-4.2", "E66038B713249237"}},
    {"media/ana/MIRELTO-BOARD1", true, {"1-4.3", "BATCH-0001", "abcd", "1234", true}},
    {"media/ana/STICK", true, {"", ""}},
    // A batch that reports one serial for every board: the port tells them apart.
    {"media/ana/MIRELTO-BOARD2", true, {"2-1", "BATCH-0001"}},
    // No serial of its own: not the hub's (1-4), nor the root hub's.
    {"media/ana/MIRELTO-BOARD3", true, {"1-4.4", "", "abcd", "5678"}},
    {"media/ana/odd\tname\\here", true, {"", ""}},
};

TEST_P(UsbDeviceTest, ListsAndPicksBoardsByTheirDevice)
{
    struct Pick {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;           // "{N}": drive N's directory
        std::vector<int> landsOn;  // the drives that get app.bin
        std::string later = "";    // a drive mounted later, as "DIR SERIAL PORT" (with --wait)
        // A drive of another device mounted over this drive's at its directory (-1:
        // none), and whether it gets app.bin (the drive is then looked at beneath it).
        int covered = -1;
        bool coverGetsCopy = false;
        // The system's registry of devices cannot be had: the macOS tool cannot load
        // IOKit, the Linux tool finds /sys/dev empty. Every drive then has no device.
        bool noRegistry = false;
        bool coverAfterListing = false;  // the cover is mounted once the tool has found the drives
        // More drives, mounted after the hub's in this order (over them, or not), after
        // the shell commands of setupAfter ("{N}": drive N's directory, "{R}": media/ana).
        std::vector<std::pair<std::string, UsbFixture>> mountedAfter = {};
        std::string setupAfter = "";
    };
    const std::string tooLongDirectory = "media/ana/" + std::string(200, 'L') + "/" + std::string(60, 'M') + "/MIRELTO-BOARD7";
    const std::string board0 = "\tE66038B713249237\t1-4.2\tabcd:1234\n";
    const std::string board1 = "\tBATCH-0001\t1-4.3\tabcd:1234\n";
    const std::string board3 = "\tBATCH-0001\t2-1\tabcd:1234\n";
    const std::string board4 = "\t-\t1-4.4\tabcd:5678\n";
    const std::string cover = "\tCOVER-0001\t1-4.7\tabcd:9999\n";
    const std::string notFound = " not found. please ensure the device is correctly connected\n";
    const std::vector<Pick> rows = {
        {"the list of the boards", {"-O", "MIRELTO-BOARD", "--list"}, 0,
         "{0}" + board0 + "{1}" + board1 + "{3}" + board3 + "{4}" + board4, {}},
        // A drive without a device has - for each of its facts; a tab, newline or
        // backslash in a directory is written as the kernel's table writes it.
        {"the list of every drive", {"-O", "media/ana/", "--list"}, 0,
         "{0}" + board0 + "{1}" + board1 + "{2}\t-\t-\t-\n{3}" + board3 + "{4}" + board4 +
             "{R}/odd\\011name\\134here\t-\t-\t-\n",
         {}},
        {"the list of one serial", {"--serial", "BATCH-0001", "--list"}, 0, "{1}" + board1 + "{3}" + board3, {}},
        {"the list of one port", {"-O", "MIRELTO", "--port", "1-4.2", "--list"}, 0, "{0}" + board0, {}},
        // For programs: one JSON object a drive; null for what is unknown.
        {"the list of one serial, as JSON Lines", {"-O", "MIRELTO-BOARD", "--serial", "BATCH-0001", "--list", "--json"}, 0,
         "{\"directory\":\"{1}\",\"directoryBytes\":null,\"serial\":\"BATCH-0001\",\"port\":\"1-4.3\","
         "\"vendorId\":43981,\"productId\":4660}\n{\"directory\":\"{3}\",\"directoryBytes\":null,\"serial\":"
         "\"BATCH-0001\",\"port\":\"2-1\",\"vendorId\":43981,\"productId\":4660}\n",
         {}},
        {"the list of a drive without a device, as JSON Lines", {"-O", "STICK", "--list", "--json"}, 0,
         "{\"directory\":\"{2}\",\"directoryBytes\":null,\"serial\":null,\"port\":null,\"vendorId\":null,"
         "\"productId\":null}\n",
         {}},
        {"the list of a serial that no board has", {"--serial", "E66038B7", "--list"}, 255,
         "a drive with serial E66038B7" + notFound, {}},
        // Not the last match: the one with that serial.
        {"a serial picks its board", {"-I", "app.bin", "--serial", "E66038B713249237"}, 0, "copying app.bin to {0}\n",
         {0}},
        {"a serial and a fragment", {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--serial=E66038B713249237"}, 0,
         "copying app.bin to {0}\n", {0}},
        {"a port picks its board", {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--port", "1-4.3"}, 0,
         "copying app.bin to {1}\n", {1}},
        {"a board without a serial, by its port", {"-I", "app.bin", "--port=1-4.4"}, 0, "copying app.bin to {4}\n", {4}},
        {"two boards with one serial, the last of them", {"-I", "app.bin", "--serial", "BATCH-0001"}, 0,
         "copying app.bin to {3}\n", {3}},
        {"two boards with one serial, told apart by port", {"-I", "app.bin", "--serial", "BATCH-0001", "--port", "1-4.3"},
         0, "copying app.bin to {1}\n", {1}},
        // The whole serial, the whole port: never a part of it.
        {"a serial that is a prefix of a board's", {"-I", "app.bin", "--serial", "E66038B71324923"}, 255,
         "a drive with serial E66038B71324923" + notFound, {}},
        {"a serial that a board's is a prefix of", {"-I", "app.bin", "--serial", "E66038B7132492370"}, 255,
         "a drive with serial E66038B7132492370" + notFound, {}},
        {"a port that is a hub's", {"-I", "app.bin", "--port", "1-4"}, 255, "a drive at port 1-4" + notFound, {}},
        {"the hub's serial", {"-I", "app.bin", "--serial", "HUB-1-4"}, 255, "a drive with serial HUB-1-4" + notFound, {}},
        // With a fragment, both must hold.
        {"a fragment and another board's serial", {"-I", "app.bin", "-O", "STICK", "--serial", "E66038B713249237"}, 255,
         "STICK with serial E66038B713249237" + notFound, {}},
        {"a serial and another board's port",
         {"-I", "app.bin", "-O", "MIRELTO", "--serial", "E66038B713249237", "--port", "2-1"}, 255,
         "MIRELTO with serial E66038B713249237 at port 2-1" + notFound, {}},
        {"every board of one serial", {"-I", "app.bin", "--serial", "BATCH-0001", "--all"}, 0,
         "copying app.bin to {1}\ncopying app.bin to {3}\n2 of 2 boards flashed\n", {1, 3}},
        // A directory is one board: the drive on top there, which the directory leads
        // to, at its place in the table; the board beneath it cannot be reached.
        {"the list of a board under another device's drive", {"-O", "MIRELTO-BOARD", "--list"}, 0,
         "{1}" + board1 + "{3}" + board3 + "{4}" + board4 + "{0}" + cover, {}, "", 0},
        {"the list of the serial of a board under another device's drive", {"--serial", "E66038B713249237", "--list"},
         255, "a drive with serial E66038B713249237" + notFound, {}, "", 0},
        {"the list of the serial of the drive over a board's", {"--serial", "COVER-0001", "--list"}, 0, "{0}" + cover,
         {}, "", 0},
        {"every board, one under another device's drive", {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--all"}, 0,
         "copying app.bin to {1}\ncopying app.bin to {3}\ncopying app.bin to {4}\ncopying app.bin to {0}\n"
         "4 of 4 boards flashed\n",
         {1, 3, 4}, "", 0, true},
        {"the serial of a board under another device's drive", {"-I", "app.bin", "--serial", "E66038B713249237"}, 255,
         "a drive with serial E66038B713249237" + notFound, {}, "", 0},
        // Mounted over the board's between the lookup and the hold: not the board found.
        {"a serial, and another device's drive over the board's after the look",
         {"-I", "app.bin", "--serial", "E66038B713249237"}, 255,
         "copying app.bin to {0}\nthe drive at {0} went away before the copy\n", {}, "", 0, false, false, true},
        {"every board of a serial, and another device's drive over one after the look",
         {"-I", "app.bin", "--serial", "BATCH-0001", "--all"}, 255,
         "copying app.bin to {1}\ncopying app.bin to {3}\n{3}: the drive at {3} went away before the copy\n"
         "1 of 2 boards flashed; failed: {3}\n",
         {1}, "", 3, false, false, true},
        // None of the serial's drives can be reached: a single run says so, as --list does.
        {"a serial whose drives are all under other devices' drives", {"-I", "app.bin", "--serial", "BATCH-0001"}, 255,
         "a drive with serial BATCH-0001" + notFound, {}, "", -1, false, false, false,
         {{"media/ana/MIRELTO-BOARD1", {"1-4.7", "COVER-0001", "abcd", "9999"}},
          {"media/ana/MIRELTO-BOARD2", {"1-4.8", "COVER-0002", "abcd", "9999"}}}},
        // The last of three that can be reached, with the two after it covered.
        {"a serial of three drives, the last two under other devices' drives", {"-I", "app.bin", "--serial", "BATCH-0001"},
         0, "copying app.bin to {1}\n", {1}, "", -1, false, false, false,
         {{"media/ana/MIRELTO-BOARD9", {"1-4.9", "BATCH-0001", "abcd", "1234"}},
          {"media/ana/MIRELTO-BOARD9", {"1-4.7", "COVER-0001", "abcd", "9999"}},
          {"media/ana/MIRELTO-BOARD2", {"1-4.8", "COVER-0002", "abcd", "9999"}}}},
        // The last drive of the serial is the board, though its directory is too long
        // to hold and an earlier one fits; and though more drives match than a list holds.
        {"a serial whose last drive's directory is too long", {"-I", "app.bin", "--serial", "BATCH-0001"}, 255,
         "the mount directory matching a drive with serial BATCH-0001 is longer than 255 bytes\n", {}, "", -1, false,
         false, false, {{tooLongDirectory, {"1-4.9", "BATCH-0001", "abcd", "1234"}}}},
        {"a serial's last drive after more matches than a list holds", {"-I", "app.bin", "--serial", "BATCH-0001"}, 0,
         "copying app.bin to {R}/MIRELTO-BOARD8\n", {}, "", -1, false, false, false,
         {{"media/ana/MIRELTO-BOARD8", {"1-4.8", "BATCH-0001", "abcd", "1234"}}},
         "mkdir '{R}/B' && for i in $(seq 1000 2099); do mkdir '{R}/B/'$i && mount --bind '{1}' '{R}/B/'$i || exit 1; done"},
        // The last that can be reached: the other board of that serial.
        {"a serial of two boards, the last under another device's drive", {"-I", "app.bin", "--serial", "BATCH-0001"}, 0,
         "copying app.bin to {1}\n", {1}, "", 3},
        {"the serial of a board under another device's drive, with --all",
         {"-I", "app.bin", "--serial", "E66038B713249237", "--all"}, 255, "a drive with serial E66038B713249237" + notFound,
         {}, "", 0},
        {"the port of a board under another device's drive, with --all", {"-I", "app.bin", "--port", "1-4.2", "--all"},
         255, "a drive at port 1-4.2" + notFound, {}, "", 0},
        {"the list without the registry of devices", {"-O", "MIRELTO-BOARD", "--list"}, 0,
         "{0}\t-\t-\t-\n{1}\t-\t-\t-\n{3}\t-\t-\t-\n{4}\t-\t-\t-\n", {}, "", -1, false, true},
        {"a serial without the registry of devices", {"-I", "app.bin", "--serial", "E66038B713249237"}, 255,
         "a drive with serial E66038B713249237" + notFound, {}, "", -1, false, true},
        {"the list of a port without the registry of devices", {"--port", "1-4.2", "--list"}, 255,
         "a drive at port 1-4.2" + notFound, {}, "", -1, false, true},
        {"every board of a serial without the registry of devices", {"-I", "app.bin", "--serial", "BATCH-0001", "--all"},
         255, "a drive with serial BATCH-0001" + notFound, {}, "", -1, false, true},
        {"a board by its directory without the registry of devices", {"-I", "app.bin", "-O", "MIRELTO-BOARD1"}, 0,
         "copying app.bin to {1}\n", {1}, "", -1, false, true},
        // The board that is waited for is the one with that serial, not the first to come.
        {"waits for the board with that serial", {"-I", "app.bin", "--serial", "LATE-0001", "--wait", "20"}, 0,
         "copying app.bin to {6}\n", {}, "media/ana/LATE-BOARD"},
    };
    for (const Pick& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        std::vector<std::string> drives;
        for (const PlacedDrive& drive : kHub) {
            drives.push_back(drive.usb ? sandbox.addUsbDrive(drive.relative, drive.device)
                                       : sandbox.addDrive(drive.relative));
        }
        if (!row.setupAfter.empty()) {
            std::string commands = expand(row.setupAfter, drives);
            for (std::size_t at; (at = commands.find("{R}")) != std::string::npos;) {
                commands.replace(at, 3, sandbox.path("media/ana"));
            }
            sandbox.addSetup(commands);
        }
        for (const auto& drive : row.mountedAfter) {
            sandbox.addSetup(sandbox.usbDriveLater(drive.first, drive.second));
        }
        drives.push_back(sandbox.path(row.later));
        if (!row.later.empty()) {
            // Another board shows first, at a directory that would match as well.
            sandbox.addBackground("sleep 0.3\n" +
                                  sandbox.usbDriveLater("media/ana/EARLY-BOARD", {"1-5", "EARLY-0001"}) +
                                  "\nsleep 0.3\n" + sandbox.usbDriveLater(row.later, {"1-6", "LATE-0001"}));
        }
        std::string onCover = sandbox.path("on-cover");
        if (row.covered >= 0) {
            const std::string& coveredDrive = drives[static_cast<std::size_t>(row.covered)];
            std::string coverCommands = sandbox.usbDriveLater(kHub[static_cast<std::size_t>(row.covered)].relative,
                                                              {"1-4.7", "COVER-0001", "abcd", "9999"});
            if (row.coverAfterListing) {
                sandbox.preloadTestHooks();
                sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING", coverCommands);
                // The macOS stand-in reads the table twice for one listing: to count, then to fill.
                if (GetParam().macos) {
                    sandbox.setEnvironment("MIRELTO_TEST_AFTER_LISTING_NTH", "2");
                }
            } else {
                sandbox.addSetup(coverCommands);
            }
            // What the cover holds; then the board beneath it is what is left.
            sandbox.whileToolRuns(nullptr, [&, coveredDrive] {
                std::string command = "ls -A '" + coveredDrive + "' >'" + onCover + "' && umount '" + coveredDrive + "'";
                int ignored = std::system(command.c_str());
                (void)ignored;
            });
        }
        if (row.noRegistry && GetParam().macos) {
            sandbox.setEnvironment("MIRELTO_STANDIN_NO_IOKIT", "1");
        } else if (row.noRegistry) {
            sandbox.addSetup("mount -t tmpfs no-registry /sys/dev");
        }
        sandbox.writeFile(sandbox.workPath("app.bin"), imageOf("app.bin"));
        ToolRun run = sandbox.run(binary(), row.arguments);
        if (row.covered >= 0) {
            std::string listed = readFile(onCover);
            EXPECT_EQ(listed.find("app.bin") != std::string::npos, row.coverGetsCopy)
                << "the drive over the board's: " << listed;
        }
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        std::string out = expand(row.out, drives);
        std::size_t root = out.find("{R}");
        if (root != std::string::npos) {
            out.replace(root, 3, sandbox.path("media/ana"));
        }
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.err, "");
        for (std::size_t index = 0; index < kHub.size(); ++index) {
            bool landed = std::find(row.landsOn.begin(), row.landsOn.end(), static_cast<int>(index)) != row.landsOn.end();
            std::vector<std::string> files = sandbox.landedFiles(index);
            bool copied = std::find(files.begin(), files.end(), "app.bin") != files.end();
            EXPECT_EQ(copied, landed) << "drive " << drives[index];
        }
    }
}

// Two boards of one kind; the one at MIRELTO-BOARD1 is flashed and restarts: its
// drive goes (its directory lingers) and comes back. With a USB device, the board
// come back is a new drive of that device wherever it is mounted, and a drive of
// another device is never the board, whatever its directory; without one, its
// directory with the desktop's number taken off, alone or with any number.
TEST_P(UsbDeviceTest, HearsTheBoardWhereverItsDriveComesBack)
{
    const std::string failure = "the new image failed its check: the old one still runs";
    struct ComeBack {
        const char* what;
        bool withDevices;          // the boards are USB drives; else tmpfs drives without a device
        std::string boardSerial;   // the flashed board's
        std::string backAt;        // below media/ana; empty: it never comes back
        UsbFixture backDevice;     // the drive that comes back there, if the boards have devices
        bool heard;                // its FAIL.TXT is the board's verdict
        bool all = false;          // --all flashes both boards
        bool secondDrive = false;  // the flashed board has a second drive, with an old FAIL.TXT, from the start
        // The macOS tool cannot load IOKit: its drives have no device, and the
        // directory rule holds. (The Linux tool has no such switch: its row is the
        // one without devices.)
        bool withoutIokit = false;
    };
    const std::vector<ComeBack> rows = {
        {"back under another number", true, "SER-B", "MIRELTO-BOARD2", {"1-4.3", "SER-B"}, true},
        {"back under another label", true, "SER-B", "OTHER-LABEL", {"1-4.3", "SER-B"}, true},
        {"back at another port with its serial", true, "SER-B", "MIRELTO-BOARD2", {"2-1", "SER-B"}, true},
        {"another device at the board's directory", true, "SER-B", "MIRELTO-BOARD1", {"1-4.9", "SER-C"}, false},
        {"another device at the board's directory, in its port", true, "SER-B", "MIRELTO-BOARD1", {"1-4.3", "SER-C"},
         false},
        {"a drive without a device at the board's directory", true, "SER-B", "MIRELTO-BOARD1", {"", ""}, false},
        {"without a serial, back at its port under another number", true, "", "MIRELTO-BOARD2", {"1-4.3", ""}, true},
        {"without a serial, another device in its port", true, "", "MIRELTO-BOARD1", {"1-4.3", "SER-C"}, false},
        // Mounted while the board's drive was held: not the board come back.
        {"its second drive, there all along", true, "SER-B", "", {}, false, false, true},
        {"without devices, back under another number", false, "", "MIRELTO-BOARD2", {}, true},
        {"without devices, back under its name with the number taken off", false, "", "MIRELTO-BOARD", {}, true},
        {"without devices, back under another label", false, "", "OTHER-LABEL", {}, false},
        {"without IOKit, another device at the board's directory", true, "SER-B", "MIRELTO-BOARD1", {"1-4.9", "SER-C"},
         true, false, false, true},
        {"without IOKit, back under another label with its serial", true, "SER-B", "OTHER-LABEL", {"1-4.3", "SER-B"},
         false, false, false, true},
        // With several boards each follows its own device.
        {"--all: back under another number", true, "SER-B", "MIRELTO-BOARD5", {"1-4.3", "SER-B"}, true, true},
    };
    for (const ComeBack& row : rows) {
        if (row.withoutIokit && !GetParam().macos) {
            continue;
        }
        SCOPED_TRACE(row.what);
        Sandbox sandbox;
        if (row.withoutIokit) {
            sandbox.setEnvironment("MIRELTO_STANDIN_NO_IOKIT", "1");
        }
        std::vector<std::string> drives;
        if (row.withDevices) {
            drives.push_back(sandbox.addUsbDrive("media/ana/MIRELTO-BOARD", {"1-4.2", "SER-A"}));
            drives.push_back(sandbox.addUsbDrive("media/ana/MIRELTO-BOARD1", {"1-4.3", row.boardSerial}));
        } else {
            drives.push_back(sandbox.addDrive("media/ana/MIRELTO-BOARD"));
            drives.push_back(sandbox.addDrive("media/ana/MIRELTO-BOARD1"));
        }
        const std::string report = "echo '" + failure + "' >\"$content/FAIL.TXT\"";
        if (row.secondDrive) {
            sandbox.addSetup(sandbox.usbDriveLater("media/ana/MIRELTO-DATA", {"1-4.3", row.boardSerial}, report));
        }
        // The old directory lingers: the board comes back under another name.
        std::string comeBack;
        if (row.backAt.empty()) {
        } else if (row.withDevices) {
            comeBack = sandbox.usbDriveLater("media/ana/" + row.backAt, row.backDevice, report);
        } else {
            std::string staged = sandbox.path("staged");
            std::string back = sandbox.path("media/ana/" + row.backAt);
            comeBack = "mkdir -p '" + staged + "' '" + back + "'; mount -t tmpfs back-drive '" + staged + "'; echo '" +
                       failure + "' >'" + staged + "/FAIL.TXT'; mount --move '" + staged + "' '" + back + "'";
        }
        sandbox.addBackground("while [ ! -e '" + drives[1] + "/app.bin' ]; do sleep 0.01; done; sleep 0.3; umount -l '" +
                              drives[1] + "'; sleep 0.3\n" + comeBack);
        sandbox.writeFile(sandbox.workPath("app.bin"), imageOf("app.bin"));
        // The board that stays (under --all) waits its verdict out.
        bool quick = row.heard && !row.all;
        std::vector<std::string> arguments = {"-I", "app.bin", "-O", "MIRELTO-BOARD", "--verdict",
                                              quick ? "20" : row.all ? "3" : "2"};
        if (row.all) {
            arguments.push_back("--all");
        }
        sandbox.endWithin(30000);
        ToolRun run = sandbox.run(binary(), arguments);
        std::string heard = row.heard ? "the board reports: " + failure + "\n" : "";
        if (row.all) {
            EXPECT_EQ(run.exitCode, row.heard ? 255 : 0) << run.err;
            EXPECT_EQ(run.out, expand("copying app.bin to {0}\ncopying app.bin to {1}\n" +
                                          (row.heard ? "{1}: " + heard + "1 of 2 boards flashed; failed: {1}\n"
                                                     : std::string("2 of 2 boards flashed\n")),
                                      drives));
        } else {
            EXPECT_EQ(run.exitCode, row.heard ? 255 : 0) << run.err;
            EXPECT_EQ(run.out, expand("copying app.bin to {1}\n", drives) + heard);
        }
        EXPECT_LT(run.milliseconds, quick ? 15000 : 8000) << "it waited out --verdict";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, UsbDeviceTest, testing::ValuesIn(toolBuilds()), BuildName());

} // namespace
