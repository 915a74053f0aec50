#include "ModelArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <filesystem>

#include <algorithm>
#include <memory>

namespace brevonix::df
{
    namespace
    {
        struct ArchiveCloser
        {
            void operator() (archive* a) const { archive_read_free (a); }
        };

        // Sizes far beyond any model are treated as damage, not allocated.
        constexpr la_int64_t largestMember = 256 * 1024 * 1024;

        std::string rootName (const char* pathname)
        {
            std::string name = pathname != nullptr ? pathname : "";
            while (name.rfind ("./", 0) == 0)
                name.erase (0, 2);
            return name;
        }

        bool readData (archive* a, std::vector<unsigned char>& bytes)
        {
            unsigned char buffer[64 * 1024];
            for (;;)
            {
                const la_ssize_t n = archive_read_data (a, buffer, sizeof (buffer));
                if (n < 0)
                    return false;
                if (n == 0)
                    return true;
                if ((la_int64_t) (bytes.size() + (size_t) n) > largestMember)
                    return false;
                bytes.insert (bytes.end(), buffer, buffer + n);
            }
        }
    }

    bool ModelArchive::read (const std::string& path, const std::vector<std::string>& wantedMembers)
    {
        members.clear();

        std::unique_ptr<archive, ArchiveCloser> reader (archive_read_new());
        if (reader == nullptr)
            return false;

        archive_read_support_filter_gzip (reader.get());
        archive_read_support_format_tar (reader.get());
       #if defined (_WIN32)
        // The narrow call would read the path in the ANSI code page.
        const auto widePath = std::filesystem::u8path (path).wstring();
        if (archive_read_open_filename_w (reader.get(), widePath.c_str(), 64 * 1024) != ARCHIVE_OK)
       #else
        if (archive_read_open_filename (reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
       #endif
            return false;

        archive_entry* entry = nullptr;
        int status = ARCHIVE_OK;
        while ((status = archive_read_next_header (reader.get(), &entry)) == ARCHIVE_OK)
        {
            const std::string name = rootName (archive_entry_pathname (entry));
            const bool wanted = archive_entry_filetype (entry) == AE_IFREG
                             && std::find (wantedMembers.begin(), wantedMembers.end(), name) != wantedMembers.end();

            if (! wanted)
            {
                if (archive_read_data_skip (reader.get()) != ARCHIVE_OK)
                    return false;
                continue;
            }

            if (archive_entry_size_is_set (entry) && archive_entry_size (entry) > largestMember)
                return false;

            std::vector<unsigned char> bytes;
            if (archive_entry_size_is_set (entry))
                bytes.reserve ((size_t) archive_entry_size (entry));
            if (! readData (reader.get(), bytes))
                return false;
            members[name] = std::move (bytes);
        }

        // Only a clean end of archive counts: a truncated one ends in an error.
        if (status != ARCHIVE_EOF)
            return false;

        for (const auto& name : wantedMembers)
            if (members.find (name) == members.end())
                return false;
        return true;
    }

    const std::vector<unsigned char>* ModelArchive::member (const std::string& name) const
    {
        const auto found = members.find (name);
        return found != members.end() ? &found->second : nullptr;
    }
}
