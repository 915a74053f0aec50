// Windows implementation of the platform layer; compiled only on Windows.
#include "Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <vector>

namespace brevonix::platform
{
    // Converts UTF-8 to UTF-16 in two calls: the first, with a null buffer, returns the wide
    // length, the string is sized to it, and the second fills it. Empty input returns early, so
    // the size query never sees a zero length.
    static std::wstring widen (const std::string& utf8)
    {
        if (utf8.empty())
            return {};
        const int n = MultiByteToWideChar (CP_UTF8, 0, utf8.data(), (int) utf8.size(), nullptr, 0);
        std::wstring wide ((size_t) n, L'\0');
        MultiByteToWideChar (CP_UTF8, 0, utf8.data(), (int) utf8.size(), wide.data(), n);
        return wide;
    }

    // Mirrors widen in the other direction: it measures the UTF-8 length first, then converts into
    // a string of exactly that size.
    static std::string narrow (const std::wstring& wide)
    {
        if (wide.empty())
            return {};
        const int n = WideCharToMultiByte (CP_UTF8, 0, wide.data(), (int) wide.size(), nullptr, 0, nullptr, nullptr);
        std::string utf8 ((size_t) n, '\0');
        WideCharToMultiByte (CP_UTF8, 0, wide.data(), (int) wide.size(), utf8.data(), n, nullptr, nullptr);
        return utf8;
    }

    // Only its address is used, by ownModulePath, to find the module this code is linked into; in
    // a DLL that differs from the host executable.
    static void addressInsideThisModule() {}

    std::string ownModulePath()
    {
        HMODULE module = nullptr;
        // FROM_ADDRESS finds the module that contains the function; UNCHANGED_REFCOUNT takes no
        // reference, so the handle needs no FreeLibrary.
        if (! GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR> (&addressInsideThisModule), &module))
            return {};

        std::wstring buffer (MAX_PATH, L'\0');
        for (;;)
        {
            // A too-small buffer truncates the path and returns its full size, so n == size means
            // retry; the buffer grows 260, 520, 1040 and so on until n < size.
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

    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs an absolute path, so a relative fullPath makes the
    // load fail; an empty one returns nullptr without a call.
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
        // A null library yields nullptr instead of reaching GetProcAddress.
        return library != nullptr ? reinterpret_cast<void*> (GetProcAddress ((HMODULE) library, name)) : nullptr;
    }

    void unloadLibrary (void* library)
    {
        // Pairs with loadLibrary; a null handle from a failed load is a no-op.
        if (library != nullptr)
            FreeLibrary ((HMODULE) library);
    }

    const char* dfLibraryFileName()              { return "df.dll"; }
    const char* inferenceRuntimeFileName()       { return "onnxruntime_bvx.dll"; }

    std::vector<std::string> commandLineArguments (int argc, char** argv)
    {
        int count = 0;
        // argv holds the command line in the ANSI code page, which can lose characters; the UTF-16
        // command line is parsed again and each argument narrowed to UTF-8. Entry 0, the program,
        // is skipped in both branches.
        LPWSTR* wide = CommandLineToArgvW (GetCommandLineW(), &count);
        if (wide == nullptr)
            return argc > 1 ? std::vector<std::string> (argv + 1, argv + argc) : std::vector<std::string>();
        std::vector<std::string> arguments;
        for (int i = 1; i < count; ++i)
            arguments.push_back (narrow (wide[i]));
        // CommandLineToArgvW allocates the array with LocalAlloc, so it is freed here after every
        // argument has been copied.
        LocalFree (wide);
        return arguments;
    }

    unsigned long processId()
    {
        return (unsigned long) GetCurrentProcessId();
    }

    static double secondsOf (const FILETIME& t)
    {
        // Joins the two 32-bit halves into one 64-bit count of 100 ns ticks; 10,000,000 ticks
        // gives 1.0 second.
        return (double) ((unsigned long long) t.dwHighDateTime << 32 | t.dwLowDateTime) * 1e-7;   // 100 ns units
    }

    // Kernel plus user time of every thread in the process; 0.0 when the query fails.
    double processCpuSeconds()
    {
        FILETIME created, exited, kernel, user;
        if (! GetProcessTimes (GetCurrentProcess(), &created, &exited, &kernel, &user))
            return 0.0;
        return secondsOf (kernel) + secondsOf (user);
    }

    // Same as processCpuSeconds but for the calling thread only.
    double threadCpuSeconds()
    {
        FILETIME created, exited, kernel, user;
        if (! GetThreadTimes (GetCurrentThread(), &created, &exited, &kernel, &user))
            return 0.0;
        return secondsOf (kernel) + secondsOf (user);
    }

