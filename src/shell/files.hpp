// Writing a new file under a name that nobody else can take meanwhile, so that the name only ever holds the whole file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>

#include "shell/error.hpp"

namespace shell {

// The name is held by an empty file created exclusively; the content goes to a hidden temporary file in the same
// folder and replaces the placeholder in one step on commit. Dropped without commit, both files are removed.
// Use from one thread at a time.
class ReservedFile {
  public:
    // Gives the name to try after `taken` was found to exist.
    using NextName = std::function<std::filesystem::path(const std::filesystem::path& taken)>;

    // Reserves `wanted`, or when something exists there, the first name along `next` that is free. Nothing that
    // exists is ever replaced. Fails with the system's description when the folder cannot take the file.
    static Result<ReservedFile> reserve(std::filesystem::path wanted, const NextName& next);

    ReservedFile(ReservedFile&& other) noexcept;
    ReservedFile& operator=(ReservedFile&& other) noexcept;
    ~ReservedFile();

    // The reserved name: where the file will be.
    const std::filesystem::path& path() const { return path_; }

    Result<> write(std::span<const char> bytes);
    // Flushes the content to disk and moves it to the reserved name.
    Result<> commit();
    // Removes the temporary file and the placeholder.
    void abandon();

  private:
    ReservedFile() = default;
    void close_temporary();

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool pending_ = false;
};

}  // namespace shell
