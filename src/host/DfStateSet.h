#pragma once

#include "host/DfLibraryApi.h"

#include <cstdint>
#include <vector>

namespace brevonix
{
    /** One library state per channel, built and freed off the audio thread and
        handed between threads by atomic pointer exchange; one owner at a time. */
    struct DfStateSet
    {
        std::vector<DFState*> states;
        int frameLength = 480;
        int modelSlot = 0;
        /** The model request this set answers; lets the audio thread tell
            whether a newer request is still on its way. */
        std::uint64_t requestTicket = 0;
        DfStateSet* next = nullptr;   // link in the retired stack
    };
}
