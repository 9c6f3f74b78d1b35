// An emulated board for the tests: a FUSE file system with one file, "disk", that a
// loop device turns into the board's block device. It holds a file-system image in
// memory and knows the firmware image that will be flashed onto it; it watches the
// blocks written and can then fail the way real boards and drives do:
//   never          a healthy drive;
//   restart        answers nothing once every block of the image has been written
//                  (the board restarts into its new firmware);
//   halfway        answers nothing from the first write that goes beyond half of the
//                  image's blocks (the blocks before it in that write are kept);
//   stoprecording  refuses writes, but still answers reads, once it has the image;
//   restartonflush answers the first flush after the image, then nothing (the
//                  board restarts once the host has flushed the file's records);
//   restartonread  takes every write and flush, but answers nothing from the first
//                  read after the image (the board restarts once the host has
//                  written the image out, and the host's next look meets it gone);
//   stall          stops answering at all from the first write that goes beyond
//                  half of the image's blocks: that write, and every request
//                  after it, waits until the program is told to end (a board
//                  whose USB side hangs).
// Blocks of the image that are all zero are not waited for: a sparse copy holds
// them as holes and never writes them.
// It writes "received N of M" and its state to REPORT after every change, and makes
// the file REPORT.dead when it stops answering, and REPORT.released once the host
// has let go of the disk (the drive on it is unmounted at last). RATE, when not 0, limits writes to
// that many bytes a second, as a slow board does.
//
//   emulatedBoard FILESYSTEM IMAGE MODE REPORT RATE MOUNTDIR [FUSE OPTIONS]
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBlockSize = 4096;

struct Board {
    std::string disk;
    std::map<std::string, std::size_t> imageBlocks;  // content -> index
    std::vector<bool> received;
    std::size_t receivedCount = 0;
    std::string mode;
    std::string report;
    long long rate = 0;
    bool answers = true;
    bool records = true;
};

Board board;
fuse_session* session = nullptr;

// Waits until the program is told to end (SIGTERM, SIGINT, SIGHUP), then fails.
int stall()
{
    while (session != nullptr && !fuse_session_exited(session)) {
        pause();
    }
    return -EIO;
}

std::string readWhole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeReport()
{
    const char* state = !board.answers ? "dead" : !board.records ? "refusing writes" : "healthy";
    std::ofstream(board.report) << "received " << board.receivedCount << " of " << board.received.size() << "\n"
                                << state << "\n";
    if (!board.answers) {
        std::ofstream(board.report + ".dead") << "dead\n";
    }
}

int getAttributes(const char* path, struct stat* attributes, fuse_file_info*)
{
    std::memset(attributes, 0, sizeof *attributes);
    if (std::strcmp(path, "/") == 0) {
        attributes->st_mode = S_IFDIR | 0755;
        attributes->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/disk") == 0) {
        attributes->st_mode = S_IFREG | 0600;
        attributes->st_nlink = 1;
        attributes->st_size = static_cast<off_t>(board.disk.size());
        return 0;
    }
    return -ENOENT;
}

int openDisk(const char* path, fuse_file_info* file)
{
    if (std::strcmp(path, "/disk") != 0) {
        return -ENOENT;
    }
    // Every read and write of the loop device reaches the board, none a page cache.
    file->direct_io = 1;
    return 0;
}

int readDisk(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (!board.answers) {
        return board.mode == "stall" ? stall() : -EIO;
    }
    if (board.mode == "restartonread" && board.receivedCount == board.received.size()) {
        board.answers = false;
        writeReport();
        return -EIO;
    }
    std::size_t from = static_cast<std::size_t>(offset);
    if (from >= board.disk.size()) {
        return 0;
    }
    std::size_t length = std::min(size, board.disk.size() - from);
    std::memcpy(buffer, board.disk.data() + from, length);
    return static_cast<int>(length);
}

