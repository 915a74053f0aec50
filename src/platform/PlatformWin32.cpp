// Windows implementation of the platform layer; compiled only on Windows.
#include "Platform.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

namespace brevonix::platform
{
    static std::wstring widen (const std::string& utf8)
    {
        if (utf8.empty())
            return {};
        const int n = MultiByteToWideChar (CP_UTF8, 0, utf8.data(), (int) utf8.size(), nullptr, 0);
        std::wstring wide ((size_t) n, L'\0');
        MultiByteToWideChar (CP_UTF8, 0, utf8.data(), (int) utf8.size(), wide.data(), n);
        return wide;
    }

    static std::string narrow (const std::wstring& wide)
    {
        if (wide.empty())
            return {};
        const int n = WideCharToMultiByte (CP_UTF8, 0, wide.data(), (int) wide.size(), nullptr, 0, nullptr, nullptr);
        std::string utf8 ((size_t) n, '\0');
        WideCharToMultiByte (CP_UTF8, 0, wide.data(), (int) wide.size(), utf8.data(), n, nullptr, nullptr);
        return utf8;
    }

    static void addressInsideThisModule() {}

    std::string ownModulePath()
    {
        HMODULE module = nullptr;
        if (! GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR> (&addressInsideThisModule), &module))
            return {};

        std::wstring buffer (MAX_PATH, L'\0');
        for (;;)
        {
            const DWORD n = GetModuleFileNameW (module, buffer.data(), (DWORD) buffer.size());
            if (n == 0)
                return {};
            if (n < buffer.size())
            {
                buffer.resize (n);
                return narrow (buffer);
            }
            buffer.resize (buffer.size() * 2);
        }
    }

    void* loadLibrary (const std::string& fullPath)
    {
        if (fullPath.empty())
            return nullptr;
        // Dependencies of the library are looked up beside it first.
        return LoadLibraryExW (widen (fullPath).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }

    void* findSymbol (void* library, const char* name)
    {
        return library != nullptr ? reinterpret_cast<void*> (GetProcAddress ((HMODULE) library, name)) : nullptr;
    }

    void unloadLibrary (void* library)
    {
        if (library != nullptr)
            FreeLibrary ((HMODULE) library);
    }

    const char* dfLibraryFileName()              { return "df.dll"; }
    const char* inferenceRuntimeFileName()       { return "onnxruntime_bvx.dll"; }

    unsigned long processId()
    {
        return (unsigned long) GetCurrentProcessId();
    }

    void createPrivateFolder (const std::string& path)
    {
        // The user's own temporary folder is already private to the user.
        CreateDirectoryW (widen (path).c_str(), nullptr);
    }

    bool isPrivateFolder (const std::string& path)
    {
        const DWORD attributes = GetFileAttributesW (widen (path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }

    bool writeNewFileToDisk (const std::string& path, const void* data, std::size_t size)
    {
        const auto wide = widen (path);
        HANDLE file = CreateFileW (wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;

        const auto* bytes = static_cast<const char*> (data);
        bool ok = true;
        for (std::size_t done = 0; ok && done < size;)
        {
            const DWORD chunk = (DWORD) (size - done < (std::size_t) (1u << 30) ? size - done : (std::size_t) (1u << 30));
            DWORD written = 0;
            ok = WriteFile (file, bytes + done, chunk, &written, nullptr) != FALSE && written > 0;
            done += written;
        }
        ok = ok && FlushFileBuffers (file) != FALSE;
        ok = CloseHandle (file) != FALSE && ok;
        if (! ok)
            DeleteFileW (wide.c_str());
        return ok;
    }

    bool flushFolderToDisk (const std::string&)
    {
        // NTFS journals the rename itself; a folder cannot be flushed like a file.
        return true;
    }

    bool OnceGuard::run (bool (*initialise)())
    {
        static_assert (sizeof (INIT_ONCE) == sizeof (void*), "INIT_ONCE is stored in one pointer");
        auto* once = reinterpret_cast<PINIT_ONCE> (&initOnce);
        BOOL pending = FALSE;
        if (! InitOnceBeginInitialize (once, 0, &pending, nullptr))
            return false;
        if (pending)
        {
            result = initialise();
            InitOnceComplete (once, 0, nullptr);
        }
        return result;
    }
}
