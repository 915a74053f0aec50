// States made from the same weights run on one packed copy of them, made once
// while any of them lives. Tested on the library's own classes, which count
// the copies alive.
#include "ArchiveFiles.h"
#include "Denoiser.h"
#include "engine/WeightCache.h"
#include "engine/WeightFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace brevonix::dftest
{
    using df::Denoiser;
    using df::engine::WeightCache;
    using df::engine::WeightFile;

    namespace
    {
        const Members& realMembers()
        {
            static const Members members = readMembers (DF_TEST_ARCHIVE);
            return members;
        }

        // A state made from the real archive changed, the archive removed again.
        std::unique_ptr<Denoiser> createFromChanged (void (*change) (Members&))
        {
            Members members = realMembers();
            change (members);
            const auto folder = temporaryFolder();
            const auto path = folder + "/model.tar.gz";
            auto state = writeArchive (path, members) ? Denoiser::create (path, 100.0f) : nullptr;
            std::filesystem::remove_all (folder);
            return state;
        }

        // The weight file with one weight's lowest bit flipped and its hash made good again.
        void nudgeOneWeight (Members& m)
        {
            auto& bytes = m["engine_weights.bin"];
            const std::size_t firstValue = 12 + 4 + std::string ("enc.erb_conv0.w").size() + 4 + 16;
            bytes[firstValue] ^= 1;
            const auto hash = WeightFile::fnv1a (bytes.data(), bytes.size() - 8);
            for (int i = 0; i < 8; ++i)
                bytes[bytes.size() - 8 + (std::size_t) i] = (unsigned char) (hash >> (8 * i));
        }

        class WeightSharing : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                ASSERT_EQ (WeightCache::shared().liveSets(), 0) << "a state of an earlier test is still alive";
            }

            static std::unique_ptr<Denoiser> create() { return Denoiser::create (DF_TEST_ARCHIVE, 100.0f); }
        };
    }

    TEST_F (WeightSharing, StatesFromOneArchiveShareOneCopy)
    {
        auto first = create();
        auto second = create();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
        EXPECT_EQ (WeightCache::shared().liveSets(), 1);

        // Freeing one keeps the copy for the other; the last one frees it.
        first.reset();
        EXPECT_EQ (WeightCache::shared().liveSets(), 1);
        second.reset();
        EXPECT_EQ (WeightCache::shared().liveSets(), 0);
    }

    TEST_F (WeightSharing, StatesCreatedAtOnceShareOneCopy)
    {
        std::vector<std::unique_ptr<Denoiser>> states (4);
        std::vector<std::thread> threads;
        for (auto& state : states)
            threads.emplace_back ([&state] { state = create(); });
        for (auto& thread : threads)
            thread.join();

        for (const auto& state : states)
            EXPECT_NE (state, nullptr);
        EXPECT_EQ (WeightCache::shared().liveSets(), 1);
    }

    // The key is the weights' content: neither the archive's path, its config
    // nor the networks kept for other paths separate copies; a changed weight does.
    struct OtherArchive
    {
        const char* name;
        void (*change) (Members&);
        int expectedSets;
    };

    class WeightSharingAcrossArchives : public WeightSharing, public ::testing::WithParamInterface<OtherArchive> {};

    TEST_P (WeightSharingAcrossArchives, CopiesFollowTheWeights)
    {
        const auto& p = GetParam();
        auto original = create();
        auto other = createFromChanged (p.change);
        ASSERT_NE (original, nullptr);
        ASSERT_NE (other, nullptr);
        EXPECT_EQ (WeightCache::shared().liveSets(), p.expectedSets);
    }

    INSTANTIATE_TEST_SUITE_P (Archives, WeightSharingAcrossArchives, ::testing::Values (
        OtherArchive { "IdenticalCopy", [] (Members&) {}, 1 },
        OtherArchive { "ConfigWithAComment", [] (Members& m) {
            const std::string comment = "\n# copied\n";
            m["config.ini"].insert (m["config.ini"].end(), comment.begin(), comment.end());
        }, 1 },
        OtherArchive { "WithoutTheRuntimeNetworks", [] (Members& m) {
            m.erase ("enc.onnx");
            m.erase ("erb_dec.onnx");
            m.erase ("df_dec.onnx");
        }, 1 },
        OtherArchive { "OneWeightChanged", nudgeOneWeight, 2 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (WeightSharing, ARejectedArchiveLeavesNothingBehind)
    {
        EXPECT_EQ (createFromChanged ([] (Members& m) { m["engine_weights.bin"].resize (1000); }), nullptr);
        EXPECT_EQ (WeightCache::shared().liveSets(), 0);

        // Nor does it spoil the real weights.
        EXPECT_NE (create(), nullptr);
    }
}