    std::size_t residentBytes()
    {
        // The working set, without psapi: the benchmarks that read it run on Linux.
        return 0;
    }

    long currentThreadId()
    {
        return (long) GetCurrentThreadId();
    }

    std::uintptr_t currentThreadTag() noexcept
    {
        return (std::uintptr_t) GetCurrentThreadId();
    }

    namespace
    {
        /** The current user's SID, copied out of the process token. */
        std::vector<unsigned char> currentUserSid()
        {
            HANDLE token = nullptr;
            // An empty vector means failure; every caller treats it that way and gives up.
            if (! OpenProcessToken (GetCurrentProcess(), TOKEN_QUERY, &token))
                return {};
            DWORD size = 0;
            // This call is expected to fail and only reports the size the TOKEN_USER buffer needs.
            GetTokenInformation (token, TokenUser, nullptr, 0, &size);
            std::vector<unsigned char> buffer (size);
            std::vector<unsigned char> sid;
            if (size > 0 && GetTokenInformation (token, TokenUser, buffer.data(), size, &size))
            {
                auto* user = reinterpret_cast<TOKEN_USER*> (buffer.data());
                const auto* begin = static_cast<const unsigned char*> (user->User.Sid);
                // The SID points inside buffer, which dies on return, so its bytes are copied into
                // their own vector.
                sid.assign (begin, begin + GetLengthSid (user->User.Sid));
            }
            CloseHandle (token);
            return sid;
        }

        /** SYSTEM and the Administrators group can take any file anyway, as
            root can on Linux: their access does not make a folder shared. */
        bool isMachineAuthority (PSID sid)
        {
            return IsWellKnownSid (sid, WinLocalSystemSid) || IsWellKnownSid (sid, WinBuiltinAdministratorsSid);
        }

        // An allow entry with any of these bits lets its holder change the folder's contents,
        // attributes or permissions; the generic bits are listed because an entry may still carry
        // them unmapped.
        constexpr DWORD anyWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA
                                       | FILE_DELETE_CHILD | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES
                                       | DELETE | WRITE_DAC | WRITE_OWNER;
    }

