#pragma once

#include <memory>
#include <string>

namespace orvik::sinktest {

// A fresh directory under /tmp that is removed with everything in it when the
// object goes.
//
// Thread rules: immutable after creation; callable from any thread.
class TempDirectory {
public:
    // Empty when the directory cannot be made.
    static std::unique_ptr<TempDirectory> create(const std::string& prefix);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    explicit TempDirectory(std::string path) : path_(std::move(path)) {}

    std::string path_;
};

}  // namespace orvik::sinktest
