#include "host/EngineHost.h"
#include "host/ModelAssets.h"

#include <brevonix_assets/BinaryData.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace brevonix::testing
{
    namespace fs = std::filesystem;

    class ScopedEnvironment
    {
    public:
        ScopedEnvironment (const char* name, const std::string& value) : name (name)
        {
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
            fs::create_directories (home);
            fs::create_directories (runtime);
            fs::permissions (runtime, fs::perms::owner_all);
        }

        ~ModelAssetsTest() override
        {
            std::error_code ec;
            fs::permissions (root, fs::perms::owner_all, ec);
            fs::remove_all (root, ec);
        }

        static fs::path makeRoot()
        {
            std::string pattern = (fs::temp_directory_path() / "brevonix-assets-XXXXXX").string();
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
            return { std::istreambuf_iterator<char> (in), {} };
        }

        static void writeFile (const fs::path& p, const std::string& bytes)
        {
            std::ofstream (p, std::ios::binary | std::ios::trunc) << bytes;
        }

        fs::path runtimeFolder() const { return runtime / "brevonix"; }
        fs::path cacheFolder() const { return home / ".cache" / "brevonix"; }

        fs::path root, home, runtime;
        ScopedEnvironment homeEnv, runtimeEnv;
    };

    struct EmbeddedCase
    {
        const char* fileName;
        const char* data;
        int size;
    };

    static std::vector<EmbeddedCase> embeddedFiles()
    {
        return {
            { "brevonix_dfnet3.tar.gz", BinaryData::DeepFilterNet3_onnx_tar_gz, BinaryData::DeepFilterNet3_onnx_tar_gzSize },
            { "brevonix_enc_stream.onnx", BinaryData::enc_stream_onnx, BinaryData::enc_stream_onnxSize },
            { "brevonix_erb_dec_stream.onnx", BinaryData::erb_dec_stream_onnx, BinaryData::erb_dec_stream_onnxSize },
            { "brevonix_df_dec_stream.onnx", BinaryData::df_dec_stream_onnx, BinaryData::df_dec_stream_onnxSize },
        };
    }

    TEST_F (ModelAssetsTest, FirstRunWritesAllFourFilesIntoAPrivateFolder)
    {
        const auto folder = modelFolder();
        ASSERT_EQ (fs::path (folder), runtimeFolder());
        EXPECT_EQ (modeOf (folder), 0700u);

        const auto files = writeModelFiles (folder);
        EXPECT_EQ (files.filesWritten, 4);
        EXPECT_EQ (fs::path (files.archive), runtimeFolder() / "brevonix_dfnet3.tar.gz");
        EXPECT_EQ (fs::path (files.encoder), runtimeFolder() / "brevonix_enc_stream.onnx");
        EXPECT_EQ (fs::path (files.erbDecoder), runtimeFolder() / "brevonix_erb_dec_stream.onnx");
        EXPECT_EQ (fs::path (files.dfDecoder), runtimeFolder() / "brevonix_df_dec_stream.onnx");
        for (const auto& e : embeddedFiles())
            EXPECT_EQ (contentOf (runtimeFolder() / e.fileName), std::string (e.data, (size_t) e.size)) << e.fileName;

        // Nothing but the four files: no temporary file is left behind.
        EXPECT_EQ (std::distance (fs::directory_iterator (folder), fs::directory_iterator()), 4);
        EXPECT_EQ (writeModelFiles (folder).filesWritten, 0) << "a second run writes nothing";
    }

    TEST_F (ModelAssetsTest, RewritesFilesOfTheWrongSizeAndKeepsTheOthers)
    {
        const auto folder = modelFolder();
        for (const auto& e : embeddedFiles())
        {
            writeModelFiles (folder);
            const auto path = fs::path (folder) / e.fileName;

            writeFile (path, std::string ((size_t) e.size / 2, 'x'));   // truncated or stale
            EXPECT_EQ (writeModelFiles (folder).filesWritten, 1) << e.fileName;
            EXPECT_EQ (contentOf (path), std::string (e.data, (size_t) e.size)) << e.fileName;

            const std::string sameSize ((size_t) e.size, 'y');          // other content, right size
            writeFile (path, sameSize);
            EXPECT_EQ (writeModelFiles (folder).filesWritten, 0) << e.fileName;
            EXPECT_EQ (contentOf (path), sameSize) << e.fileName;
            fs::remove (path);
        }
    }

    TEST_F (ModelAssetsTest, ReplacesAFolderOrLinkStandingWhereAFileBelongs)
    {
        const auto folder = fs::path (modelFolder());
        fs::create_directory (folder / "brevonix_dfnet3.tar.gz");
        fs::create_symlink ("/dev/null", folder / "brevonix_enc_stream.onnx");
        EXPECT_EQ (writeModelFiles (folder.string()).filesWritten, 4);
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (folder / "brevonix_dfnet3.tar.gz")));
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (folder / "brevonix_enc_stream.onnx")));
    }

    TEST_F (ModelAssetsTest, RefusesFoldersOthersCanReach)
    {
        struct Case { const char* name; void (*spoil) (const fs::path&); bool needsRoot; };
        const Case cases[] = {
            { "writable by others", [] (const fs::path& p) { fs::create_directory (p); ::chmod (p.c_str(), 0777); }, false },
            { "writable by the group", [] (const fs::path& p) { fs::create_directory (p); ::chmod (p.c_str(), 0770); }, false },
            { "owned by another user", [] (const fs::path& p) { fs::create_directory (p); ASSERT_EQ (::chown (p.c_str(), 65534, 65534), 0); }, true },
            { "a link to another folder", [] (const fs::path& p) { fs::create_directory (p.string() + "-real", p.parent_path()); fs::create_directory_symlink (p.string() + "-real", p); }, false },
            { "a file", [] (const fs::path& p) { std::ofstream (p) << "planted"; }, false },
        };
        for (const auto& c : cases)
        {
            if (c.needsRoot && ::geteuid() != 0)
                continue;
            SCOPED_TRACE (c.name);
            std::error_code ec;
            for (const auto& p : { runtimeFolder(), cacheFolder() })
            {
                fs::remove_all (p, ec);
                fs::remove_all (p.string() + "-real", ec);
            }

            c.spoil (runtimeFolder());
            EXPECT_FALSE (isPrivateFolder (runtimeFolder().string()));
            EXPECT_EQ (fs::path (modelFolder()), cacheFolder()) << "falls back to the private cache folder";
            EXPECT_EQ (modeOf (cacheFolder()), 0700u);

            fs::remove_all (cacheFolder());
            c.spoil (cacheFolder());
            EXPECT_EQ (modelFolder(), "") << "no safe folder at all";
        }
    }

    TEST_F (ModelAssetsTest, WithoutASafeFolderNothingIsWrittenAndVocalIsNotBuilt)
    {
        fs::create_directory (runtimeFolder());
        ::chmod (runtimeFolder().c_str(), 0777);
        fs::create_directories (cacheFolder());
        ::chmod (cacheFolder().c_str(), 0777);

        EngineHost host;
        writeModelAssets (host);
        EXPECT_FALSE (host.streamingReady);
        EXPECT_EQ (host.getModelPath (0), "");
        EXPECT_TRUE (fs::is_empty (runtimeFolder()));
        EXPECT_TRUE (fs::is_empty (cacheFolder()));
    }

    TEST_F (ModelAssetsTest, HandsTheArchiveToSlotsZeroAndOne)
    {
        EngineHost host;
        writeModelAssets (host);
        const auto archive = (runtimeFolder() / "brevonix_dfnet3.tar.gz").string();
        EXPECT_EQ (host.getModelPath (0), archive);
        EXPECT_EQ (host.getModelPath (1), archive);
        EXPECT_EQ (host.getModelPath (2), "");
        EXPECT_TRUE (fs::exists (runtimeFolder() / "brevonix_df_dec_stream.onnx"));
    }
}
