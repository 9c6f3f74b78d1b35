// Preloaded into the tool by some tests, to make something happen at a moment that
// a test cannot otherwise hit:
//   MIRELTO_TEST_AFTER_LISTING   shell commands run once, as soon as the tool has
//                                read the mount table (its endmntent);
//   MIRELTO_TEST_BEFORE_SPAWN    shell commands run once, just before the tool
//                                starts scp (its posix_spawnp);
//   MIRELTO_TEST_STATX_ENOSYS    when set, statx fails with ENOSYS in the tool (not
//                                in what it starts), as on kernels before 5.8 or
//                                under a seccomp profile that lacks it.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <mntent.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>

namespace {

// Taken from the environment as the tool starts, so that scp and cp never see it.
const bool statxFails = [] {
    bool set = std::getenv("MIRELTO_TEST_STATX_ENOSYS") != nullptr;
    unsetenv("MIRELTO_TEST_STATX_ENOSYS");
    return set;
}();

void runOnce(const char* variable)
{
    const char* commands = std::getenv(variable);
    if (commands == nullptr) {
        return;
    }
    std::string copy = commands;
    unsetenv(variable);
    int ignored = std::system(copy.c_str());
    (void)ignored;
}

} // namespace

extern "C" int endmntent(FILE* stream)
{
    using Real = int (*)(FILE*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "endmntent"));
    int result = real(stream);
    runOnce("MIRELTO_TEST_AFTER_LISTING");
    return result;
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const[], char* const[]);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "posix_spawnp"));
    runOnce("MIRELTO_TEST_BEFORE_SPAWN");
    return real(pid, file, actions, attributes, argv, envp);
}

extern "C" int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* about)
{
    using Real = int (*)(int, const char*, int, unsigned int, struct statx*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statx"));
    if (statxFails) {
        errno = ENOSYS;
        return -1;
    }
    return real(directory, path, flags, mask, about);
}
