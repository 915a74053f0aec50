#pragma once

// Shared between the stand-in DeepFilterNet library and the module tests
// (reached through the library's exported fake_df_control()). Every state
// delays its input by the real library's 1440 samples, so what the module
// adds around it can be measured exactly.
namespace fakedf
{
    struct Control
    {
        bool failCreate = false;
        int frameLength = 480;

        int creates = 0;
        int frees = 0;
        int resets = 0;
        long framesProcessed = 0;
        float lastAttenLim = -1.0f;
        float lastPostFilterBeta = -1.0f;
        char lastArchivePath[4096] {};

        int liveStates() const { return creates - frees; }
    };
}
