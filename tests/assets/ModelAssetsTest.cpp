/*
 * Tests the code that places the four embedded model files on disk: choosing a private folder,
 * writing each file under a name that carries its digest, rewriting damaged copies and handing
 * paths to an EngineHost. Each test gets a fresh temporary root, with HOME and XDG_RUNTIME_DIR
 * pointed inside it by ScopedEnvironment for the test's lifetime. The fsync wrapper records the
 * path behind every flushed descriptor, so one test can check what was flushed and under which
 * name. EmbeddedCase pairs each embedded blob with the file name expected for it, and FileIdentity
 * compares inode and modification time to prove that a second run left a file untouched.
 */
#include "host/EngineHost.h"
#include "host/ModelAssets.h"

#include <brevonix_assets/BinaryData.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Every fsync of the code under test is recorded by the path of its file
// (the test links with --wrap=fsync).
static std::vector<std::string>& flushedPaths()
{
    // A function-local static is built on its first call, so the list exists whenever the wrapper
    // first runs, even during static initialisation.
    static std::vector<std::string> paths;
    return paths;
}

extern "C" int __real_fsync (int fd);
extern "C" int __wrap_fsync (int fd)
{
    char target[4096] = {};
    // The /proc/self/fd link names whatever the descriptor was opened on, a directory included,
    // which lets the folder flush be matched later; readlink adds no terminator, so the string is
    // built from its returned length.
    const auto n = ::readlink (("/proc/self/fd/" + std::to_string (fd)).c_str(), target, sizeof (target) - 1);
    // On a failed readlink (n is -1) an empty path is still pushed, so every fsync call leaves
    // exactly one entry.
    flushedPaths().push_back (n > 0 ? std::string (target, (size_t) n) : std::string());
    // The real call still runs, so the code under test sees the same result it would without the
    // wrapper.
    return __real_fsync (fd);
}

namespace brevonix::testing
{
    namespace fs = std::filesystem;

    // Sets one environment variable for its own lifetime, then restores the earlier value or
    // removes the variable if it had none.
    class ScopedEnvironment
    {
    public:
        ScopedEnvironment (const char* name, const std::string& value) : name (name)
        {
            // The old value is copied before setenv, because the pointer getenv returned may not
            // stay valid once the environment changes.
            if (const char* old = std::getenv (name))
                previous = old;
            ::setenv (name, value.c_str(), 1);
        }
        ~ScopedEnvironment()
        {
            if (previous)
                ::setenv (name, previous->c_str(), 1);
            else
                ::unsetenv (name);
        }

    private:
        // Only the pointer is kept, so the caller's string must outlive the object; every use here
        // passes a literal.
        const char* name;
        std::optional<std::string> previous;
    };

    /** A private HOME and XDG_RUNTIME_DIR for each test. */
    class ModelAssetsTest : public ::testing::Test
    {
    protected:
        ModelAssetsTest()
            : root (makeRoot()),
              home (root / "home"), runtime (root / "run"),
              homeEnv ("HOME", home.string()), runtimeEnv ("XDG_RUNTIME_DIR", runtime.string())
        {
            // Both folders are made before any test runs; the runtime folder is limited to the
            // owner, as an XDG runtime directory normally is.
            fs::create_directories (home);
            fs::create_directories (runtime);
            fs::permissions (runtime, fs::perms::owner_all);
        }

        ~ModelAssetsTest() override
        {
            std::error_code ec;
            // Owner rights on the root are restored first so remove_all can enter it; the
            // error_code overloads keep the destructor from throwing.
            fs::permissions (root, fs::perms::owner_all, ec);
            fs::remove_all (root, ec);
        }

        static fs::path makeRoot()
        {
            std::string pattern = (fs::temp_directory_path() / "brevonix-assets-XXXXXX").string();
            // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
            // string passed by data().
            return fs::path (::mkdtemp (pattern.data()));
        }

        static unsigned modeOf (const fs::path& p)
        {
            struct stat info {};
            ::lstat (p.c_str(), &info);
            return info.st_mode & 07777;
        }

        static std::string contentOf (const fs::path& p)
        {
            std::ifstream in (p, std::ios::binary);
            // Reads the whole file as bytes; a missing file yields an empty string.
            return { std::istreambuf_iterator<char> (in), {} };
        }

        static void writeFile (const fs::path& p, const std::string& bytes)
        {
            // The temporary stream is closed at the end of this statement, so the bytes are on
            // disk before the next line runs.
            std::ofstream (p, std::ios::binary | std::ios::trunc) << bytes;
        }

