// Preloaded into Ardour 7.3's Lua session tool (ardour7-lua), which never
// scans plug-ins: its plug-in lists stay empty and new_plugin() crashes.
// This replaces the otherwise unused Lua binding
// ARDOUR.LuaAPI.dump_untagged_plugins() with one that runs the scan first;
// the test's Lua script calls it before adding a plug-in.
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
