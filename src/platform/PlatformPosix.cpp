/*
 * Implements the platform layer for Linux with POSIX and glibc calls: module and library handling
 * through the dynamic loader, process and thread measures, private folders and durable file
 * writes, one-time initialisation and a wake-up semaphore. Thread priority is raised in falling
 * order of strength: SCHED_FIFO set directly, then a request to RTKit, then a lower nice value.
 * The RTKit request goes through a small hand-built system-bus client that opens a Unix socket,
 * authenticates with EXTERNAL, says Hello and then sends method calls whose replies are matched by
 * serial. Every bus step has a time-out of one second, so a missing bus fails rather than hangs.
 */
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>
#include <cstring>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace brevonix::platform
{
    // Only its address is used: it lies inside this module, so dladdr1 can find the module from
    // it.
    static void addressInsideThisModule() {}

    std::string ownModulePath()
    {
        Dl_info info {};
        link_map* module = nullptr;
        // RTLD_DL_LINKMAP also returns the module's link_map; a failed lookup, or no file name,
        // gives an empty path.
        if (dladdr1 (reinterpret_cast<void*> (&addressInsideThisModule), &info, reinterpret_cast<void**> (&module), RTLD_DL_LINKMAP) == 0
            || info.dli_fname == nullptr)
            return {};

        // For the main program the loader reports the name it was started
        // by (bare when found through PATH, or relative): the kernel knows the file.
        if (module != nullptr && (module->l_name == nullptr || module->l_name[0] == '\0'))
        {
            char buffer[4096];
            const auto n = ::readlink ("/proc/self/exe", buffer, sizeof (buffer));
            // readlink does not add a null, and a result filling the whole buffer may be cut
            // short, so only shorter results are used.
            if (n > 0 && (std::size_t) n < sizeof (buffer))
                return std::string (buffer, (std::size_t) n);
        }
        return info.dli_fname;
    }

    void* loadLibrary (const std::string& fullPath)
    {
        if (fullPath.empty())
            return nullptr;
        // RTLD_NOW resolves every symbol at load, so a missing one fails here instead of at first
        // call; RTLD_LOCAL keeps the library's symbols out of the global scope.
        return dlopen (fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    }

    void* findSymbol (void* library, const char* name)
    {
        // A null handle is refused, since dlsym with a null handle searches the default scope
        // under glibc.
        return library != nullptr ? dlsym (library, name) : nullptr;
    }

    void unloadLibrary (void* library)
    {
        if (library != nullptr)
            dlclose (library);
    }

    const char* dfLibraryFileName()              { return "libdf.so"; }
    const char* inferenceRuntimeFileName()       { return "libonnxruntime_bvx.so"; }

    std::vector<std::string> commandLineArguments (int argc, char** argv)
    {
        // POSIX arguments are passed on as they are, with no conversion.
        return argc > 1 ? std::vector<std::string> (argv + 1, argv + argc) : std::vector<std::string>();
    }

    unsigned long processId()
    {
        return (unsigned long) ::getpid();
    }

    double processCpuSeconds()
    {
        rusage usage {};
        if (getrusage (RUSAGE_SELF, &usage) != 0)
            return 0.0;
        // tv_usec is in microseconds.
        const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1e-6; };
        return seconds (usage.ru_utime) + seconds (usage.ru_stime);
    }

    double threadCpuSeconds()
    {
        timespec t {};
        if (clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t) != 0)
            return 0.0;
        return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
    }

    std::size_t residentBytes()
    {
        long pages = 0, resident = 0;
        // statm's first two fields are the total and resident sizes in pages; if reading fails,
        // resident stays 0.
        if (FILE* f = std::fopen ("/proc/self/statm", "r"))
        {
            if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose (f);
        }
        // Pages times page size gives bytes; a negative count becomes 0.
        return (std::size_t) std::max (0L, resident) * (std::size_t) ::sysconf (_SC_PAGESIZE);
    }

    long currentThreadId()
    {
        // The kernel's thread id, which tools outside the process address, unlike the pthread_t
        // handle.
        return (long) ::syscall (SYS_gettid);
    }

    std::uintptr_t currentThreadTag() noexcept
    {
        // pthread_self needs no system call, and no two live threads share its value.
        return (std::uintptr_t) ::pthread_self();
    }

    // mkdir's result is ignored, so an existing folder stays as it is; the umask may narrow the
    // mode further.
    void createPrivateFolder (const std::string& path)
    {
        ::mkdir (path.c_str(), 0700);
    }

    bool isPrivateFolder (const std::string& path)
    {
        struct stat info {};
        // lstat does not follow links, so a link to a folder fails the S_ISDIR test.
        if (::lstat (path.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return false;
        // The folder must belong to the effective user and have no group or other write bit.
        return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    bool writeNewFileToDisk (const std::string& path, const void* data, std::size_t size)
    {
        // O_EXCL fails when anything exists at the path, even a dangling link; the file is
        // readable by its owner only.
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;

        const auto* bytes = static_cast<const char*> (data);
        bool ok = true;
        // write may take only part of the bytes, so it loops; EINTR retries, and a zero or any
        // other error stops with failure.
        for (std::size_t done = 0; ok && done < size;)
        {
            const auto n = ::write (fd, bytes + done, size - done);
            if (n > 0)
                done += (std::size_t) n;
            else
                ok = n < 0 && errno == EINTR;
        }
        // The data reaches the disk before close, so a later rename cannot expose a partial file.
        ok = ok && ::fsync (fd) == 0;
        // close runs even after a failure, and its own error also fails the write.
        ok = ::close (fd) == 0 && ok;
        // A partial or unflushed file is removed.
        if (! ok)
            ::unlink (path.c_str());
        return ok;
    }

    bool flushFolderToDisk (const std::string& path)
    {
        // O_DIRECTORY makes the open fail when the path is not a folder.
        const int fd = ::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // Syncing the folder makes its entries, such as a rename into it, last a crash.
        const bool ok = ::fsync (fd) == 0;
        ::close (fd);
        return ok;
    }

    bool OnceGuard::run (bool (*initialise)())
    {
        // If initialise throws, std::call_once does not mark the flag, so a later call tries
        // again; concurrent callers block until the first returns.
        std::call_once (flag, [this, initialise] { result = initialise(); });
        // call_once orders the write of result before this read in every caller.
        return result;
    }

    namespace
    {
        // A minimal client of the system bus, enough to ask RTKit for
        // real-time scheduling the way audio servers do when a user has no
        // real-time rights of their own: a blocking socket with time-outs,
        // the EXTERNAL handshake, and method calls with simple arguments.
        class SystemBus
        {
        public:
            ~SystemBus()
            {
                if (fd >= 0)
                    ::close (fd);
            }

            bool connect()
            {
                // The usual system bus socket, used when the environment names none.
                std::string path = "/run/dbus/system_bus_socket";
                if (const char* address = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"))
                {
                    const std::string a = address;
                    // Only unix:path addresses are handled; any other address form fails.
                    const auto at = a.find ("unix:path=");
                    if (at == std::string::npos)
                        return false;
                    // The path runs from after the ten characters of "unix:path=" to the next ','
                    // or ';', or to the end: "unix:path=/x/y,guid=1" gives "/x/y".
                    path = a.substr (at + 10, a.find_first_of (",;", at) - (at + 10));
                }
                sockaddr_un where {};
                // The path must fit with its terminating null.
                if (path.size() >= sizeof (where.sun_path))
                    return false;
                where.sun_family = AF_UNIX;
                std::memcpy (where.sun_path, path.c_str(), path.size() + 1);
                fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    return false;
                // One-second limits on sending and receiving bound every blocking step below.
                timeval limit { 1, 0 };
                ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof (limit));
                ::setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof (limit));
                if (::connect (fd, reinterpret_cast<sockaddr*> (&where), sizeof (where)) != 0)
                    return false;

                // A connection opens with one null byte, then EXTERNAL with the user id's decimal
                // digits in hex: uid 1000 becomes "31303030".
                std::string hello (1, '\0');
                hello += "AUTH EXTERNAL ";
                for (char c : std::to_string (::geteuid()))
                {
                    char hex[3];
                    std::snprintf (hex, sizeof (hex), "%02x", (unsigned) (unsigned char) c);
                    hello += hex;
                }
                hello += "\r\n";
                if (! send (hello.data(), hello.size()))
                    return false;
                std::string line;
                // The answer is read byte by byte up to CRLF, at most 512 bytes.
                for (char c = 0; line.size() < 512 && ! (line.size() >= 2 && line.compare (line.size() - 2, 2, "\r\n") == 0);)
                {
                    if (! receive (&c, 1))
                        return false;
                    line += c;
                }
                // Only an answer starting "OK " is accepted; BEGIN then switches the connection to
                // messages.
                if (line.rfind ("OK ", 0) != 0 || ! send ("BEGIN\r\n", 7))
                    return false;
                // The bus requires Hello before any other call; its reply is not kept.
                Message m ("/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "org.freedesktop.DBus", "");
                return call (m, nullptr);
            }

            /** A method call under construction; arguments in order. */
            struct Message
            {
                Message (const char* path, const char* interface, const char* member, const char* destination, const char* signature)
                    : path (path), interface (interface), member (member), destination (destination), signature (signature)
                {
                }
                // Arguments are aligned as the bus's wire format requires: 32-bit to 4 bytes,
                // 64-bit to 8.
                void u32 (std::uint32_t v) { align (body, 4); put (body, v); }
                void u64 (std::uint64_t v) { align (body, 8); put (body, v); }
                void str (const char* v) { string (body, v); }

                // Only the pointers are kept, so the strings must outlive the message.
                const char *path, *interface, *member, *destination, *signature;
                std::vector<unsigned char> body;
            };

            /** Sends a call and reads messages up to its reply; false on an
                error reply or a broken connection. reply: the reply's body. */
            bool call (const Message& m, std::vector<unsigned char>* reply)
            {
                // Each call gets a new serial, and the reply is found by it; the first call uses
                // 1.
                const std::uint32_t id = ++serial;
                // Little-endian marker 'l', message type 1 (method call), no flags, protocol
                // version 1.
                std::vector<unsigned char> out { 'l', 1, 0, 1 };
                put (out, (std::uint32_t) m.body.size());
                put (out, id);
                // Room for the header fields' byte length, filled in once the fields are written.
                const std::size_t lengthAt = out.size();
                put (out, std::uint32_t { 0 });
                // Each header field is 8-aligned: its code byte, then a one-character signature
                // (length 1, type, null), then the value.
                const auto field = [&out] (std::uint8_t code, char type, const char* value) {
                    align (out, 8);
                    out.push_back (code);
                    out.push_back (1);
                    out.push_back ((unsigned char) type);
                    out.push_back (0);
                    if (type == 'g')
                        signature (out, value);
                    else
                        string (out, value);
                };
                align (out, 8);   // the array's length counts from its first element
                const std::size_t fieldsFrom = out.size();
                // Codes 1, 2, 3 and 6 are path, interface, member and destination.
                field (1, 'o', m.path);
                field (2, 's', m.interface);
                field (3, 's', m.member);
                field (6, 's', m.destination);
                // The signature field, code 8, is written only when the call has arguments.
                if (*m.signature != '\0')
                    field (8, 'g', m.signature);
                const auto fieldsLength = (std::uint32_t) (out.size() - fieldsFrom);
                std::memcpy (out.data() + lengthAt, &fieldsLength, 4);
                // The body starts at an 8-byte boundary after the header.
                align (out, 8);
                out.insert (out.end(), m.body.begin(), m.body.end());
                if (! send (out.data(), out.size()))
                    return false;

                // At most 64 messages are read while looking for the reply, so steady unrelated
                // traffic cannot keep the loop going.
                for (int messages = 0; messages < 64; ++messages)
                {
                    unsigned char fixed[16];
                    // The fixed part is 16 bytes: marker, type, flags, version, body length,
                    // serial and field length; only little-endian messages are read.
                    if (! receive (fixed, sizeof (fixed)) || fixed[0] != 'l')
                        return false;
                    std::uint32_t bodyLength, fieldsBytes;
                    std::memcpy (&bodyLength, fixed + 4, 4);
                    std::memcpy (&fieldsBytes, fixed + 12, 4);
                    // Oversized lengths are refused before anything is allocated for them.
                    if (bodyLength > (1u << 20) || fieldsBytes > (1u << 16))
                        return false;
                    // The header is padded to 8 bytes: 61 bytes of fields give (16 + 61 + 7) / 8 *
                    // 8 = 80.
                    const std::size_t headerEnd = (16 + fieldsBytes + 7) / 8 * 8;
                    std::vector<unsigned char> in (headerEnd + bodyLength);
                    std::memcpy (in.data(), fixed, 16);
                    if (! receive (in.data() + 16, in.size() - 16))
                        return false;
                    const int type = fixed[1];
                    // Only a method return (2) or error (3) carrying this call's serial ends the
                    // wait.
                    if ((type != 2 && type != 3) || replySerial (in, 16 + fieldsBytes) != id)
                        continue;   // signals (NameAcquired) and other traffic
                    // An error reply fails the call.
                    if (type == 3)
                        return false;
                    if (reply != nullptr)
                        reply->assign (in.begin() + (long) headerEnd, in.end());
                    return true;
                }
                return false;
            }

        private:
            template <class T>
            static void put (std::vector<unsigned char>& b, T v)
            {
                unsigned char bytes[sizeof (T)];
                // memcpy puts the value in host byte order.
                std::memcpy (bytes, &v, sizeof (T));
                b.insert (b.end(), bytes, bytes + sizeof (T));
            }
            // Pads with zero bytes to the next multiple of n: size 13 with n 8 becomes 16.
            static void align (std::vector<unsigned char>& b, std::size_t n) { b.resize ((b.size() + n - 1) / n * n, 0); }
            // A string is a 4-aligned 32-bit length that excludes the null, then the bytes and the
            // null.
            static void string (std::vector<unsigned char>& b, const char* v)
            {
                align (b, 4);
                put (b, (std::uint32_t) std::strlen (v));
                b.insert (b.end(), v, v + std::strlen (v) + 1);
            }
            // A signature has a one-byte length and needs no alignment.
            static void signature (std::vector<unsigned char>& b, const char* v)
            {
                b.push_back ((unsigned char) std::strlen (v));
                b.insert (b.end(), v, v + std::strlen (v) + 1);
            }

            /** The REPLY_SERIAL header field; 0 when absent. */
            static std::uint32_t replySerial (const std::vector<unsigned char>& in, std::size_t end)
            {
                std::size_t at = 16;
                while (true)
                {
                    // Every header field starts on an 8-byte boundary.
                    at = (at + 7) / 8 * 8;
                    // A field needs at least its code, signature length and type byte.
                    if (at + 3 > end)
                        return 0;
                    const int code = in[at];
                    const std::size_t signatureLength = in[at + 1];
                    const char type = (char) in[at + 2];
                    // Skips the code, the length byte, the signature and its null.
                    at += 2 + signatureLength + 1;
                    std::uint32_t word = 0;
                    if (type == 'g')
                    {
                        if (at >= end)
                            return 0;
                        // A signature value is skipped whole: length byte, characters and null.
                        at += 1 + in[at] + 1;
                        continue;
                    }
                    // The remaining types begin with a 4-aligned 32-bit word.
                    at = (at + 3) / 4 * 4;
                    if (at + 4 > end)
                        return 0;
                    std::memcpy (&word, in.data() + at, 4);
                    at += 4;
                    // Code 5 holds the serial of the call being answered.
                    if (type == 'u' && code == 5)
                        return word;
                    // Strings and object paths are skipped by their length plus the null; any
                    // other type is taken to be just the 4-byte word.
                    if (type == 's' || type == 'o')
                        at += word + 1;
                }
            }

            bool send (const void* data, std::size_t size)
            {
                const auto* p = static_cast<const char*> (data);
                while (size > 0)
                {
                    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE
                    // in the host.
                    const auto n = ::send (fd, p, size, MSG_NOSIGNAL);
                    // EINTR retries; any other failure ends the send.
                    if (n <= 0 && errno != EINTR)
                        return false;
                    if (n > 0)
                    {
                        p += n;
                        size -= (std::size_t) n;
                    }
                }
                return true;
            }

            bool receive (void* data, std::size_t size)
            {
                auto* p = static_cast<char*> (data);
                while (size > 0)
                {
                    const auto n = ::recv (fd, p, size, 0);
                    // 0 means the peer closed; a time-out comes back as an error and fails too.
                    if (n == 0 || (n < 0 && errno != EINTR))
                        return false;
                    if (n > 0)
                    {
                        p += n;
                        size -= (std::size_t) n;
                    }
                }
                return true;
            }

            int fd = -1;
            std::uint32_t serial = 0;
        };

        /** Asks RTKit to make the calling thread SCHED_FIFO at `priority`, or
            below RTKit's ceiling (where hosts' audio threads end up) when that
            is lower. RTKit serves only processes whose real-time CPU time is
            bounded (RLIMIT_RTTIME): a host that gets its own threads from
            RTKit has set that bound; a plug-in does not impose one on its
            host (exceeding it kills the process), so without one it does
            not ask. */
        bool realtimeThroughRtkit (int priority)
        {
            try
            {
                rlimit cpu {};
                // A hard limit of infinity means no bound is set, so RTKit is not asked.
                if (::getrlimit (RLIMIT_RTTIME, &cpu) != 0 || cpu.rlim_max == RLIM_INFINITY)
                    return false;
                SystemBus bus;
                if (! bus.connect())
                    return false;
                constexpr const char* path = "/org/freedesktop/RealtimeKit1";
                constexpr const char* name = "org.freedesktop.RealtimeKit1";

                SystemBus::Message get (path, "org.freedesktop.DBus.Properties", "Get", name, "ss");
                get.str (name);
                get.str ("MaxRealtimePriority");
                std::vector<unsigned char> reply;
                // The Get reply is a variant: signature length 1, 'i', a null, one pad byte, then
                // the int32 at offset 4.
                if (bus.call (get, &reply) && reply.size() >= 8 && reply[0] == 1 && reply[1] == 'i')
                {
                    std::int32_t ceiling = 0;
                    std::memcpy (&ceiling, reply.data() + 4, 4);
                    // The priority stays under RTKit's ceiling and at least 1: priority 10 with
                    // ceiling 20 stays 10, ceiling 5 gives 4, ceiling 1 gives 1.
                    priority = std::max (1, std::min (priority, (int) ceiling - 1));
                }

                SystemBus::Message make (path, name, "MakeThreadRealtime", name, "tu");
                // Signature "tu": the kernel thread id as a 64-bit value, then the priority as a
                // 32-bit one.
                make.u64 ((std::uint64_t) ::syscall (SYS_gettid));
                make.u32 ((std::uint32_t) priority);
                // True only when RTKit answers with a method return.
                return bus.call (make, nullptr);
            }
            catch (...)
            {
                return false;
            }
        }

        ThreadPriority raiseTo (int fifoPriority, int niceValue, bool askRtkit)
        {
            sched_param param {};
            // The priority is clamped to the range the system reports for SCHED_FIFO.
            param.sched_priority = std::clamp (fifoPriority, sched_get_priority_min (SCHED_FIFO), sched_get_priority_max (SCHED_FIFO));
            // Setting SCHED_FIFO directly needs real-time rights; without them the next step is
            // tried.
            if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0)
                return ThreadPriority::realtime;
            if (askRtkit && realtimeThroughRtkit (fifoPriority))
                return ThreadPriority::realtime;
            // Linux keeps a nice value per thread, addressed by its id.
            const auto tid = (id_t) ::syscall (SYS_gettid);
            // Passing the thread id changes only this thread's nice value; a negative value also
            // needs permission, else the thread stays normal.
            if (::setpriority (PRIO_PROCESS, tid, niceValue) == 0)
                return ThreadPriority::raised;
            return ThreadPriority::normal;
        }
    }

    // Hosts run their audio threads around SCHED_FIFO 70-90 (JACK, PipeWire
    // through RTKit); the inference worker stays well below them.
    ThreadPriority raiseToInferencePriority()  { return raiseTo (10, -10, true); }
    // Above the worker's FIFO 10 and nice -10, and never through RTKit.
    ThreadPriority raiseToHostAudioPriority()  { return raiseTo (70, -15, false); }

    // The semaphore lives inside WakeSignal, so its size and alignment must fit the inline
    // storage.
    static_assert (sizeof (sem_t) <= 32 && alignof (sem_t) <= 8, "a sem_t fits WakeSignal's storage");

    WakeSignal::WakeSignal()
    {
        // pshared 0 limits it to this process's threads; the count starts at 0, so the first wait
        // blocks until a signal.
        valid = ::sem_init (reinterpret_cast<sem_t*> (storage), 0, 0) == 0;
    }

    WakeSignal::~WakeSignal()
    {
        // Only a semaphore that sem_init made is destroyed.
        if (valid)
            ::sem_destroy (reinterpret_cast<sem_t*> (storage));
    }

    void WakeSignal::signal() noexcept
    {
        // When creation failed, signalling does nothing.
        if (valid)
            ::sem_post (reinterpret_cast<sem_t*> (storage));
    }

    void WakeSignal::wait() noexcept
    {
        if (! valid)
            return;
        // A wait broken by a signal handler starts again; any other error returns at once.
        while (::sem_wait (reinterpret_cast<sem_t*> (storage)) != 0 && errno == EINTR)
        {
        }
    }
}
