#pragma once

#include <map>
#include <string>
#include <vector>

// Builds model archives for the tests: the real one taken apart and put back
// together with changes.
namespace brevonix::dftest
{
    using Members = std::map<std::string, std::vector<unsigned char>>;

    /** Every regular member of a gzip tar (empty map on failure). */
    Members readMembers (const std::string& archivePath);

    /** Writes the members as a gzip tar; false on failure. */
    bool writeArchive (const std::string& archivePath, const Members& members);

    std::vector<unsigned char> readFile (const std::string& path);
    void writeFile (const std::string& path, const std::vector<unsigned char>& bytes);

    /** A fresh folder for a test's files. */
    std::string temporaryFolder();
}
