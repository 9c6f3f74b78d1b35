// A drive for the tests that stops answering at a chosen moment around the copy: a
// FUSE file system of one flat directory held in memory. Once a file that was
// written has been closed (cp is done), the first request of the kind HANG_AT, and
// every request after it, waits until the program is told to end, as a board
// whose USB side hangs; a process caught in such a call cannot be killed:
//   open     the next open of a file (the tool's check of the copy)
//   fsync    the next fsync (the write-out of the copy)
//   flush    the next close of a file opened for reading (the close of the checked copy)
//   opendir  the next listing of a directory (a look for the board's report)
//   lookup   the next look at a file's name
//   slow     nothing hangs, but every request takes 150 ms (a drive that is slow
//            to answer, as one that retries its writes)
//   swap     nothing hangs, but the next close of a file opened for reading puts
//            a new file under that file's name, as someone else writing the same
//            name would (STATE.swapped then holds the name)
//   never    a drive that always answers
// With "before:" in front (before:lookup, before:opendir), the drive hangs at the
// first such request even before the copy: the tool's looks before scp (what lies
// under the copy's name, the board's report before the copy) then meet it.
// It makes the file STATE.hung when it stops answering. Once the copy has been
// written, it notes every request (but the release of a file, which comes in the
// background) in STATE.requests, as "PID OPERATION", so that a case can tell which
// of the tool's processes was at work on the drive when.
//
//   hangingDrive HANG_AT STATE MOUNTDIR [FUSE OPTIONS]
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct File {
    std::string content;
    timespec modified;
    ino_t inode;
};

std::map<std::string, File> files;
std::string hangAt;
std::string state;
bool copyWritten = false;
bool hung = false;
bool swapped = false;
ino_t lastInode = 1;  // the root's
fuse_session* session = nullptr;

// Notes a request of the tool's, once the copy has been written.
void note(const char* operation)
{
    static FILE* requests = nullptr;
    if (!copyWritten) {
        return;
    }
    if (requests == nullptr) {
        requests = std::fopen((state + ".requests").c_str(), "w");
    }
    if (requests != nullptr) {
        std::fprintf(requests, "%d %s\n", static_cast<int>(fuse_get_context()->pid), operation);
        std::fflush(requests);
    }
}

// Notes the request, then waits until the program is told to end (SIGTERM, SIGINT,
// SIGHUP) and fails, if it is the one to hang at, or the drive hangs already.
int hangIf(const char* request, const char* operation)
{
    note(operation);
    if (copyWritten && hangAt == "slow") {
        usleep(150000);
        return 0;
    }
    bool due = hangAt.compare(0, 7, "before:") == 0 ? hangAt.compare(7, std::string::npos, request) == 0
                                                    : copyWritten && hangAt == request;
    if (!hung && !due) {
        return 0;
    }
    if (!hung) {
        hung = true;
        if (FILE* mark = std::fopen((state + ".hung").c_str(), "w")) {
            std::fclose(mark);
        }
    }
    while (session != nullptr && !fuse_session_exited(session)) {
        pause();
    }
    return -EIO;
}

File* fileAt(const char* path)
{
    auto found = files.find(path + 1);
    return found == files.end() ? nullptr : &found->second;
}

