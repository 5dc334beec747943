// New files that appear under their name only when whole, and never in place of anything that exists.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "shell/error.hpp"

namespace shell {

// Gives the name to try after `taken` was found to exist.
using NextName = std::function<std::filesystem::path(const std::filesystem::path& taken)>;

// A file being written under a hidden temporary name in its folder, then published under its final name with a hard
// link, which fails instead of replacing: a name taken by then, even a moment ago by another program's save, moves the
// file on to the next free name. Nothing ever shows under the final name before the whole file does.
//
// While it lives, the temporary file is locked (flock) by this process and listed for `discard_partial_files`; a
// temporary file that nobody holds locked any more was left by a process that died and may be removed
// (`remove_stale_partial_files`). Use one object from one thread at a time.
class PartialFile {
  public:
    // Creates the temporary file in `folder`, which must exist (it is never created). `hint` (a wanted name) only
    // makes the hidden name recognisable to a person looking at the folder.
    static Result<PartialFile> create(const std::filesystem::path& folder, std::string_view hint);
    // Picks a temporary name in `folder` for another writer (the web engine) to create, without creating it; `adopt`
    // takes the file once it exists. The name is listed for removal at once.
    static Result<PartialFile> expect(const std::filesystem::path& folder, std::string_view hint);

    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;
    ~PartialFile();  // discards what was not published

    // The temporary file's path.
    const std::filesystem::path& path() const { return path_; }

    // Locks the file another writer created at `path()`.
    Result<> adopt();
    Result<> write(std::span<const char> bytes);
    // Gives the file its final name: `wanted` when free, else the first free name along `next`, and removes the
    // temporary name. Returns where the file now is.
    Result<std::filesystem::path> publish(const std::filesystem::path& wanted, const NextName& next);
    // Removes the temporary file (and what the engine wrote beside it).
    void discard();

  private:
    PartialFile() = default;

    std::filesystem::path path_;
    int fd_ = -1;
    unsigned long id_ = 0;  // in the list of files to discard; 0 when not listed
};

// Whether `name` is one of the hidden temporary names PartialFile makes, or the name under which the web engine writes
// beside one it was given (the same name and ".wkdownload").
bool is_partial_name(std::string_view name);

// Removes the temporary files of every PartialFile of this process and refuses new ones: the application is ending.
// Any thread.
void discard_partial_files();

// Removes the temporary files in `folder` that no living process holds any more, left by one that ended without
// cleaning up (a crash, a kill). Only names of our own pattern are looked at. Returns how many were removed.
std::size_t remove_stale_partial_files(const std::filesystem::path& folder);

// Replaces the contents of `path` as one step: the bytes go to a hidden temporary file beside it, which is renamed over
// it once whole, so a write that fails or a crash leaves the old contents or the new ones, never a part. The file
// keeps the permissions it had (`mode` for a new one); a link in the name is replaced, not followed. `durable` forces
// the data to disk before the rename. Fails with errno set.
bool replace_file_contents(const std::filesystem::path& path, std::span<const char> bytes, bool durable = false,
                           mode_t mode = 0644);

}  // namespace shell