        // Expected first choice for the model folder, with the cache folder below as the fallback
        // used by RefusesFoldersOthersCanReach.
        fs::path runtimeFolder() const { return runtime / "brevonix"; }
        fs::path cacheFolder() const { return home / ".cache" / "brevonix"; }

        // Members are built in declaration order, so root, home and runtime already hold their
        // paths when the two ScopedEnvironment members read them.
        fs::path root, home, runtime;
        ScopedEnvironment homeEnv, runtimeEnv;
    };

    struct EmbeddedCase
    {
        const char* stem;
        const char* extension;
        const char* data;
        int size;
        const char* sha256;

        // size is an int from the generated data and is cast for the string length.
        std::string bytes() const { return { data, (size_t) size }; }
        // The first 16 hex digits of the content's digest name the file.
        std::string fileName() const { return std::string (stem) + "-" + std::string (sha256, 16) + extension; }
    };

    static std::vector<EmbeddedCase> embeddedFiles()
    {
        // The order here (archive, encoder, ERB decoder, DF decoder) is relied on by the tests,
        // which index e[0] to e[3] against the matching result fields and host slots.
        return {
            { "brevonix_dfnet3", ".tar.gz", BinaryData::DeepFilterNet3_onnx_tar_gz, BinaryData::DeepFilterNet3_onnx_tar_gzSize, BinaryData::DeepFilterNet3_onnx_tar_gzSha256 },
            { "brevonix_enc_stream", ".onnx", BinaryData::enc_stream_onnx, BinaryData::enc_stream_onnxSize, BinaryData::enc_stream_onnxSha256 },
            { "brevonix_erb_dec_stream", ".onnx", BinaryData::erb_dec_stream_onnx, BinaryData::erb_dec_stream_onnxSize, BinaryData::erb_dec_stream_onnxSha256 },
            { "brevonix_df_dec_stream", ".onnx", BinaryData::df_dec_stream_onnx, BinaryData::df_dec_stream_onnxSize, BinaryData::df_dec_stream_onnxSha256 },
        };
    }

    // Computes the digest with the external sha256sum tool, so the build's digest is checked
    // independently of the code under test; the first 64 characters of its output line are the hex
    // digest, and an empty string means the tool could not run.
    static std::string sha256sum (const fs::path& p)
    {
        std::string digest;
        if (FILE* pipe = ::popen (("sha256sum '" + p.string() + "'").c_str(), "r"))
        {
            char line[256] = {};
            if (std::fgets (line, sizeof (line), pipe) != nullptr)
                digest = std::string (line).substr (0, 64);
            ::pclose (pipe);
        }
        return digest;
    }

    // Same inode and same modification time to the nanosecond mean the file was neither replaced
    // by a rename nor written again.
    struct FileIdentity
    {
        ino_t inode;
        struct timespec modified;
        bool operator== (const FileIdentity& o) const
        {
            return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };

    static FileIdentity identityOf (const fs::path& p)
    {
        struct stat info {};
        ::stat (p.c_str(), &info);
        return { info.st_ino, info.st_mtim };
    }

    TEST_F (ModelAssetsTest, FirstRunWritesAllFourFilesIntoAPrivateFolder)
    {
        // The first call must choose the runtime folder and create it with mode 0700.
        const auto folder = modelFolder();
        ASSERT_EQ (fs::path (folder), runtimeFolder());
        EXPECT_EQ (modeOf (folder), 0700u);

        const auto files = writeModelFiles (folder);
        EXPECT_EQ (files.filesWritten, 4);
        const auto e = embeddedFiles();
        EXPECT_EQ (fs::path (files.archive), runtimeFolder() / e[0].fileName());
        EXPECT_EQ (fs::path (files.encoder), runtimeFolder() / e[1].fileName());
        EXPECT_EQ (fs::path (files.erbDecoder), runtimeFolder() / e[2].fileName());
        EXPECT_EQ (fs::path (files.dfDecoder), runtimeFolder() / e[3].fileName());
        for (const auto& f : e)
        {
            SCOPED_TRACE (f.stem);
            const auto path = runtimeFolder() / f.fileName();
            EXPECT_TRUE (contentOf (path) == f.bytes());
            EXPECT_EQ (sha256sum (path), f.sha256) << "the digest made by the build is the SHA-256 of the bytes";
        }

        // Nothing but the four files: no temporary file is left behind.
        EXPECT_EQ (std::distance (fs::directory_iterator (folder), fs::directory_iterator()), 4);

        // Identities are taken before the second run so that any replacement or rewrite shows as a
        // changed inode or time.
        std::vector<FileIdentity> before;
        for (const auto& f : e)
            before.push_back (identityOf (runtimeFolder() / f.fileName()));
        EXPECT_EQ (writeModelFiles (folder).filesWritten, 0) << "a second run writes nothing";
        for (size_t i = 0; i < e.size(); ++i)
            EXPECT_TRUE (identityOf (runtimeFolder() / e[i].fileName()) == before[i]) << e[i].stem << " was replaced";
    }

