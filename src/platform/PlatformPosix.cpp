#include "Platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevonix::platform
{
    static void addressInsideThisModule() {}

    std::string ownModulePath()
    {
        Dl_info info {};
        if (dladdr (reinterpret_cast<void*> (&addressInsideThisModule), &info) == 0 || info.dli_fname == nullptr)
            return {};
        return info.dli_fname;
    }

    void* loadLibrary (const std::string& fullPath)
    {
        if (fullPath.empty())
            return nullptr;
        return dlopen (fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    }

    void* findSymbol (void* library, const char* name)
    {
        return library != nullptr ? dlsym (library, name) : nullptr;
    }

    void unloadLibrary (void* library)
    {
        if (library != nullptr)
            dlclose (library);
    }

    const char* dfLibraryFileName()              { return "libdf.so"; }
    const char* inferenceRuntimeFileName()       { return "libonnxruntime_bvx.so"; }

    unsigned long processId()
    {
        return (unsigned long) ::getpid();
    }

    void createPrivateFolder (const std::string& path)
    {
        ::mkdir (path.c_str(), 0700);
    }

    bool isPrivateFolder (const std::string& path)
    {
        struct stat info {};
        if (::lstat (path.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return false;
        return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    bool OnceGuard::run (bool (*initialise)())
    {
        std::call_once (flag, [this, initialise] { result = initialise(); });
        return result;
    }
}
