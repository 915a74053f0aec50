#pragma once

#include "host/DfLibraryApi.h"

#include <atomic>
#include <string>

namespace brevonix
{
    /** The DeepFilterNet library loaded at run time: its module handle and
        its eight entry points (and the optional ones it has), all null until bind() succeeds. Once bound, the
        module stays loaded for the life of the process. */
    class DfLibrary
    {
    public:
        /** Loads the library at path and resolves the eight entry points.
            True when bound (also when it already was). On a missing entry
            point the module is released again and everything stays null. */
        bool bind (const std::string& path);

        /** Bound is published last, so a thread that sees it bound (a mode
            update on the message thread while the host prepares on another)
            also sees every entry point. */
        bool isBound() const noexcept { return module.load (std::memory_order_acquire) != nullptr; }

        DfCreateFunction create = nullptr;
        DfGetFrameLengthFunction getFrameLength = nullptr;
        DfProcessFrameFunction processFrame = nullptr;
        DfSetAttenLimFunction setAttenLim = nullptr;
        DfSetPostFilterBetaFunction setPostFilterBeta = nullptr;
        DfNextLogMsgFunction nextLogMsg = nullptr;
        DfFreeLogMsgFunction freeLogMsg = nullptr;
        DfFreeFunction freeState = nullptr;
        /** Optional; null when the library does not offer them. */
        DfProcessFramesFunction processFrames = nullptr;
        DfResetFunction reset = nullptr;
        DfPrepareFramesFunction prepareFrames = nullptr;

        /** Has the states' next frame prepared ahead (when the library can)
            in a share of steps that spreads the work evenly over this block
            and the ones left before the block that completes the frame
            (blocksBeforeFrame counts that one; at most 1: do it all now). */
        void prepareAhead (DFState* const* states, int count, int blocksBeforeFrame) const noexcept;

    private:
        std::atomic<void*> module { nullptr };
    };
}
