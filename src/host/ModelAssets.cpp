#include "host/ModelAssets.h"
#include "host/EngineHost.h"
#include "platform/Platform.h"

#include <brevonix_assets/BinaryData.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>


namespace brevonix
{
    namespace fs = std::filesystem;

    namespace
    {
        struct EmbeddedFile
        {
            const char* fileName;
            const char* data;
            int size;
        };

        // Sizes are read at run time: they are the resources of this build.
        EmbeddedFile archiveFile()    { return { "brevonix_dfnet3.tar.gz", BinaryData::DeepFilterNet3_onnx_tar_gz, BinaryData::DeepFilterNet3_onnx_tar_gzSize }; }
        EmbeddedFile encoderFile()    { return { "brevonix_enc_stream.onnx", BinaryData::enc_stream_onnx, BinaryData::enc_stream_onnxSize }; }
        EmbeddedFile erbDecoderFile() { return { "brevonix_erb_dec_stream.onnx", BinaryData::erb_dec_stream_onnx, BinaryData::erb_dec_stream_onnxSize }; }
        EmbeddedFile dfDecoderFile()  { return { "brevonix_df_dec_stream.onnx", BinaryData::df_dec_stream_onnx, BinaryData::df_dec_stream_onnxSize }; }

        bool isCurrent (const fs::path& target, const EmbeddedFile& file)
        {
            std::error_code ec;
            const auto status = fs::symlink_status (target, ec);
            if (ec || ! fs::is_regular_file (status))
                return false;
            const auto size = fs::file_size (target, ec);
            return ! ec && size == (std::uintmax_t) file.size;
        }

        /** The bytes go to a fresh file beside the target, which then replaces it. */
        bool replaceFile (const fs::path& target, const EmbeddedFile& file)
        {
            static std::atomic<unsigned> counter { 0 };
            const unsigned long process = platform::processId();
            const auto temporary = target.parent_path()
                                 / (std::string (".") + file.fileName + "." + std::to_string (process)
                                    + "." + std::to_string (counter.fetch_add (1)) + ".part");
            std::error_code ec;
            {
                std::ofstream out (temporary, std::ios::binary | std::ios::trunc);
                if (! out)
                    return false;
                out.write (file.data, file.size);
                out.close();
                if (! out)
                {
                    fs::remove (temporary, ec);
                    return false;
                }
            }
            fs::rename (temporary, target, ec);
            if (ec)
            {
                fs::remove (target, ec);   // a folder of that name cannot be replaced by a rename
                fs::rename (temporary, target, ec);
            }
            if (ec)
                fs::remove (temporary, ec);
            return ! ec;
        }

        std::string ensureFile (const fs::path& folder, const EmbeddedFile& file, int& written)
        {
            const auto target = folder / file.fileName;
            if (! isCurrent (target, file) && replaceFile (target, file))
                ++written;
            return target.u8string();
        }

       #if ! defined (_WIN32)
        bool usableFolder (const fs::path& folder, bool createParents)
        {
            std::error_code ec;
            if (createParents)
                fs::create_directories (folder.parent_path(), ec);
            platform::createPrivateFolder (folder.string());   // an existing folder is checked below
            return isPrivateFolder (folder.string());
        }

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
        std::error_code ec;
        const auto folder = fs::temp_directory_path (ec);
        return ec ? std::string() : folder.u8string();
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
