/*
 * Makes a uniquely named directory under /tmp with mkdtemp and deletes it with everything in it
 * when the object is destroyed.
 */
#include "tests/sink_process/temp_directory.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orvik::sinktest {

std::unique_ptr<TempDirectory> TempDirectory::create(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable NUL-terminated copy rather than
    // the string's own buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<TempDirectory>(new TempDirectory(buffer.data()));
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvik::sinktest
