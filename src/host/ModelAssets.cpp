#include "host/ModelAssets.h"
#include "host/EngineHost.h"
#include "platform/Platform.h"

#include <brevonix_assets/BinaryData.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>


namespace brevonix
{
    namespace fs = std::filesystem;

    namespace
    {
        /** SHA-256, to compare a file on disk with the digest made at build time. */
        class Sha256
        {
        public:
            void update (const unsigned char* data, std::size_t size)
            {
                length += size;
                if (buffered > 0)
                {
                    const auto n = std::min (size, sizeof (buffer) - buffered);
                    std::memcpy (buffer + buffered, data, n);
                    buffered += n;
                    data += n;
                    size -= n;
                    if (buffered < sizeof (buffer))
                        return;
                    compress (buffer);
                    buffered = 0;
                }
                for (; size >= 64; data += 64, size -= 64)
                    compress (data);
                std::memcpy (buffer, data, size);
                buffered = size;
            }

            std::string hexDigest()
            {
                const std::uint64_t bits = length * 8;
                const unsigned char one = 0x80, zero = 0;
                update (&one, 1);
                while (buffered != 56)
                    update (&zero, 1);
                unsigned char tail[8];
                for (int i = 0; i < 8; ++i)
                    tail[i] = (unsigned char) (bits >> (56 - 8 * i));
                update (tail, 8);

                static const char hex[] = "0123456789abcdef";
                std::string text;
                for (auto word : state)
                    for (int shift = 28; shift >= 0; shift -= 4)
                        text += hex[(word >> shift) & 0xf];
                return text;
            }

