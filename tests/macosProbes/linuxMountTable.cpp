// The Linux mount-table reader, which the macOS tool must never import.
extern "C" void* setmntent(const char* file, const char* mode);

namespace {
void* probe = setmntent("/proc/mounts", "r");
} // namespace