    TEST_F (ModelAssetsTest, RewritesEveryFileThatIsNotExactlyTheEmbeddedBytes)
    {
        struct Damage { const char* name; std::string (*content) (const EmbeddedCase&); };
        // Each of these five damages is applied to each of the four files, once with a fresh time
        // and once with an old one, giving 40 cases that must each cause exactly one rewrite.
        const Damage damages[] = {
            { "truncated", [] (const EmbeddedCase& e) { return std::string ((size_t) e.size / 2, 'x'); } },
            { "zero-filled, as a crash can leave it", [] (const EmbeddedCase& e) { return std::string ((size_t) e.size, '\0'); } },
            { "other content of the same size", [] (const EmbeddedCase& e) { return std::string ((size_t) e.size, 'y'); } },
            { "one byte changed", [] (const EmbeddedCase& e) { auto b = e.bytes(); b[b.size() / 2] ^= 1; return b; } },
            { "empty", [] (const EmbeddedCase&) { return std::string(); } },
        };

        const auto folder = modelFolder();
        writeModelFiles (folder);
        // Taken once, so both backdated times below are fixed offsets from the same instant.
        const auto now = fs::file_time_type::clock::now();
        // A file found current once, long after it was written, is not read
        // again while its time is unchanged: a damaged one must show, with a
        // time of now or an old one of its own (a copy that keeps times).
        for (const bool oldTime : { false, true })
            for (const auto& e : embeddedFiles())
                for (const auto& damage : damages)
                {
                    SCOPED_TRACE (std::string (e.stem) + ": " + damage.name + (oldTime ? ", with an old time" : ""));
                    const auto path = fs::path (folder) / e.fileName();
                    // Backdating to two minutes ago before each case makes the file old, and the
                    // call on the next line must find it current in that state, the situation the
                    // comment above describes.
                    fs::last_write_time (path, now - std::chrono::minutes (2));
                    EXPECT_EQ (writeModelFiles (folder).filesWritten, 0);
                    writeFile (path, damage.content (e));
                    if (oldTime)
                        fs::last_write_time (path, now - std::chrono::minutes (1));
                    EXPECT_EQ (writeModelFiles (folder).filesWritten, 1);
                    // The rewrite must restore the exact embedded bytes, not merely a file of the
                    // right size.
                    EXPECT_TRUE (contentOf (path) == e.bytes());
                }
    }

    TEST_F (ModelAssetsTest, FilesOfAnotherBuildAreNeitherUsedNorTouched)
    {
        // Another installed version's encoder: same size, other weights, under
        // the plain name older builds used and under a name with its digest.
        const auto folder = fs::path (modelFolder());
        // Same length as the real encoder but different bytes, so only a content or digest
        // comparison can tell them apart.
        const std::string theirBytes ((size_t) BinaryData::enc_stream_onnxSize, 'o');
        // The second name has the digest-name form but a digest that is not this build's.
        const fs::path theirs[] = { folder / "brevonix_enc_stream.onnx", folder / "brevonix_enc_stream-0123456789abcdef.onnx" };
        for (const auto& p : theirs)
            writeFile (p, theirBytes);

        const auto files = writeModelFiles (folder.string());
        EXPECT_TRUE (contentOf (files.encoder) == std::string (BinaryData::enc_stream_onnx, (size_t) BinaryData::enc_stream_onnxSize));
        for (const auto& p : theirs)
            EXPECT_TRUE (contentOf (p) == theirBytes) << p;
    }

    TEST_F (ModelAssetsTest, EveryFileReachesTheDiskBeforeItIsRenamed)
    {
        const auto folder = modelFolder();
        // Cleared here so that only the fsyncs made by the call below are counted.
        flushedPaths().clear();
        writeModelFiles (folder);

        // A file flushed under its temporary name was flushed before the rename.
        for (const auto& e : embeddedFiles())
        {
            // The temporary name is a dot plus the final name; the check below also requires a
            // .part ending, and rfind with position 0 tests for the prefix.
            const auto prefix = (fs::path (folder) / ("." + e.fileName())).string();
            const auto flushed = std::count_if (flushedPaths().begin(), flushedPaths().end(), [&] (const std::string& p) {
                return p.rfind (prefix, 0) == 0 && p.size() > 5 && p.compare (p.size() - 5, 5, ".part") == 0;
            });
            EXPECT_EQ (flushed, 1) << e.fileName();
        }
        // The folder's descriptor must be flushed too, since that is what records the renames
        // inside it.
        EXPECT_NE (std::find (flushedPaths().begin(), flushedPaths().end(), folder), flushedPaths().end())
            << "the folder holding the renames is flushed too";
    }