        private:
            static std::uint32_t rotate (std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

            void compress (const unsigned char* block)
            {
                static const std::uint32_t k[64] = {
                    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
                    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
                    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
                    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
                    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
                    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
                    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
                    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2 };

                std::uint32_t w[64];
                for (int i = 0; i < 16; ++i)
                    w[i] = (std::uint32_t) block[4 * i] << 24 | (std::uint32_t) block[4 * i + 1] << 16
                         | (std::uint32_t) block[4 * i + 2] << 8 | (std::uint32_t) block[4 * i + 3];
                for (int i = 16; i < 64; ++i)
                    w[i] = w[i - 16] + (rotate (w[i - 15], 7) ^ rotate (w[i - 15], 18) ^ (w[i - 15] >> 3))
                         + w[i - 7] + (rotate (w[i - 2], 17) ^ rotate (w[i - 2], 19) ^ (w[i - 2] >> 10));

                auto [a, b, c, d, e, f, g, h] = state;
                for (int i = 0; i < 64; ++i)
                {
                    const auto t1 = h + (rotate (e, 6) ^ rotate (e, 11) ^ rotate (e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
                    const auto t2 = (rotate (a, 2) ^ rotate (a, 13) ^ rotate (a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
                    h = g; g = f; f = e; e = d + t1;
                    d = c; c = b; b = a; a = t1 + t2;
                }
                const std::uint32_t next[8] = { a, b, c, d, e, f, g, h };
                for (int i = 0; i < 8; ++i)
                    state[i] += next[i];
            }

            std::array<std::uint32_t, 8> state { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
            unsigned char buffer[64] {};
            std::size_t buffered = 0;
            std::uint64_t length = 0;
        };

        struct EmbeddedFile
        {
            const char* stem;
            const char* extension;
            const char* data;
            int size;
            const char* sha256;   // of data, computed when the build embedded it

            /** The name carries the content's identity, so builds with other
                models never read, or fight over, each other's files. */
            std::string fileName() const { return std::string (stem) + "-" + std::string (sha256, 16) + extension; }
        };

        // Sizes and digests are read at run time: they are the resources of this build.
        EmbeddedFile archiveFile()    { return { "brevonix_dfnet3", ".tar.gz", BinaryData::DeepFilterNet3_onnx_tar_gz, BinaryData::DeepFilterNet3_onnx_tar_gzSize, BinaryData::DeepFilterNet3_onnx_tar_gzSha256 }; }
        EmbeddedFile encoderFile()    { return { "brevonix_enc_stream", ".onnx", BinaryData::enc_stream_onnx, BinaryData::enc_stream_onnxSize, BinaryData::enc_stream_onnxSha256 }; }
        EmbeddedFile erbDecoderFile() { return { "brevonix_erb_dec_stream", ".onnx", BinaryData::erb_dec_stream_onnx, BinaryData::erb_dec_stream_onnxSize, BinaryData::erb_dec_stream_onnxSha256 }; }
        EmbeddedFile dfDecoderFile()  { return { "brevonix_df_dec_stream", ".onnx", BinaryData::df_dec_stream_onnx, BinaryData::df_dec_stream_onnxSize, BinaryData::df_dec_stream_onnxSha256 }; }

        std::string digestOfFile (const fs::path& path)
        {
            std::ifstream in (path, std::ios::binary);
            if (! in)
                return {};
            Sha256 hash;
            std::vector<unsigned char> chunk (1 << 20);
            while (in)
            {
                in.read (reinterpret_cast<char*> (chunk.data()), (std::streamsize) chunk.size());
                hash.update (chunk.data(), (std::size_t) in.gcount());
            }
            return in.bad() ? std::string() : hash.hexDigest();
        }

        /** Files this process found current, with their modification times:
            every instance checks the same files, and reading them all again
            for each made a session of many instances slow to open. A file is
            remembered only when it was last written at least two seconds
            before its check (file times are coarse: a file rewritten within
            the same tick would look unchanged), so any change after the check
            shows as a later time, and the file is read again. */
        struct CheckedFiles
        {
            std::mutex lock;
            std::map<std::string, std::pair<fs::file_time_type, const char*>> files;   // time, the digest it had
        };

        CheckedFiles& checkedFiles()
        {
            static CheckedFiles checked;
            return checked;
        }

        /** A regular file with exactly the embedded bytes. A crash can leave a
            file of the right size full of zeros, and anything else may have
            changed it since, so the content is checked, not only the size. */
        bool isCurrent (const fs::path& target, const EmbeddedFile& file)
        {
            std::error_code ec;
            const auto status = fs::symlink_status (target, ec);
            if (ec || ! fs::is_regular_file (status))
                return false;
            const auto size = fs::file_size (target, ec);
            if (ec || size != (std::uintmax_t) file.size)
                return false;
            const auto written = fs::last_write_time (target, ec);
            if (ec)
                return false;
            auto& checked = checkedFiles();
            const auto key = target.u8string();
            {
                const std::lock_guard<std::mutex> guard (checked.lock);
                const auto found = checked.files.find (key);
                if (found != checked.files.end() && found->second == std::make_pair (written, file.sha256))
                    return true;
            }
            if (digestOfFile (target) != file.sha256)
                return false;
            if (fs::file_time_type::clock::now() - written > std::chrono::seconds (2)
                && fs::last_write_time (target, ec) == written && ! ec)
            {
                const std::lock_guard<std::mutex> guard (checked.lock);
                checked.files[key] = { written, file.sha256 };
            }
            return true;
        }

        /** The bytes go to a fresh file beside the target, reach the disk, and
            only then replace the target: after a crash either file is whole. */
        bool replaceFile (const fs::path& target, const EmbeddedFile& file)
        {
            static std::atomic<unsigned> counter { 0 };
            const unsigned long process = platform::processId();
            const auto temporary = target.parent_path()
                                 / ("." + target.filename().string() + "." + std::to_string (process)
                                    + "." + std::to_string (counter.fetch_add (1)) + ".part");
            if (! platform::writeNewFileToDisk (temporary.u8string(), file.data, (std::size_t) file.size))
                return false;

            std::error_code ec;
            fs::rename (temporary, target, ec);
            if (ec)
            {
                fs::remove (target, ec);   // a folder of that name cannot be replaced by a rename
                fs::rename (temporary, target, ec);
            }
            if (ec)
            {
                fs::remove (temporary, ec);
                return false;
            }
            platform::flushFolderToDisk (target.parent_path().u8string());
            return true;
        }

        std::string ensureFile (const fs::path& folder, const EmbeddedFile& file, int& written)
        {
            const auto target = folder / file.fileName();
            if (! isCurrent (target, file) && replaceFile (target, file))
                ++written;
            return target.u8string();
        }

        bool usableFolder (const fs::path& folder, bool createParents)
        {
            std::error_code ec;
            if (createParents)
                fs::create_directories (folder.parent_path(), ec);
            platform::createPrivateFolder (folder.u8string());   // an existing folder is checked below
            return isPrivateFolder (folder.u8string());
        }

       #if ! defined (_WIN32)

        const char* environment (const char* name)
        {
            const char* value = std::getenv (name);
            return value != nullptr && value[0] == '/' ? value : nullptr;
        }
       #endif
    }

    bool isPrivateFolder (const std::string& path)
    {
        return platform::isPrivateFolder (path);
    }

    std::string modelFolder()
    {
       #if defined (_WIN32)
        // The user's temporary folder; our own folder in it is checked like
        // any other, since TEMP may point anywhere.
        std::error_code ec;
        const auto temporary = fs::temp_directory_path (ec);
        if (ec || temporary.empty())
            return {};
        const auto folder = temporary / "brevonix";
        return usableFolder (folder, false) ? folder.u8string() : std::string();
       #else
        // The shared /tmp would let another user plant a model file for us to load.
        if (const char* runtime = environment ("XDG_RUNTIME_DIR"))
        {
            const auto folder = fs::path (runtime) / "brevonix";
            if (usableFolder (folder, false))
                return folder.string();
        }
        if (const char* home = environment ("HOME"))
        {
            const auto folder = fs::path (home) / ".cache" / "brevonix";
            if (usableFolder (folder, true))
                return folder.string();
        }
        return {};
       #endif
    }

    ModelFiles writeModelFiles (const std::string& folderPath)
    {
        ModelFiles files;
        const auto folder = fs::u8path (folderPath);
        files.archive = ensureFile (folder, archiveFile(), files.filesWritten);
        files.encoder = ensureFile (folder, encoderFile(), files.filesWritten);
        files.erbDecoder = ensureFile (folder, erbDecoderFile(), files.filesWritten);
        files.dfDecoder = ensureFile (folder, dfDecoderFile(), files.filesWritten);
        return files;
    }

    void writeModelAssets (EngineHost& engineHost)
    {
        try
        {
            const auto folder = modelFolder();
            if (folder.empty())
                return;   // no safe place: both paths stay unavailable

            const auto files = writeModelFiles (folder);
            engineHost.setModelPath (0, files.archive);
            engineHost.setModelPath (1, files.archive);
            engineHost.createEngines (files.encoder, files.erbDecoder, files.dfDecoder);
        }
        catch (...)
        {
            // Out of memory or a failing file system: the paths stay unavailable.
        }
    }
}
