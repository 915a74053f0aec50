#pragma once

#include <map>
#include <string>

namespace brevonix::df
{
    /** The model package's config.ini: sections of key = value lines. */
    class ModelConfig
    {
    public:
        /** Parses the text; lines that are not sections or assignments are ignored. */
        explicit ModelConfig (const std::string& text);

        /** The value of key in section, or null. */
        const std::string* value (const std::string& section, const std::string& key) const;

        /** Whether every value this library's processing is built around is
            present with exactly that number: 48 kHz, 960-point transform,
            480 hop, 32 ERB bands, 96 deep-filter bins, order 5, lookaheads 2,
            norm_tau 1, at least 2 bins per ERB band. */
        bool matchesFrameContract() const;

    private:
        std::map<std::string, std::map<std::string, std::string>> sections;
    };
}