    TEST_F (ModelAssetsTest, ReplacesAFolderOrLinkStandingWhereAFileBelongs)
    {
        const auto folder = fs::path (modelFolder());
        const auto e = embeddedFiles();
        // A directory and a link to /dev/null occupy the names of the first two files.
        fs::create_directory (folder / e[0].fileName());
        fs::create_symlink ("/dev/null", folder / e[1].fileName());
        EXPECT_EQ (writeModelFiles (folder.string()).filesWritten, 4);
        // symlink_status looks at the entry itself, so a regular file here shows the link was
        // replaced rather than written through.
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (folder / e[0].fileName())));
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (folder / e[1].fileName())));
    }

    TEST_F (ModelAssetsTest, RefusesFoldersOthersCanReach)
    {
        struct Case { const char* name; void (*spoil) (const fs::path&); bool needsRoot; };
        // The link case creates its target with create_directory's second argument, which copies
        // the attributes of the parent folder onto it.
        const Case cases[] = {
            { "writable by others", [] (const fs::path& p) { fs::create_directory (p); ::chmod (p.c_str(), 0777); }, false },
            { "writable by the group", [] (const fs::path& p) { fs::create_directory (p); ::chmod (p.c_str(), 0770); }, false },
            { "owned by another user", [] (const fs::path& p) { fs::create_directory (p); ASSERT_EQ (::chown (p.c_str(), 65534, 65534), 0); }, true },
            { "a link to another folder", [] (const fs::path& p) { fs::create_directory (p.string() + "-real", p.parent_path()); fs::create_directory_symlink (p.string() + "-real", p); }, false },
            { "a file", [] (const fs::path& p) { std::ofstream (p) << "planted"; }, false },
        };
        for (const auto& c : cases)
        {
            // chown to another user needs root, so that case is skipped for other users.
            if (c.needsRoot && ::geteuid() != 0)
                continue;
            SCOPED_TRACE (c.name);
            std::error_code ec;
            // Both folders and their "-real" link targets are removed, since the previous case may
            // have left any of them behind.
            for (const auto& p : { runtimeFolder(), cacheFolder() })
            {
                fs::remove_all (p, ec);
                fs::remove_all (p.string() + "-real", ec);
            }

            c.spoil (runtimeFolder());
            EXPECT_FALSE (isPrivateFolder (runtimeFolder().string()));
            EXPECT_EQ (fs::path (modelFolder()), cacheFolder()) << "falls back to the private cache folder";
            EXPECT_EQ (modeOf (cacheFolder()), 0700u);

            // With the cache folder spoiled too, no folder qualifies and modelFolder must return
            // an empty string.
            fs::remove_all (cacheFolder());
            c.spoil (cacheFolder());
            EXPECT_EQ (modelFolder(), "") << "no safe folder at all";
        }
    }

    TEST_F (ModelAssetsTest, WithoutASafeFolderNothingIsWrittenAndVocalIsNotBuilt)
    {
        // Both candidate folders are writable by everyone, so neither may be chosen.
        fs::create_directory (runtimeFolder());
        ::chmod (runtimeFolder().c_str(), 0777);
        fs::create_directories (cacheFolder());
        ::chmod (cacheFolder().c_str(), 0777);

        EngineHost host;
        writeModelAssets (host);
        EXPECT_FALSE (host.streamingReady);
        EXPECT_EQ (host.getModelPath (0), "");
        // Nothing may be written into either rejected folder.
        EXPECT_TRUE (fs::is_empty (runtimeFolder()));
        EXPECT_TRUE (fs::is_empty (cacheFolder()));
    }

    TEST_F (ModelAssetsTest, HandsTheArchiveToSlotsZeroAndOne)
    {
        EngineHost host;
        writeModelAssets (host);
        const auto e = embeddedFiles();
        const auto archive = (runtimeFolder() / e[0].fileName()).string();
        // The archive path goes to both slot 0 and slot 1, while slot 2 stays empty.
        EXPECT_EQ (host.getModelPath (0), archive);
        EXPECT_EQ (host.getModelPath (1), archive);
        EXPECT_EQ (host.getModelPath (2), "");
        EXPECT_TRUE (fs::exists (runtimeFolder() / e[3].fileName()));
    }
}
