// Preloaded into Ardour 7.3's Lua session tool (ardour7-lua), which never
// scans plug-ins: its plug-in lists stay empty and new_plugin() crashes.
// This replaces the otherwise unused Lua binding
// ARDOUR.LuaAPI.dump_untagged_plugins() with one that runs the scan first;
// the test's Lua script calls it before adding a plug-in.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ARDOUR
{
    class PluginManager
    {
    public:
        static PluginManager& instance();
        void refresh (bool cacheOnly);
    };

    namespace LuaAPI
    {
        std::string dump_untagged_plugins();
    }
}

std::string ARDOUR::LuaAPI::dump_untagged_plugins()
{
    ARDOUR::PluginManager::instance().refresh (false);
    return "plug-ins scanned";
}

// With the AddressSanitizer runtime preloaded into the uninstrumented tool, the
// runtime starts at the first malloc, which libgpg-error's library constructor
// makes inside bindtextdomain() while holding glibc's message-catalogue lock.
// The runtime then looks up this symbol and, not finding it, asks dlerror()
// for the message, which takes that same lock: the tool hangs for good. Found,
// there is no error message to make. (Demangling Swift names is never needed here.)
extern "C" __attribute__ ((visibility ("default"))) char* swift_demangle (const char*, std::size_t, char*, std::size_t*, std::uint32_t)
{
    return nullptr;
}
