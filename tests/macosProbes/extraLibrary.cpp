// A call into a library beyond libSystem and libc++ (zlib, from a stub).
extern "C" const char* zlibVersion();

namespace {
const char* probe = zlibVersion();
} // namespace
