// The statically linked C++ runtime allocates an emergency pool for exceptions thrown when the
// heap is exhausted (about 72 KB) as the library is loaded, and never frees it, so every unload
// of the library would lose it. The runtime's own release entry, which leak checkers call at
// exit, gives it back when the library is unloaded (or the process exits); no exception is thrown
// after that.
namespace __gnu_cxx {
void __freeres();
}

namespace {

__attribute__((destructor)) void ReleaseEmergencyPool() { __gnu_cxx::__freeres(); }

}  // namespace
