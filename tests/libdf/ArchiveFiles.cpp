/*
 * Reads and writes gzip-compressed tar archives with libarchive as maps from member path to bytes.
 * It also reads and writes whole files and makes a temporary folder for the tests. A map read by
 * readMembers can be edited and passed to writeArchive to build a changed archive. Reading stops
 * at the first bad member and returns what it had already collected; writing reports one success
 * flag for the whole archive.
 */
#include "ArchiveFiles.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace brevonix::dftest
{
    Members readMembers (const std::string& archivePath)
    {
        Members members;
        archive* a = archive_read_new();
        // Only the gzip filter and the tar format are enabled, so any other compression or format
        // fails at open or at the first header, and the map comes back empty.
        archive_read_support_filter_gzip (a);
        archive_read_support_format_tar (a);
        if (archive_read_open_filename (a, archivePath.c_str(), 65536) == ARCHIVE_OK)
        {
            archive_entry* entry = nullptr;
            while (archive_read_next_header (a, &entry) == ARCHIVE_OK)
            {
                // Directories, links and other non-regular entries are skipped, so only file
                // contents reach the map.
                if (archive_entry_filetype (entry) != AE_IFREG)
                    continue;
                std::vector<unsigned char> bytes ((size_t) archive_entry_size (entry));
                // A short or failed read ends the loop, and members stored before it are still
                // returned.
                if (archive_read_data (a, bytes.data(), bytes.size()) != (la_ssize_t) bytes.size())
                    break;
                // A path that appears twice keeps the bytes of its last occurrence.
                members[archive_entry_pathname (entry)] = std::move (bytes);
            }
        }
        archive_read_free (a);
        return members;
    }

    bool writeArchive (const std::string& archivePath, const Members& members)
    {
        archive* a = archive_write_new();
        archive_write_add_filter_gzip (a);
        archive_write_set_format_pax_restricted (a);
        // Once opening or any member fails, ok stays false and the loop writes no further members.
        bool ok = archive_write_open_filename (a, archivePath.c_str()) == ARCHIVE_OK;
        for (const auto& [name, bytes] : members)
        {
            if (! ok)
                break;
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname (entry, name.c_str());
            // The size has to be in the header before the data is written, and it is the exact
            // byte count of the member.
            archive_entry_set_size (entry, (la_int64_t) bytes.size());
            archive_entry_set_filetype (entry, AE_IFREG);
            archive_entry_set_perm (entry, 0644);
            ok = archive_write_header (a, entry) == ARCHIVE_OK
              && archive_write_data (a, bytes.data(), bytes.size()) == (la_ssize_t) bytes.size();
            archive_entry_free (entry);
        }
        // Close runs even after an earlier failure, and its result is combined with ok, so an
        // error while flushing at close also makes the call return false.
        ok = archive_write_close (a) == ARCHIVE_OK && ok;
        archive_write_free (a);
        return ok;
    }

    std::vector<unsigned char> readFile (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        // If the path cannot be opened, the iterators start at end and the result is an empty
        // vector.
        return std::vector<unsigned char> ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    }

    void writeFile (const std::string& path, const std::vector<unsigned char>& bytes)
    {
        std::ofstream file (path, std::ios::binary | std::ios::trunc);
        file.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
    }

    std::string temporaryFolder()
    {
        char pattern[] = "/tmp/brevonix_libdf_XXXXXX";
        // mkdtemp replaces the X's in place with a unique suffix and creates the folder; if it
        // fails, /tmp itself is returned.
        const char* made = mkdtemp (pattern);
        return made != nullptr ? std::string (made) : std::string ("/tmp");
    }
}