timespec now()
{
    timespec time = {};
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

int getAttributes(const char* path, struct stat* attributes, fuse_file_info*)
{
    if (int hang = hangIf(std::strcmp(path, "/") == 0 ? "" : "lookup", "getattr")) {
        return hang;
    }
    std::memset(attributes, 0, sizeof *attributes);
    if (std::strcmp(path, "/") == 0) {
        attributes->st_ino = 1;
        attributes->st_mode = S_IFDIR | 0755;
        attributes->st_nlink = 2;
        return 0;
    }
    File* file = fileAt(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    attributes->st_ino = file->inode;
    attributes->st_mode = S_IFREG | 0644;
    attributes->st_nlink = 1;
    attributes->st_size = static_cast<off_t>(file->content.size());
    attributes->st_blocks = (attributes->st_size + 511) / 512;
    attributes->st_mtim = file->modified;
    attributes->st_ctim = file->modified;
    return 0;
}

int openDirectory(const char*, fuse_file_info*)
{
    return hangIf("opendir", "opendir");
}

int listDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (int hang = hangIf("", "readdir")) {
        return hang;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& file : files) {
        fill(buffer, file.first.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int createFile(const char* path, mode_t, fuse_file_info*)
{
    if (int hang = hangIf("", "create")) {
        return hang;
    }
    files[path + 1] = {"", now(), ++lastInode};
    return 0;
}

int openFile(const char* path, fuse_file_info* info)
{
    if (int hang = hangIf("open", "open")) {
        return hang;
    }
    File* file = fileAt(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    if ((info->flags & O_TRUNC) != 0) {
        file->content.clear();
    }
    // Every read and write reaches this program, as on a block device without a cache.
    info->direct_io = 1;
    return 0;
}

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (int hang = hangIf("", "read")) {
        return hang;
    }
    File* file = fileAt(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    if (offset >= static_cast<off_t>(file->content.size())) {
        return 0;
    }
    size_t length = std::min(size, file->content.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, file->content.data() + offset, length);
    return static_cast<int>(length);
}

int writeFile(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (int hang = hangIf("", "write")) {
        return hang;
    }
    File* file = fileAt(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    if (file->content.size() < static_cast<size_t>(offset) + size) {
        file->content.resize(static_cast<size_t>(offset) + size);
    }
    std::memcpy(&file->content[static_cast<size_t>(offset)], buffer, size);
    file->modified = now();
    return static_cast<int>(size);
}

int truncateFile(const char* path, off_t size, fuse_file_info*)
{
    if (int hang = hangIf("", "truncate")) {
        return hang;
    }
    File* file = fileAt(path);
    if (file == nullptr) {
        return -ENOENT;
    }
    file->content.resize(static_cast<size_t>(size));
    file->modified = now();
    return 0;
}

int removeFile(const char* path)
{
    if (int hang = hangIf("", "unlink")) {
        return hang;
    }
    return files.erase(path + 1) == 1 ? 0 : -ENOENT;
}

int flushFile(const char* path, fuse_file_info* info)
{
    bool reading = (info->flags & O_ACCMODE) == O_RDONLY;
    if (reading && copyWritten && hangAt == "swap" && !swapped && fileAt(path) != nullptr) {
        swapped = true;
        files[path + 1] = {"put there by someone else\n", now(), ++lastInode};
        if (FILE* mark = std::fopen((state + ".swapped").c_str(), "w")) {
            std::fputs(path + 1, mark);
            std::fclose(mark);
        }
    }
    return reading ? hangIf("flush", "flush") : hangIf("", "flush");
}

int releaseFile(const char*, fuse_file_info* info)
{
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        copyWritten = true;
    }
    return 0;
}

int syncFile(const char*, int, fuse_file_info*)
{
    return hangIf("fsync", "fsync");
}

int setTimes(const char*, const timespec[2], fuse_file_info*)
{
    return hangIf("", "utimens");
}

int setMode(const char*, mode_t, fuse_file_info*)
{
    return hangIf("", "chmod");
}

int setOwner(const char*, uid_t, gid_t, fuse_file_info*)
{
    return hangIf("", "chown");
}

void* startServing(fuse_conn_info*, fuse_config* config)
{
    // Inode numbers of the program's own, so that a new file under a name is seen
    // as another file; and no attributes kept, so that it is seen at once.
    config->use_ino = 1;
    if (hangAt == "swap") {
        config->entry_timeout = 0;
        config->attr_timeout = 0;
        config->negative_timeout = 0;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HANG_AT STATE MOUNTDIR [FUSE OPTIONS]\n", argv[0]);
        return 2;
    }
    hangAt = argv[1];
    state = argv[2];
    fuse_operations operations = {};
    operations.init = startServing;
    operations.getattr = getAttributes;
    operations.opendir = openDirectory;
    operations.readdir = listDirectory;
    operations.create = createFile;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.truncate = truncateFile;
    operations.unlink = removeFile;
    operations.flush = flushFile;
    operations.release = releaseFile;
    operations.fsync = syncFile;
    operations.utimens = setTimes;
    operations.chmod = setMode;
    operations.chown = setOwner;
    // The mount directory and the FUSE options; one thread serves all, so that a
    // request that hangs holds every other one.
    std::vector<char*> fuseArguments = {argv[0], argv[3]};
    for (int index = 4; index < argc; ++index) {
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
    session = fuse_get_session(server);
    fuse_set_signal_handlers(session);
    int served = fuse_loop(server);
    fuse_remove_signal_handlers(session);
    fuse_destroy(server);
    free(options.mountpoint);
    fuse_opt_free_args(&arguments);
    return served == 0 ? 0 : 1;
}