int writeDisk(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (!board.answers && board.mode == "stall") {
        return stall();
    }
    if (!board.answers || !board.records) {
        return -EIO;
    }
    std::size_t at = static_cast<std::size_t>(offset);
    if (at + size > board.disk.size()) {
        return -ENOSPC;
    }
    if (board.rate > 0) {
        usleep(static_cast<useconds_t>(static_cast<long long>(size) * 1000000 / board.rate));
    }
    std::size_t before = board.receivedCount;
    std::size_t total = board.received.size();
    for (std::size_t piece = at; piece < at + size; piece += kBlockSize) {
        std::size_t length = std::min(kBlockSize, at + size - piece);
        std::string content(buffer + (piece - at), length);
        auto found = board.imageBlocks.find(content);
        bool newImageBlock = found != board.imageBlocks.end() && !board.received[found->second];
        if (newImageBlock && board.mode == "stall" && board.receivedCount * 2 >= total) {
            board.answers = false;
            writeReport();
            return stall();
        }
        // Dies in the middle of the write: what came before this block is kept.
        if (newImageBlock && board.mode == "halfway" && board.receivedCount * 2 >= total) {
            board.answers = false;
            writeReport();
            return -EIO;
        }
        std::memcpy(&board.disk[piece], content.data(), length);
        if (newImageBlock) {
            board.received[found->second] = true;
            ++board.receivedCount;
        }
    }
    bool whole = board.receivedCount == total;
    if (board.mode == "restart" && whole) {
        board.answers = false;
    }
    if (board.mode == "stoprecording" && whole) {
        board.records = false;
    }
    if (board.receivedCount != before || !board.answers || !board.records) {
        writeReport();
    }
    return static_cast<int>(size);
}

int releaseDisk(const char*, fuse_file_info*)
{
    std::ofstream(board.report + ".released") << "released\n";
    return 0;
}

int syncDisk(const char*, int, fuse_file_info*)
{
    if (!board.answers) {
        return board.mode == "stall" ? stall() : -EIO;
    }
    if (board.mode == "restartonflush" && board.receivedCount == board.received.size()) {
        board.answers = false;
        writeReport();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s FILESYSTEM IMAGE MODE REPORT RATE MOUNTDIR [FUSE OPTIONS]\n", argv[0]);
        return 2;
    }
    board.disk = readWhole(argv[1]);
    std::string image = readWhole(argv[2]);
    image.resize((image.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
    const std::string zeroBlock(kBlockSize, '\0');
    for (std::size_t block = 0; block < image.size(); block += kBlockSize) {
        std::string content = image.substr(block, kBlockSize);
        if (content != zeroBlock) {
            board.imageBlocks.emplace(content, board.imageBlocks.size());
        }
    }
    board.received.assign(board.imageBlocks.size(), false);
    board.mode = argv[3];
    board.report = argv[4];
    board.rate = std::atoll(argv[5]);
    writeReport();

    fuse_operations operations = {};
    operations.getattr = getAttributes;
    operations.open = openDisk;
    operations.read = readDisk;
    operations.write = writeDisk;
    operations.fsync = syncDisk;
    operations.release = releaseDisk;
    // The mount directory and the FUSE options; one thread serves all.
    std::vector<char*> fuseArguments = {argv[0], argv[6]};
    for (int index = 7; index < argc; ++index) {
        fuseArguments.push_back(argv[index]);
    }
    fuse_args arguments = FUSE_ARGS_INIT(static_cast<int>(fuseArguments.size()), fuseArguments.data());
    fuse_cmdline_opts options = {};
    if (fuse_parse_cmdline(&arguments, &options) != 0 || options.mountpoint == nullptr) {
        std::fprintf(stderr, "%s: no mount directory\n", argv[0]);
        return 2;
    }
    fuse* server = fuse_new(&arguments, &operations, sizeof operations, nullptr);
    if (server == nullptr || fuse_mount(server, options.mountpoint) != 0) {
        return 1;
    }
    // The drive on the loop device over "disk" is mounted in the namespace that this
    // program was started in. Were this program the last one there, its own exit
    // would unmount that drive and wait for the drive's last writes to reach "disk",
    // which only this program can answer: the kernel would wait for ever. So it
    // serves from a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("a mount namespace of its own");
        return 1;
    }
    session = fuse_get_session(server);
    fuse_set_signal_handlers(session);
    int served = fuse_loop(server);
    fuse_remove_signal_handlers(session);
    fuse_destroy(server);
    free(options.mountpoint);
    fuse_opt_free_args(&arguments);
    return served == 0 ? 0 : 1;
}
