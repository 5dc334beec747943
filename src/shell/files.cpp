#include "shell/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace shell {

namespace {

// Placeholders that vanish or appear under us are retried; a chain that keeps colliding is a fault of `next`.
constexpr int max_attempts = 1000;
// Leaves room for the dot, the random part and the suffix within the 255 bytes a name may have.
constexpr std::size_t max_stem_bytes = 200;

std::unexpected<Error> system_error(const char* action, const std::filesystem::path& path, int code) {
    return fail(std::string("cannot ") + action + " " + path.string() + ": " + std::strerror(code));
}

// The temporary's name: hidden, near the final one, cut on a UTF-8 character boundary when long.
std::filesystem::path temporary_name(const std::filesystem::path& final_path, std::mt19937_64& random) {
    std::string name = final_path.filename().string();
    if (name.size() > max_stem_bytes) {
        std::size_t cut = max_stem_bytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    for (int i = 0; i < 8; ++i) tag += digits[random() % (sizeof digits - 1)];
    return final_path.parent_path() / ("." + name + "." + tag + ".part");
}

}  // namespace

Result<ReservedFile> ReservedFile::reserve(std::filesystem::path wanted, const NextName& next) {
    ReservedFile file;
    std::filesystem::path candidate = std::move(wanted);
    for (int attempt = 0;; ++attempt) {
        if (attempt == max_attempts) return fail("cannot find a free name for " + candidate.string());
        int placeholder = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (placeholder >= 0) {
            struct stat status {};
            ::fstat(placeholder, &status);
            ::close(placeholder);
            file.path_ = std::move(candidate);
            file.device_ = status.st_dev;
            file.inode_ = status.st_ino;
            file.pending_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) return system_error("create", candidate, errno);
        candidate = next(candidate);
    }

    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temporary = temporary_name(file.path_, random);
        // Mode 0666 so that the finished file gets the permissions the umask gives any new file.
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.temporary_ = std::move(temporary);
            file.fd_ = fd;
            return file;
        }
        if (errno == EINTR || (errno == EEXIST && attempt < max_attempts)) continue;
        return system_error("create", temporary, errno);  // `file` removes the placeholder
    }
}

ReservedFile::ReservedFile(ReservedFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      pending_(std::exchange(other.pending_, false)) {}

ReservedFile& ReservedFile::operator=(ReservedFile&& other) noexcept {
    if (this != &other) {
        abandon();
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

ReservedFile::~ReservedFile() {
    abandon();
}

Result<> ReservedFile::write(std::span<const char> bytes) {
    if (fd_ < 0) return fail("the file " + path_.string() + " is no longer open");
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error("write", path_, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<> ReservedFile::commit() {
    if (!pending_ || fd_ < 0) return fail("the file " + path_.string() + " is no longer open");
    // The name only ever sees the whole file: the rename happens after the last byte is written. The data is not
    // forced to disk first; like any program saving a download, a power cut may still lose what the system had not
    // yet written (ext4 orders the data of a file renamed over another before the rename itself).
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return system_error("write", path_, errno);
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return system_error("move into place", path_, errno);
    pending_ = false;
    return {};
}

void ReservedFile::close_temporary() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ReservedFile::abandon() {
    close_temporary();
    if (!pending_) return;
    pending_ = false;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    // Only our own placeholder: someone may have put a file of theirs under the name meanwhile.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_ &&
        S_ISREG(status.st_mode) && status.st_size == 0)
        ::unlink(path_.c_str());
}

}  // namespace shell
