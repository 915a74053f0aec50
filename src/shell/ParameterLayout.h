/*
 * Declares the parameter identifiers, the saved state's root tag and the layout builder.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace brevonix
{
    namespace paramIds
    {
        inline constexpr const char* strength = "strength";
        inline constexpr const char* voiceProtect = "voice_protect";
        inline constexpr const char* bypass = "bypass";
        /* Saved states store this identifier string, not the "Mode" display name. */
        inline constexpr const char* mode = "nc_model";
    }

    /* Root tag a saved state must carry to be restored. */
    inline constexpr const char* stateType = "Parameters";

    /** The four parameters, in the order the host sees them. */
    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
}
