/*
 * Loads the noise-reduction library at run time and binds its C entry points to function pointers.
 * The required entry points are bound all or nothing; the optional ones are bound when present.
 * The module handle is stored last, with release ordering, so a thread whose isBound() sees it set
 * also sees every pointer. prepareAhead splits the library's optional preparation steps over the
 * blocks left before a frame completes.
 */
#include "host/DfLibrary.h"
#include "platform/Platform.h"

#include <algorithm>

namespace brevonix
{
    namespace
    {
        template <typename Function>
        bool resolve (void* module, const char* name, Function& target)
        {
            // The symbol address is cast to the exact function-pointer type; a symbol that is not
            // found leaves the target null.
            target = reinterpret_cast<Function> (platform::findSymbol (module, name));
            return target != nullptr;
        }
    }

    bool DfLibrary::bind (const std::string& path)
    {
        // A second call does not load the module again and leaves the bound pointers as they are.
        if (isBound())
            return true;

        void* candidate = platform::loadLibrary (path);
        if (candidate == nullptr)
            return false;

        // The && chain stops at the first missing entry point, so the required pointers after it
        // are never resolved on failure.
        const bool complete = resolve (candidate, "df_create", create)
                           && resolve (candidate, "df_get_frame_length", getFrameLength)
                           && resolve (candidate, "df_process_frame", processFrame)
                           && resolve (candidate, "df_set_atten_lim", setAttenLim)
                           && resolve (candidate, "df_set_post_filter_beta", setPostFilterBeta)
                           && resolve (candidate, "df_next_log_msg", nextLogMsg)
                           && resolve (candidate, "df_free_log_msg", freeLogMsg)
                           && resolve (candidate, "df_free", freeState);

        // Optional entry points are looked up whatever their result; a missing one stays null and
        // only turns off its feature.
        resolve (candidate, "df_process_frames", processFrames);
        resolve (candidate, "df_reset", reset);
        resolve (candidate, "df_prepare_frames", prepareFrames);

        if (! complete)
        {
            // Optional pointers are cleared too, because the module they point into is unloaded
            // just below.
            create = nullptr;
            getFrameLength = nullptr;
            processFrame = nullptr;
            setAttenLim = nullptr;
            setPostFilterBeta = nullptr;
            nextLogMsg = nullptr;
            freeLogMsg = nullptr;
            freeState = nullptr;
            processFrames = nullptr;
            reset = nullptr;
            prepareFrames = nullptr;
            platform::unloadLibrary (candidate);
            return false;
        }

        module.store (candidate, std::memory_order_release);
        return true;
    }

    void DfLibrary::prepareAhead (DFState* const* states, int count, int blocksBeforeFrame) const noexcept
    {
        if (prepareFrames == nullptr || count <= 0)
            return;
        // The first step tells how many there were; this block takes its
        // even share of them.
        int left = prepareFrames (states, count);
        const int blocks = std::max (1, blocksBeforeFrame);
        // This is the ceiling of (left + 1) / blocks, counting the step already taken. With 5
        // steps left and 3 blocks, share = (5 + 1 + 2) / 3 = 2, so one more step runs now. With
        // blocks = 1, the loop keeps going until nothing is left.
        const int share = (left + 1 + blocks - 1) / blocks;
        for (int done = 1; left > 0 && done < share; ++done)
            left = prepareFrames (states, count);
    }
}
