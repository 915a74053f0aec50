// Built twice: once where the first load in the process succeeds and once
// where it fails, since the first outcome stands for the whole process.
#include "TestSetup.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brevonix::test
{
    namespace
    {
        std::vector<bool> loadConcurrently (bool (*load)(), int threads)
        {
            std::vector<char> results (std::size_t (threads), 0);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i)
                workers.emplace_back ([&results, load, i] { results[std::size_t (i)] = load() ? 1 : 0; });
            for (auto& worker : workers)
                worker.join();
            return { results.begin(), results.end() };
        }

        bool loadFromTestRuntime()  { return inference::loadInferenceRuntimeFrom (BREVONIX_TEST_ORT_RUNTIME); }
       #if ! BREVONIX_FIRST_LOAD_SUCCEEDS
        bool loadBesideThisModule() { return inference::loadInferenceRuntime(); }
       #endif
    }

    TEST (RuntimeLoader, LooksBesideTheModuleContainingIt)
    {
        const auto path = inference::runtimePathBesideThisModule();
        const std::string fileName = "/libonnxruntime_bvx.so";
        ASSERT_GT (path.size(), fileName.size());
        EXPECT_EQ (path.substr (path.size() - fileName.size()), fileName);
        EXPECT_NE (path.find ("tests/inference"), std::string::npos) << path;
    }

   #if BREVONIX_FIRST_LOAD_SUCCEEDS
    TEST (RuntimeLoader, ConcurrentFirstCallersShareOneSuccessfulLoad)
    {
        EXPECT_FALSE (inference::inferenceRuntimeLoaded());
        for (bool ok : loadConcurrently (&loadFromTestRuntime, 8))
            EXPECT_TRUE (ok);
        EXPECT_TRUE (inference::inferenceRuntimeLoaded());
        // The outcome stands: no library beside the test binary is tried now.
        EXPECT_TRUE (inference::loadInferenceRuntime());
        EXPECT_NO_THROW ({ auto env = inference::createInferenceEnvironment(); });
    }
   #else
    TEST (RuntimeLoader, MissingLibraryFailsForTheRestOfTheProcess)
    {
        for (bool ok : loadConcurrently (&loadBesideThisModule, 8))
            EXPECT_FALSE (ok);
        EXPECT_FALSE (inference::inferenceRuntimeLoaded());
        // A later call with a valid path does not try again.
        EXPECT_FALSE (loadFromTestRuntime());
        EXPECT_FALSE (inference::inferenceRuntimeLoaded());
    }
   #endif
}
