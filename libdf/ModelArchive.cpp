/*
 * Loads chosen files from a gzip-compressed tar model package into memory. read() pulls the whole
 * file in and has zlib verify the gzip stream's CRC and length. It then walks the tar entries with
 * libarchive, keeping each regular root-level entry whose name is wanted and skipping the rest. It
 * fails on a read error, an unclean end, an oversized member or an absent wanted name.
 * readShared() wraps read() in a process-wide map from path to a weak reference, so an archive
 * still alive is handed to later callers while the file's size and settled write time stay
 * unchanged.
 */
#include "ModelArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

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

        // Strips every leading "./", so "././config.ini" and "config.ini" both give "config.ini";
        // a null pathname gives an empty name.
        std::string rootName (const char* pathname)
        {
            std::string name = pathname != nullptr ? pathname : "";
            while (name.rfind ("./", 0) == 0)
                name.erase (0, 2);
            return name;
        }

        // The archive reader does not check the gzip trailer, so damage that
        // still inflates (in a stored block, say) would hand corrupted
        // weights to the networks; the whole stream's CRC and length are
        // checked here first.
        bool gzipIntact (const std::vector<unsigned char>& file)
        {
            z_stream stream {};
            // 16 + MAX_WBITS makes zlib accept only a gzip wrapper and check its CRC-32 and length
            // trailer when the stream ends.
            if (inflateInit2 (&stream, 16 + MAX_WBITS) != Z_OK)
                return false;
            stream.next_in = const_cast<Bytef*> (file.data());
            stream.avail_in = (uInt) file.size();
            unsigned char scratch[64 * 1024];
            int status = Z_OK;
            // Output lands in a 64 KiB scratch buffer and is discarded, since only the status
            // matters; Z_OK keeps going, and Z_STREAM_END or any error stops the loop.
            while (status == Z_OK)
            {
                stream.next_out = scratch;
                stream.avail_out = sizeof (scratch);
                status = inflate (&stream, Z_NO_FLUSH);
            }
            // Bytes left after the first gzip member's trailer, such as a second member or
            // trailing garbage, also make the file count as damaged.
            const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
            inflateEnd (&stream);
            return whole;
        }

        bool readFile (const std::string& path, std::vector<unsigned char>& bytes)
        {
            std::ifstream in (std::filesystem::u8path (path), std::ios::binary);
            if (! in)
                return false;
            in.seekg (0, std::ios::end);
            const auto size = (std::streamoff) in.tellg();
            // An empty file or one over 256 MiB is refused before anything is allocated; the limit
            // also keeps the size within the uInt that gzipIntact hands to zlib.
            if (size <= 0 || size > (std::streamoff) largestMember)
                return false;
            in.seekg (0);
            bytes.resize ((std::size_t) size);
            return (bool) in.read (reinterpret_cast<char*> (bytes.data()), size);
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
                // The limit is checked before appending, so the buffer never grows past 256 MiB
                // even when the header gave no size.
                if ((la_int64_t) (bytes.size() + (size_t) n) > largestMember)
                    return false;
                bytes.insert (bytes.end(), buffer, buffer + n);
            }
        }
    }

    namespace
    {
        struct FileStamp
        {
            std::uintmax_t size = 0;
            std::filesystem::file_time_type written {};
            bool operator== (const FileStamp& o) const noexcept { return size == o.size && written == o.written; }
        };

        // A stamp only for a file last written long enough ago that a write
        // from now on must give it a later time: file times are coarse, and a
        // file rewritten within the same tick would look unchanged.
        bool settledStamp (const std::string& path, FileStamp& stamp) noexcept
        {
            namespace fs = std::filesystem;
            std::error_code sizeError, timeError;
            const auto file = fs::u8path (path);
            stamp.size = fs::file_size (file, sizeError);
            stamp.written = fs::last_write_time (file, timeError);
            // The write time must be more than two seconds before now. A file touched one second
            // ago gets no usable stamp, so readShared neither reuses nor stores an archive for it.
            return ! sizeError && ! timeError && fs::file_time_type::clock::now() - stamp.written > std::chrono::seconds (2);
        }

        struct SharedArchive
        {
            FileStamp stamp;
            std::vector<std::string> members;
            // Weak, so the map never keeps an archive alive; once the last holder drops it, the
            // next readShared reads the file anew.
            std::weak_ptr<const ModelArchive> archive;
        };

        std::mutex sharedArchivesLock;
        // Keyed by the path string as given, so two spellings of one file get separate entries;
        // entries are overwritten but never removed.
        std::map<std::string, SharedArchive> sharedArchives;
    }

    std::shared_ptr<const ModelArchive> ModelArchive::readShared (const std::string& path, const std::vector<std::string>& wantedMembers)
    {
        FileStamp before;
        const bool settled = settledStamp (path, before);
        if (settled)
        {
            const std::lock_guard<std::mutex> lock (sharedArchivesLock);
            const auto found = sharedArchives.find (path);
            // The member list must match in the same order, since vectors compare element by
            // element.
            if (found != sharedArchives.end() && found->second.stamp == before && found->second.members == wantedMembers)
                if (auto archive = found->second.archive.lock())
                    return archive;
        }

        auto archive = std::make_shared<ModelArchive>();
        if (! archive->read (path, wantedMembers))
            return nullptr;
        FileStamp after;
        // The stamp is taken again after reading. The archive is cached only if that stamp is
        // still settled and equal to the earlier one, so a file rewritten during the read is
        // handed out once but not shared.
        if (settled && settledStamp (path, after) && after == before)
        {
            const std::lock_guard<std::mutex> lock (sharedArchivesLock);
            sharedArchives[path] = { before, wantedMembers, archive };
        }
        return archive;
    }

    bool ModelArchive::read (const std::string& path, const std::vector<std::string>& wantedMembers)
    {
        members.clear();

        // Read whole (the path as UTF-8 also on Windows) and checked before
        // anything is unpacked.
        std::vector<unsigned char> file;
        if (! readFile (path, file) || ! gzipIntact (file))
            return false;

        std::unique_ptr<archive, ArchiveCloser> reader (archive_read_new());
        if (reader == nullptr)
            return false;

        archive_read_support_filter_gzip (reader.get());
        archive_read_support_format_tar (reader.get());
        if (archive_read_open_memory (reader.get(), file.data(), file.size()) != ARCHIVE_OK)
            return false;

        archive_entry* entry = nullptr;
        int status = ARCHIVE_OK;
        while ((status = archive_read_next_header (reader.get(), &entry)) == ARCHIVE_OK)
        {
            const std::string name = rootName (archive_entry_pathname (entry));
            // Only regular files whose stripped name is in the wanted list are kept; the data of
            // directories, links and every other entry is skipped.
            const bool wanted = archive_entry_filetype (entry) == AE_IFREG
                             && std::find (wantedMembers.begin(), wantedMembers.end(), name) != wantedMembers.end();

            if (! wanted)
            {
                if (archive_read_data_skip (reader.get()) != ARCHIVE_OK)
                    return false;
                continue;
            }

            // A header size over the limit fails before anything is reserved; without a size,
            // readData enforces the limit while reading.
            if (archive_entry_size_is_set (entry) && archive_entry_size (entry) > largestMember)
                return false;

            std::vector<unsigned char> bytes;
            if (archive_entry_size_is_set (entry))
                bytes.reserve ((size_t) archive_entry_size (entry));
            if (! readData (reader.get(), bytes))
                return false;
            // A name that occurs twice keeps the later entry's bytes.
            members[name] = std::move (bytes);
        }

        // Only a clean end of archive counts: a truncated one ends in an error.
        if (status != ARCHIVE_EOF)
            return false;

        // A wanted name that never appeared as a regular root entry fails the whole read.
        for (const auto& name : wantedMembers)
            if (members.find (name) == members.end())
                return false;
        return true;
    }

    const std::vector<unsigned char>* ModelArchive::member (const std::string& name) const
    {
        const auto found = members.find (name);
        // The pointer stays valid while the archive lives and read() is not called on it again.
        return found != members.end() ? &found->second : nullptr;
    }
}
