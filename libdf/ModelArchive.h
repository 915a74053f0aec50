#pragma once

#include <map>
#include <memory>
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

        /** read(), shared across the process: an archive still held from an
            earlier read of the same members from a file unchanged since (the
            same size and modification time, which was at least two seconds
            old then, so no later write can have kept it) is handed out again
            rather than read and unpacked anew. Null when read() fails. */
        static std::shared_ptr<const ModelArchive> readShared (const std::string& path, const std::vector<std::string>& wantedMembers);

    private:
        std::map<std::string, std::vector<unsigned char>> members;
    };
}
