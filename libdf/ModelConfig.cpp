/*
 * Parses INI-style text into a map of sections to key-value strings and checks that the processing
 * constants the library is built around appear with exactly those numbers. The constructor fills
 * the map once; value() looks a key up, and matchesFrameContract() compares a fixed table against
 * it.
 */
#include "ModelConfig.h"

#include <cstdlib>
#include <sstream>

namespace brevonix::df
{
    namespace
    {
        std::string trimmed (const std::string& s)
        {
            const auto first = s.find_first_not_of (" \t\r\n");
            if (first == std::string::npos)
                return {};
            const auto last = s.find_last_not_of (" \t\r\n");
            return s.substr (first, last - first + 1);
        }

        bool isNumber (const std::string& text, double expected)
        {
            if (text.empty())
                return false;
            char* end = nullptr;
            const double v = std::strtod (text.c_str(), &end);
            // strtod must consume the whole trimmed text and give exactly the expected double:
            // "480", "480.0" and "4.8e2" match 480, while "480 ; hop" and "481" do not.
            return end != nullptr && *end == '\0' && v == expected;
        }
    }

    ModelConfig::ModelConfig (const std::string& text)
    {
        std::istringstream lines (text);
        std::string line, section;
        while (std::getline (lines, line))
        {
            line = trimmed (line);
            // Only whole-line comments are recognised; a trailing "; note" stays part of the
            // value.
            if (line.empty() || line[0] == '#' || line[0] == ';')
                continue;

            if (line.front() == '[' && line.back() == ']')
            {
                // Keys before the first header go under the empty section name.
                section = trimmed (line.substr (1, line.size() - 2));
                continue;
            }

            const auto equals = line.find ('=');
            if (equals == std::string::npos)
                continue;
            // The split is at the first '=', so values may contain '='; a repeated key keeps its
            // last value.
            sections[section][trimmed (line.substr (0, equals))] = trimmed (line.substr (equals + 1));
        }
    }

    const std::string* ModelConfig::value (const std::string& section, const std::string& key) const
    {
        const auto s = sections.find (section);
        if (s == sections.end())
            return nullptr;
        const auto k = s->second.find (key);
        return k != s->second.end() ? &k->second : nullptr;
    }

    bool ModelConfig::matchesFrameContract() const
    {
        struct Expected { const char* section; const char* key; double value; };
        static const Expected expected[] = {
            { "df", "sr", 48000 },
            { "df", "fft_size", 960 },
            { "df", "hop_size", 480 },
            { "df", "nb_erb", 32 },
            { "df", "nb_df", 96 },
            { "df", "df_order", 5 },
            { "df", "df_lookahead", 2 },
            { "df", "norm_tau", 1 },
            { "df", "min_nb_erb_freqs", 2 },
            { "deepfilternet", "conv_lookahead", 2 },
        };

        for (const auto& e : expected)
        {
            const auto* v = value (e.section, e.key);
            // A missing key fails just as a wrong value does.
            if (v == nullptr || ! isNumber (*v, e.value))
                return false;
        }
        return true;
    }
}
