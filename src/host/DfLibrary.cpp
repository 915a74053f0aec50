#include "host/DfLibrary.h"
#include "platform/Platform.h"

namespace brevonix
{
    namespace
    {
        template <typename Function>
        bool resolve (void* module, const char* name, Function& target)
        {
            target = reinterpret_cast<Function> (platform::findSymbol (module, name));
            return target != nullptr;
        }
    }

    bool DfLibrary::bind (const std::string& path)
    {
        if (isBound())
            return true;

        void* candidate = platform::loadLibrary (path);
        if (candidate == nullptr)
            return false;

        DfLibrary resolved;
        const bool complete = resolve (candidate, "df_create", resolved.create)
                           && resolve (candidate, "df_get_frame_length", resolved.getFrameLength)
                           && resolve (candidate, "df_process_frame", resolved.processFrame)
                           && resolve (candidate, "df_set_atten_lim", resolved.setAttenLim)
                           && resolve (candidate, "df_set_post_filter_beta", resolved.setPostFilterBeta)
                           && resolve (candidate, "df_next_log_msg", resolved.nextLogMsg)
                           && resolve (candidate, "df_free_log_msg", resolved.freeLogMsg)
                           && resolve (candidate, "df_free", resolved.freeState);

        if (! complete)
        {
            platform::unloadLibrary (candidate);
            return false;
        }

        resolve (candidate, "df_process_frames", resolved.processFrames);
        *this = resolved;
        module = candidate;
        return true;
    }
}
