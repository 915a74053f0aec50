/*
 * Splits paths at their last separator (either slash on Windows, only '/' elsewhere) to find a
 * folder or a file beside another.
 */
#include "Platform.h"

namespace brevonix::platform
{
    static std::string::size_type lastSeparator (const std::string& path)
    {
       #if defined (_WIN32)
        return path.find_last_of ("\\/");
       #else
        return path.find_last_of ('/');
       #endif
    }

    std::string folderOf (const std::string& path)
    {
        const auto pos = lastSeparator (path);
        return pos == std::string::npos ? std::string() : path.substr (0, pos);
    }

    std::string siblingPath (const std::string& path, const std::string& fileName)
    {
        const auto pos = lastSeparator (path);
        // Example: "/a/b.so" with "c.so" gives "/a/c.so"; a path without a separator gives the
        // file name alone.
        return pos == std::string::npos ? fileName : path.substr (0, pos + 1) + fileName;
    }
}
