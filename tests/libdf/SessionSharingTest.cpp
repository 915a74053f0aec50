// States made from the same networks run on one set of sessions, opened once
// while any of them lives. Tested on the library's own classes, which count
// the sets they open.
#include "ArchiveFiles.h"
#include "Denoiser.h"
#include "inference/SessionCache.h"
#include "inference/InferenceRuntime.h"
#include "inference/ModelSessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace brevonix::dftest
{
    using df::Denoiser;
    using inference::SessionCache;
    using inference::ModelSessions;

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

        class SessionSharing : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                // The library finds its runtime beside itself; this test
                // binary is not beside it.
                ASSERT_TRUE (inference::loadInferenceRuntimeFrom (DF_TEST_RUNTIME));
                ASSERT_EQ (SessionCache::shared().liveSets(), 0u) << "a state of an earlier test is still alive";
                setsBefore = ModelSessions::setsOpened();
            }

            std::int64_t setsOpenedHere() const { return ModelSessions::setsOpened() - setsBefore; }

            static std::unique_ptr<Denoiser> create() { return Denoiser::create (DF_TEST_ARCHIVE, 100.0f); }

            std::int64_t setsBefore = 0;
        };
    }

    TEST_F (SessionSharing, StatesFromOneArchiveOpenTheNetworksOnce)
    {
        auto first = create();
        auto second = create();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);
        EXPECT_EQ (setsOpenedHere(), 1);
        EXPECT_EQ (SessionCache::shared().liveSets(), 1u);

        // Freeing one keeps the set for the other.
        first.reset();
        auto third = create();
        ASSERT_NE (third, nullptr);
        EXPECT_EQ (setsOpenedHere(), 1);
    }

    TEST_F (SessionSharing, TheLastStateFreedReleasesTheSet)
    {
        auto state = create();
        ASSERT_NE (state, nullptr);
        state.reset();
        EXPECT_EQ (SessionCache::shared().liveSets(), 0u);

        state = create();
        ASSERT_NE (state, nullptr);
        EXPECT_EQ (setsOpenedHere(), 2);
    }

    TEST_F (SessionSharing, StatesCreatedAtOnceShareOneSet)
    {
        std::vector<std::unique_ptr<Denoiser>> states (4);
        std::vector<std::thread> threads;
        for (auto& state : states)
            threads.emplace_back ([&state] { state = create(); });
        for (auto& thread : threads)
            thread.join();

        for (const auto& state : states)
            EXPECT_NE (state, nullptr);
        EXPECT_EQ (setsOpenedHere(), 1);
    }

    // The key is the networks' content: neither the archive's path nor its
    // config separate sets, a change in any network does.
    struct OtherArchive
    {
        const char* name;
        void (*change) (Members&);
        std::int64_t expectedSets;
    };

    class SessionSharingAcrossArchives : public SessionSharing, public ::testing::WithParamInterface<OtherArchive> {};

    TEST_P (SessionSharingAcrossArchives, SetsFollowTheNetworkBytes)
    {
        const auto& p = GetParam();
        auto original = create();
        auto other = createFromChanged (p.change);
        ASSERT_NE (original, nullptr);
        ASSERT_NE (other, nullptr);
        EXPECT_EQ (setsOpenedHere(), p.expectedSets);
        EXPECT_EQ (SessionCache::shared().liveSets(), (std::size_t) p.expectedSets);
    }

    INSTANTIATE_TEST_SUITE_P (Archives, SessionSharingAcrossArchives, ::testing::Values (
        OtherArchive { "IdenticalCopy", [] (Members&) {}, 1 },
        OtherArchive { "ConfigWithAComment", [] (Members& m) {
            const std::string comment = "\n# copied\n";
            m["config.ini"].insert (m["config.ini"].end(), comment.begin(), comment.end());
        }, 1 },
        // A trailing field number the model format does not know: the same
        // network to the runtime, other bytes to the cache.
        OtherArchive { "EncoderWithAnUnknownField", [] (Members& m) {
            m["enc.onnx"].insert (m["enc.onnx"].end(), { 0xc0, 0x3e, 0x01 });
        }, 2 },
        OtherArchive { "DeepFilterDecoderWithAnUnknownField", [] (Members& m) {
            m["df_dec.onnx"].insert (m["df_dec.onnx"].end(), { 0xc0, 0x3e, 0x01 });
        }, 2 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (SessionSharing, ARejectedArchiveLeavesNothingBehind)
    {
        EXPECT_EQ (createFromChanged ([] (Members& m) { std::swap (m["erb_dec.onnx"], m["df_dec.onnx"]); }), nullptr);
        EXPECT_EQ (setsOpenedHere(), 0);
        EXPECT_EQ (SessionCache::shared().liveSets(), 0u);

        // Nor does it spoil the real networks.
        EXPECT_NE (create(), nullptr);
    }
}
