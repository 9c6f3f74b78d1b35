// Boards plugged in one after another while the tool runs, as on a bench or a hub
// that brings them up in a row. Each drive is mounted as the sandbox sets the run
// up (so that the sandbox reads what landed on it once the run is over), moved out
// of sight to a directory that no fragment of the tests matches, and moved to its
// mount directory at its moment: it appears there whole, with what it holds.
#pragma once

#include "sandbox.h"

#include <string>
#include <vector>

class PluggedDrives {
public:
    explicit PluggedDrives(Sandbox& sandbox) : sandbox_(sandbox) {}

    // A tmpfs drive that appears at root/relative seconds after the run starts;
    // returns its mount directory. It is one of the sandbox's drives, numbered
    // in the order added, as the sandbox numbers them.
    std::string plugDrive(const std::string& relative, double seconds);
    // The same for an emulated board (see Sandbox::addEmulatedBoard).
    std::string plugEmulatedBoard(const std::string& relative, const std::string& imagePath, const std::string& mode,
                                  long long rate, double seconds, const std::string& mountOptions = "");
    // The same for an ext2 drive that a USB device of the test's own holds (see
    // Sandbox::addUsbDrive); root only.
    std::string plugUsbDrive(const std::string& relative, const UsbFixture& device, double seconds);
    // Shell commands run in the namespace seconds after the run starts, in the
    // order of their moments; "{D}" stands for the mount directory of drive index.
    void at(double seconds, const std::string& shellCommands, std::size_t index = 0);
    // Unplugs drive index at its moment: the drive goes from the table (lazily, as
    // a board that restarts), and its directory stays.
    void unplug(std::size_t index, double seconds);

    // Starts the moments in the background; call once, after every drive.
    void start();

private:
    std::string hidden(std::size_t index) const;
    Sandbox& sandbox_;
    std::vector<std::string> directories_;
    std::vector<std::pair<double, std::string>> moments_;
};

// The JSON Lines that a run wrote, each line read by Python's json module: for
// each line, "ok" and the fields asked for, joined by "|", one line each; or
// "not JSON: LINE" for a line that does not parse as one object. A string is shown
// by its bytes as escapedBytes shows them (its exact bytes where the line gives
// them in a "NAMEBytes" field), anything else as JSON, a field that is not there as
// "(missing)".
std::string jsonFields(const Sandbox& sandbox, const std::string& lines, const std::vector<std::string>& fields);
// Bytes as jsonFields shows them: printable ASCII but the backslash as it is, any
// other byte as \xHH.
std::string escapedBytes(const std::string& bytes);
