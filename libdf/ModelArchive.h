#pragma once

#include <map>
#include <string>
#include <vector>

namespace brevonix::df
{
    /** The members of a gzip-compressed tar archive that sit at its root
        (a leading "./" is ignored). */
    class ModelArchive
    {
    public:
        /** Reads every wanted member into memory. False when the file cannot
            be read, is not a gzip tar, is damaged or truncated, or lacks a
            wanted member. */
        bool read (const std::string& path, const std::vector<std::string>& wantedMembers);

        const std::vector<unsigned char>* member (const std::string& name) const;

    private:
        std::map<std::string, std::vector<unsigned char>> members;
    };
}