    // Fails silently: on any error, or when the folder already exists, nothing changes, so callers
    // must check the result with isPrivateFolder.
    void createPrivateFolder (const std::string& path)
    {
        // Only the current user may enter or change it; nothing is inherited
        // from the parent folder (the user's TEMP may be shared by a policy).
        auto user = currentUserSid();
        if (user.empty())
            return;
        // ACCESS_ALLOWED_ACE already counts the first DWORD of the SID, so this size is a few
        // bytes larger than needed, never smaller.
        const DWORD aclSize = (DWORD) (sizeof (ACL) + sizeof (ACCESS_ALLOWED_ACE) + user.size());
        std::vector<unsigned char> aclBuffer (aclSize);
        auto* acl = reinterpret_cast<PACL> (aclBuffer.data());
        SECURITY_DESCRIPTOR descriptor {};
        if (! InitializeAcl (acl, aclSize, ACL_REVISION)
            || ! AddAccessAllowedAceEx (acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, user.data())
            || ! InitializeSecurityDescriptor (&descriptor, SECURITY_DESCRIPTOR_REVISION)
            || ! SetSecurityDescriptorOwner (&descriptor, user.data(), FALSE)
            || ! SetSecurityDescriptorDacl (&descriptor, TRUE, acl, FALSE)
            || ! SetSecurityDescriptorControl (&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        SECURITY_ATTRIBUTES attributes { sizeof (attributes), &descriptor, FALSE };
        CreateDirectoryW (widen (path).c_str(), &attributes);
    }

    bool isPrivateFolder (const std::string& path)
    {
        const auto wide = widen (path);
        const DWORD attributes = GetFileAttributesW (wide.c_str());
        // Reparse points are rejected because a junction or link could lead to a folder whose
        // permissions were not checked here.
        if (attributes == INVALID_FILE_ATTRIBUTES
            || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
            || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return false;

        auto user = currentUserSid();
        if (user.empty())
            return false;

        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // owner and dacl point into descriptor, which is freed by LocalFree below and must outlive
        // every use of them.
        if (GetNamedSecurityInfoW (wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
            return false;

        // Owned by us (or by the machine's authorities), and nobody else may write into it.
        bool ok = owner != nullptr && (EqualSid (owner, user.data()) || isMachineAuthority (owner))
               && dacl != nullptr;   // no DACL at all lets everybody in
        for (DWORD i = 0; ok && i < dacl->AceCount; ++i)
        {
            void* ace = nullptr;
            if (! GetAce (dacl, i, &ace))
            {
                ok = false;
                break;
            }
            const auto* header = static_cast<const ACE_HEADER*> (ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
                continue;   // denials only narrow access; inherit-only entries do not apply to the folder
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*> (ace);
            PSID sid = &allowed->SidStart;
            // An entry granting, for example, FILE_APPEND_DATA to a group other than the user or
            // the machine authorities makes the folder count as shared.
            if ((allowed->Mask & anyWriteAccess) != 0 && ! EqualSid (sid, user.data()) && ! isMachineAuthority (sid))
                ok = false;
        }
        LocalFree (descriptor);
        return ok;
    }

    bool writeNewFileToDisk (const std::string& path, const void* data, std::size_t size)
    {
        const auto wide = widen (path);
        // CREATE_NEW fails when the file exists, so nothing is overwritten; share mode 0 keeps
        // others from opening it while it is written.
        HANDLE file = CreateFileW (wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;

        const auto* bytes = static_cast<const char*> (data);
        bool ok = true;
        for (std::size_t done = 0; ok && done < size;)
        {
            // WriteFile takes a DWORD length, so writes go in chunks of at most 1 GiB; 3.5 GiB is
            // written as 1, 1, 1 and 0.5 GiB.
            const DWORD chunk = (DWORD) (size - done < (std::size_t) (1u << 30) ? size - done : (std::size_t) (1u << 30));
            DWORD written = 0;
            // Zero bytes written counts as failure, so the loop cannot spin without progress.
            ok = WriteFile (file, bytes + done, chunk, &written, nullptr) != FALSE && written > 0;
            done += written;
        }
        ok = ok && FlushFileBuffers (file) != FALSE;
        // CloseHandle comes first in the expression so the handle is closed even after an earlier
        // failure.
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
        // Exactly one caller gets pending TRUE and runs initialise; others block until it
        // completes, then read result.
        if (! InitOnceBeginInitialize (once, 0, &pending, nullptr))
            return false;
        if (pending)
        {
            try
            {
                result = initialise();
            }
            catch (...)
            {
                // As with std::call_once, a throwing initialiser leaves the guard
                // open for the next caller instead of blocking every later one.
                InitOnceComplete (once, INIT_ONCE_INIT_FAILED, nullptr);
                throw;
            }
            // result is stored before completion, which publishes it to waiting threads; a false
            // result is kept and never retried.
            InitOnceComplete (once, 0, nullptr);
        }
        return result;
    }

    ThreadPriority raiseToInferencePriority()
    {
        // MMCSS schedules "Pro Audio" threads above everything ordinary
        // without admin rights; avrt.dll is looked up, not linked, so a
        // system without it still loads the plug-in.
        using AvSetFunction = HANDLE (WINAPI*) (LPCWSTR, LPDWORD);
        if (auto* avrt = LoadLibraryW (L"avrt.dll"))
        {
            if (auto set = reinterpret_cast<AvSetFunction> (reinterpret_cast<void*> (GetProcAddress (avrt, "AvSetMmThreadCharacteristicsW"))))
            {
                DWORD taskIndex = 0;
                // A task index of 0 asks MMCSS for a new task rather than joining one.
                if (set (L"Pro Audio", &taskIndex) != nullptr)
                    return ThreadPriority::realtime;
            }
        }
        // Without MMCSS the thread falls back to the highest ordinary priority; the return value
        // tells callers which level they got.
        return SetThreadPriority (GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) ? ThreadPriority::raised : ThreadPriority::normal;
    }

    ThreadPriority raiseToHostAudioPriority()
    {
        return raiseToInferencePriority();
    }

    WakeSignal::WakeSignal()
    {
        // Count starts at 0, so each signal is banked and matched by one wait even when no thread
        // waits yet.
        handle = CreateSemaphoreW (nullptr, 0, 0x7fffffff, nullptr);
        // When creation fails, signal does nothing and wait returns at once instead of blocking.
        valid = handle != nullptr;
    }

    WakeSignal::~WakeSignal()
    {
        if (handle != nullptr)
            CloseHandle (handle);
    }

    void WakeSignal::signal() noexcept
    {
        if (handle != nullptr)
            ReleaseSemaphore (handle, 1, nullptr);
    }

    void WakeSignal::wait() noexcept
    {
        if (handle != nullptr)
            WaitForSingleObject (handle, INFINITE);
    }
}
