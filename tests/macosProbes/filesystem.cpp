// A library feature that macOS 10.11's libc++ lacks (std::filesystem came with 10.15).
#include <filesystem>

namespace {
bool probe = std::filesystem::exists("/Volumes");
} // namespace
