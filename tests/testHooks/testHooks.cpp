// Preloaded into the tool by some tests, to make something happen at a moment that
// a test cannot otherwise hit:
//   MIRELTO_TEST_AFTER_LISTING   shell commands run once, as soon as the tool has
//                                read the mount table (its endmntent);
//   MIRELTO_TEST_BEFORE_SPAWN    shell commands run once, just before the tool
//                                starts scp (its posix_spawnp).
#include <cstdlib>
#include <dlfcn.h>
#include <mntent.h>
#include <spawn.h>
#include <string>

namespace {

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
