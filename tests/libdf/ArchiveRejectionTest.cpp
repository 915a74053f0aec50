#include "ArchiveFiles.h"
#include "LibdfFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace brevonix::dftest
{
    // Every way a model archive can be wrong ends in a null state, never a crash.
    struct BadArchive
    {
        const char* name;
        std::function<void (const std::string& path)> make;
    };

    namespace
    {
        const Members& realMembers()
        {
            static const Members members = readMembers (modelArchive());
            return members;
        }

        BadArchive rewritten (const char* name, std::function<void (Members&)> change)
        {
            return { name, [change] (const std::string& path) {
                Members members = realMembers();
                change (members);
                writeArchive (path, members);
            } };
        }

        BadArchive bytesOfReal (const char* name, std::function<void (std::vector<unsigned char>&)> change)
        {
            return { name, [change] (const std::string& path) {
                auto bytes = readFile (modelArchive());
                change (bytes);
                writeFile (path, bytes);
            } };
        }

        // Puts a good hash at the end of a changed weight file, so that only
        // the change itself is there to be rejected.
        void rehash (std::vector<unsigned char>& bytes)
        {
            std::uint64_t h = 0xcbf29ce484222325ull;
            for (std::size_t i = 0; i + 8 < bytes.size(); ++i)
                h = (h ^ bytes[i]) * 0x100000001b3ull;
            for (int i = 0; i < 8; ++i)
                bytes[bytes.size() - 8 + (std::size_t) i] = (unsigned char) (h >> (8 * i));
        }

        // Offset of the first tensor's dims: magic, version, count, name length, name, rank.
        constexpr std::size_t firstDims = 12 + 4 + 15 + 4;

        void replaceInConfig (Members& m, const std::string& from, const std::string& to)
        {
            std::string text (m["config.ini"].begin(), m["config.ini"].end());
            text.replace (text.find (from), from.size(), to);
            m["config.ini"].assign (text.begin(), text.end());
        }
    }

    class ModelArchiveRejection : public ::testing::TestWithParam<BadArchive>
    {
    protected:
        void TearDown() override { std::filesystem::remove_all (folder); }
        std::string folder = temporaryFolder();
    };

    TEST (ModelArchive, RealArchiveHoldsTheFiveMembersAndRebuildsEquivalently)
    {
        const auto& members = realMembers();
        for (const char* name : { "config.ini", "enc.onnx", "erb_dec.onnx", "df_dec.onnx", "engine_weights.bin" })
            EXPECT_EQ (members.count (name), 1u) << name;

        // The test's own archive writer makes archives the library accepts,
        // so the rejections below are about their one change.
        const auto folder = temporaryFolder();
        ASSERT_TRUE (writeArchive (folder + "/same.tar.gz", members));
        StatePtr state (df_create ((folder + "/same.tar.gz").c_str(), 100.0f, nullptr));
        EXPECT_NE (state, nullptr);
        std::filesystem::remove_all (folder);
    }

    TEST_P (ModelArchiveRejection, CreateReturnsNull)
    {
        const std::string path = folder + "/model.tar.gz";
        GetParam().make (path);
        EXPECT_EQ (df_create (path.c_str(), 100.0f, nullptr), nullptr);
    }

    INSTANTIATE_TEST_SUITE_P (LibDf, ModelArchiveRejection, ::testing::Values (
        BadArchive { "MissingFile", [] (const std::string&) {} },
        bytesOfReal ("Empty", [] (auto& b) { b.clear(); }),
        bytesOfReal ("TruncatedInTheMiddle", [] (auto& b) { b.resize (b.size() / 2); }),
        bytesOfReal ("TruncatedNearTheEnd", [] (auto& b) { b.resize (b.size() - 100); }),
        bytesOfReal ("CorruptDeflateStream", [] (auto& b) { for (size_t i = b.size() / 3; i < b.size() / 3 + 64; ++i) b[i] ^= 0x5a; }),
        bytesOfReal ("NotAnArchive", [] (auto& b) { const std::string text = "config.ini\nenc.onnx\n"; b.assign (text.begin(), text.end()); }),
        rewritten ("ForeignArchive", [] (Members& m) { m = { { "README.md", { 'h', 'i' } } }; }),
        rewritten ("MembersInASubfolder", [] (Members& m) {
            Members nested;
            for (auto& [name, bytes] : m)
                nested["DeepFilterNet3/" + name] = bytes;
            m = nested;
        }),
        rewritten ("MissingConfig", [] (Members& m) { m.erase ("config.ini"); }),
        rewritten ("MissingWeights", [] (Members& m) { m.erase ("engine_weights.bin"); }),
        rewritten ("OtherSampleRate", [] (Members& m) { replaceInConfig (m, "sr = 48000", "sr = 16000"); }),
        rewritten ("OtherDfOrder", [] (Members& m) { replaceInConfig (m, "df_order = 5", "df_order = 3"); }),
        rewritten ("WeightsTruncated", [] (Members& m) { auto& b = m["engine_weights.bin"]; b.resize (b.size() / 2); }),
        rewritten ("WeightsTruncatedAndRehashed", [] (Members& m) { auto& b = m["engine_weights.bin"]; b.resize (b.size() - 1000); rehash (b); }),
        rewritten ("WeightsWithAFlippedBit", [] (Members& m) { m["engine_weights.bin"][100000] ^= 0x10; }),
        rewritten ("WeightsNotAWeightFile", [] (Members& m) { m["engine_weights.bin"].assign (1000, 0x42); }),
        rewritten ("WeightsOfAnotherVersion", [] (Members& m) { auto& b = m["engine_weights.bin"]; b[4] = 2; rehash (b); }),
        rewritten ("WeightOfAnotherShape", [] (Members& m) {
            // [64, 1, 3, 3] read as [64, 3, 1, 3]: as many values, the wrong layout.
            auto& b = m["engine_weights.bin"];
            b[firstDims + 4] = 3;
            b[firstDims + 8] = 1;
            rehash (b);
        }),
        rewritten ("WeightNotFinite", [] (Members& m) {
            auto& b = m["engine_weights.bin"];
            const std::size_t value = firstDims + 16;
            b[value] = 0; b[value + 1] = 0; b[value + 2] = 0xc0; b[value + 3] = 0x7f;   // NaN
            rehash (b);
        })),
        [] (const auto& info) { return std::string (info.param.name); });

    // States made from one file share what was read of it; a state still
    // alive from a good archive at the same path, written long enough ago
    // for any change to show in the file's time, hides no change made since.
    TEST (ModelArchive, AGoodArchiveReadBeforeFromThePathHidesNoChange)
    {
        namespace fs = std::filesystem;
        const auto folder = temporaryFolder();
        const std::string path = folder + "/model.tar.gz";
        const auto good = readFile (modelArchive());
        writeFile (path, good);
        fs::last_write_time (path, fs::file_time_type::clock::now() - std::chrono::minutes (1));
        StatePtr first (df_create (path.c_str(), 100.0f, nullptr));
        ASSERT_NE (first, nullptr);
        StatePtr second (df_create (path.c_str(), 100.0f, nullptr));
        EXPECT_NE (second, nullptr);

        auto corrupt = good;   // the same size
        for (std::size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 64; ++i)
            corrupt[i] ^= 0x5a;
        writeFile (path, corrupt);
        EXPECT_EQ (df_create (path.c_str(), 100.0f, nullptr), nullptr) << "changed in place";
        // Put back with an old time of its own, as a copy that keeps times does.
        fs::last_write_time (path, fs::file_time_type::clock::now() - std::chrono::seconds (30));
        EXPECT_EQ (df_create (path.c_str(), 100.0f, nullptr), nullptr) << "changed, with an old time";

        fs::remove (path);
        EXPECT_EQ (df_create (path.c_str(), 100.0f, nullptr), nullptr) << "removed";

        writeFile (path, good);
        StatePtr third (df_create (path.c_str(), 100.0f, nullptr));
        EXPECT_NE (third, nullptr) << "written again";
        fs::remove_all (folder);
    }

    TEST (ModelArchive, NullPathIsRejected)
    {
        EXPECT_EQ (df_create (nullptr, 100.0f, nullptr), nullptr);
    }
}
