/*
 * Makes drives appear and go at set moments of a sandboxed run, and turns a run's JSON Lines into
 * plain text for comparison. The plug functions register the drive with the sandbox, then queue a
 * setup step that moves its mount away and a timed command that moves it back. Timed commands
 * gather in one list, which start() sorts and hands over as a single background script, so
 * whatever is queued after start() does not run.
 */
#include "pluggedDrives.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

std::string PluggedDrives::hidden(std::size_t index) const
{
    return sandbox_.path("unplugged/" + std::to_string(index));
}

std::string PluggedDrives::plugDrive(const std::string& relative, double seconds)
{
    std::string directory = sandbox_.addDrive(relative);
    std::size_t index = directories_.size();
    // The directory must be listed before at() looks it up: for the first drive the index is 0,
    // and with an empty list "{D}" would become an empty string.
    directories_.push_back(directory);
    // run() mounts tmpfs drives before any setup command, so there is a mount to move by now. The
    // move also needs private mounts: the kernel refuses to move one whose parent is shared.
    sandbox_.addSetup("mkdir -p '" + hidden(index) + "' && mount --move '" + directory + "' '" + hidden(index) + "'");
    at(seconds, "mount --move '" + hidden(index) + "' '{D}'", index);
    return directory;
}

std::string PluggedDrives::plugEmulatedBoard(const std::string& relative, const std::string& imagePath,
                                             const std::string& mode, long long rate, double seconds,
                                             const std::string& mountOptions)
{
    std::string directory = sandbox_.addEmulatedBoard(relative, imagePath, mode, rate, mountOptions);
    std::size_t index = directories_.size();
    directories_.push_back(directory);
    sandbox_.addSetup("mkdir -p '" + hidden(index) + "' && mount --move '" + directory + "' '" + hidden(index) + "'");
    at(seconds, "mount --move '" + hidden(index) + "' '{D}'", index);
    return directory;
}

std::string PluggedDrives::plugUsbDrive(const std::string& relative, const UsbFixture& device, double seconds)
{
    std::string directory = sandbox_.addUsbDrive(relative, device);
    std::size_t index = directories_.size();
    directories_.push_back(directory);
    sandbox_.addSetup("mkdir -p '" + hidden(index) + "' && mount --move '" + directory + "' '" + hidden(index) + "'");
    at(seconds, "mount --move '" + hidden(index) + "' '{D}'", index);
    return directory;
}

void PluggedDrives::at(double seconds, const std::string& shellCommands, std::size_t index)
{
    std::string commands = shellCommands;
    std::string directory = index < directories_.size() ? directories_[index] : "";
    // The search resumes after the inserted directory, so a path that itself held "{D}" would not
    // be expanded again. With "/a" as the drive, "umount -l '{D}'" becomes "umount -l '/a'".
    for (std::size_t at = commands.find("{D}"); at != std::string::npos; at = commands.find("{D}", at + directory.size())) {
        commands.replace(at, 3, directory);
    }
    moments_.emplace_back(seconds, commands);
}

void PluggedDrives::unplug(std::size_t index, double seconds)
{
    at(seconds, "umount -l '{D}'", index);
}

void PluggedDrives::start()
{
    // A stable sort, so commands queued for the same moment run in the order they were added.
    std::stable_sort(moments_.begin(), moments_.end(),
                     [](const auto& one, const auto& other) { return one.first < other.first; });
    // Each moment is kept from the start, not from the moment before: the commands'
    // own time does not push the later ones back.
    std::string script = "start=$(date +%s%N)\n";
    for (const auto& moment : moments_) {
        long long nanoseconds = static_cast<long long>(moment.first * 1e9);
        // The commands run one after another. If the one at 1.0 takes 0.3 s, one set for 1.2
        // starts at 1.3, while one set for 2.0 still starts on time.
        script += "while [ $(( $(date +%s%N) - start )) -lt " + std::to_string(nanoseconds) +
                  " ]; do sleep 0.01; done\n" + moment.second + "\n";
    }
    sandbox_.addBackground(script);
}

std::string jsonFields(const Sandbox& sandbox, const std::string& lines, const std::vector<std::string>& fields)
{
    std::string input = sandbox.path("json-lines");
    std::string output = sandbox.path("json-fields");
    std::string program = sandbox.path("json-fields.py");
    sandbox.writeFile(input, lines);
    std::string names;
    for (const std::string& field : fields) {
        // The names reach the shell unquoted, so a field name must be a plain word.
        names += " " + field;
    }
    // A field's "Bytes" twin, in hex, wins over its text: {"name":"a","nameBytes":"61ff"} shows as
    // ok|a\xff. Input that ends in a newline leaves an empty last piece, which is skipped;
    // anything else there is reported as a line without its end.
    sandbox.writeFile(program,
                      "import json, sys\n"
                      "def escaped(data):\n"
                      "    return ''.join(chr(b) if 0x20 <= b < 0x7f and b != 0x5c else '\\\\x%02x' % b for b in data)\n"
                      "def shown(value, exact):\n"
                      "    if exact is not None:\n"
                      "        return escaped(bytes.fromhex(exact))\n"
                      "    if isinstance(value, str):\n"
                      "        return escaped(value.encode('utf-8'))\n"
                      "    return json.dumps(value)\n"
                      "lines = open(sys.argv[1], 'rb').read().split(b'\\n')\n"
                      "if lines[-1] != b'':\n"
                      "    print('not JSON (no line end): ' + escaped(lines[-1]))\n"
                      "for line in lines[:-1]:\n"
                      "    try:\n"
                      "        got = json.loads(line.decode('utf-8'))\n"
                      "        assert isinstance(got, dict)\n"
                      "    except Exception:\n"
                      "        print('not JSON: ' + escaped(line))\n"
                      "        continue\n"
                      "    print('|'.join(['ok'] + [shown(got[name], got.get(name + 'Bytes')) if name in got "
                      "else '(missing)' for name in sys.argv[2:]]))\n");
    std::string command = "python3 '" + program + "' '" + input + "'" + names + " >'" + output + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        return "python3 failed: " + readFile(output);
    }
    return readFile(output);
}

std::string escapedBytes(const std::string& bytes)
{
    std::string shown;
    // The byte is unsigned so that 0xff prints as \xff and not as a sign-extended number.
    for (unsigned char byte : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        shown += byte >= 0x20 && byte < 0x7f && byte != '\\' ? std::string(1, static_cast<char>(byte)) : hex;
    }
    return shown;
}
