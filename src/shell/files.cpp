#include "shell/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace shell {

namespace {

// A temporary name is "." + a short form of the wanted name + "." + 16 hex digits + this suffix: hidden, plain to
// recognise for a person, and a pattern no other program's files follow, so that the clean-up at start never takes
// anything but our own.
constexpr std::string_view suffix = ".part-download";
// The web engine, given a file to write, writes beside it under the same name with this suffix first and renames it
// into place when done; that file is ours to remove just the same.
constexpr std::string_view engine_suffix = ".wkdownload";
constexpr std::size_t random_digits = 16;
constexpr std::size_t max_hint_bytes = 64;
// A chain of taken names that long is a fault of `next`, not a full folder.
constexpr int max_names = 100000;

// Every temporary file of the process that may still exist, so that quitting can remove them all.
struct Registry {
    std::mutex mutex;
    std::map<unsigned long, std::filesystem::path> files;
    unsigned long next_id = 1;
    bool closed = false;
};

// Never destroyed: workers may still publish or discard while the process exits.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::unexpected<Error> system_error(const std::string& action, const std::filesystem::path& path, int code) {
    return fail("cannot " + action + " " + path.string() + ": " + std::strerror(code));
}

std::string temporary_name(std::string_view hint) {
    static std::mutex mutex;
    static std::mt19937_64 random = [] {
        std::random_device seed;
        return std::mt19937_64((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    }();
    std::uint64_t tag;
    {
        std::lock_guard lock(mutex);
        tag = random();
    }
    if (hint.size() > max_hint_bytes) {
        std::size_t cut = max_hint_bytes;
        while (cut > 0 && (static_cast<unsigned char>(hint[cut]) & 0xC0) == 0x80) --cut;
        hint = hint.substr(0, cut);
    }
    std::string name = ".";
    for (char c : hint.empty() ? std::string_view("download") : hint) name += (c == '/' || c == '\0') ? '_' : c;
    char digits[random_digits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(tag));
    return name + "." + digits + std::string(suffix);
}

std::unexpected<Error> quitting() {
    return fail("the application is quitting");
}

}  // namespace

namespace {

bool is_own_name(std::string_view name) {
    // "." + at least one byte + "." + the digits + the suffix.
    if (name.size() < 3 + random_digits + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
    std::string_view digits = name.substr(name.size() - suffix.size() - random_digits, random_digits);
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name[name.size() - suffix.size() - random_digits - 1] == '.';
}

void remove_files(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    ::unlink((path.string() + std::string(engine_suffix)).c_str());
}

// Whether the file `name` in the folder is held locked by a living process (or cannot be looked at).
bool in_use(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno != ENOENT;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

}  // namespace

bool is_partial_name(std::string_view name) {
    if (name.ends_with(engine_suffix)) name.remove_suffix(engine_suffix.size());
    return is_own_name(name);
}

Result<PartialFile> PartialFile::create(const std::filesystem::path& folder, std::string_view hint) {
    // A relative folder would put the file wherever the process happens to run.
    if (!folder.is_absolute()) return fail("cannot save into `" + folder.string() + "`: not an absolute path");
    Registry& files = registry();
    std::lock_guard lock(files.mutex);
    if (files.closed) return quitting();
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path = folder / temporary_name(hint);
        // Mode 0666 so that the published file gets the permissions the umask gives any new file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
            return system_error("save into", folder, errno);
        }
        // Held until the file is published or removed: a file nobody holds is debris of a process that died.
        ::flock(fd, LOCK_EX | LOCK_NB);
        PartialFile file;
        file.path_ = std::move(path);
        file.fd_ = fd;
        file.id_ = files.next_id++;
        files.files.emplace(file.id_, file.path_);
        return file;
    }
}

Result<PartialFile> PartialFile::expect(const std::filesystem::path& folder, std::string_view hint) {
    if (!folder.is_absolute()) return fail("cannot save into `" + folder.string() + "`: not an absolute path");
    Registry& files = registry();
    std::lock_guard lock(files.mutex);
    if (files.closed) return quitting();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path = folder / temporary_name(hint);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) continue;
        if (errno != ENOENT) return system_error("save into", folder, errno);
        PartialFile file;
        file.path_ = std::move(path);
        file.id_ = files.next_id++;
        files.files.emplace(file.id_, file.path_);
        return file;
    }
    return fail("cannot find a free temporary name in " + folder.string());
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), id_(std::exchange(other.id_, 0)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

PartialFile::~PartialFile() {
    discard();
}

Result<> PartialFile::adopt() {
    if (fd_ >= 0) return {};
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return system_error("open", path_, errno);
    ::flock(fd, LOCK_EX | LOCK_NB);
    fd_ = fd;
    return {};
}

Result<> PartialFile::write(std::span<const char> bytes) {
    if (fd_ < 0) return fail("the file " + path_.string() + " is no longer open");
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error("write", path_, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::filesystem::path> PartialFile::publish(const std::filesystem::path& wanted, const NextName& next) {
    Result<std::filesystem::path> result;
    {
        // Serialised with quitting: a file is either published whole or removed, never both halves.
        Registry& files = registry();
        std::lock_guard lock(files.mutex);
        if (id_ == 0 || !files.files.contains(id_)) return quitting();
        std::filesystem::path candidate = wanted;
        for (int attempt = 0;; ++attempt) {
            if (attempt == max_names) {
                result = fail("cannot find a free name for " + wanted.string());
                break;
            }
            // A hard link takes a name only if it is free; the data were all written before.
            if (::link(path_.c_str(), candidate.c_str()) == 0) {
                remove_files(path_);
                result = candidate;
                break;
            }
            int error = errno;
            if (error == EINTR) continue;
            if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
                // File systems without hard links (FAT, some network shares) can still rename without replacing.
                if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
                    remove_files(path_);
                    result = candidate;
                    break;
                }
                if (errno != EINVAL && errno != ENOSYS) error = errno;
            }
            if (error == EEXIST) {
                candidate = next(candidate);
                continue;
            }
            result = system_error("save", candidate, error);
            break;
        }
        if (result) {
            files.files.erase(id_);
            id_ = 0;
        }
    }
    if (result && fd_ >= 0) ::close(std::exchange(fd_, -1));
    return result;
}

void PartialFile::discard() {
    if (id_ != 0) {
        Registry& files = registry();
        std::lock_guard lock(files.mutex);
        if (files.files.erase(id_) > 0) remove_files(path_);
        id_ = 0;
    }
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void discard_partial_files() {
    Registry& files = registry();
    std::lock_guard lock(files.mutex);
    files.closed = true;
    for (const auto& [id, path] : files.files) remove_files(path);
    files.files.clear();
}

std::size_t remove_stale_partial_files(const std::filesystem::path& folder) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_partial_name(name)) continue;
        const bool engines = name.ends_with(engine_suffix);
        const std::string own(engines ? name.substr(0, name.size() - engine_suffix.size()) : name);
        {
            // Our own files of this run are in use, whatever their lock says.
            Registry& files = registry();
            std::lock_guard lock(files.mutex);
            bool ours = false;
            for (const auto& [id, path] : files.files) ours = ours || path == folder / own;
            if (ours) continue;
        }
        if (engines) {
            // The engine's file goes with ours: while ours is locked, its download still runs.
            struct stat status {};
            if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
                !in_use(dir_fd, own.c_str()) && ::unlinkat(dir_fd, entry->d_name, 0) == 0)
                ++removed;
            continue;
        }
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat named {};
        // A file still locked belongs to a running download, of this program or another instance of it.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino && ::unlinkat(dir_fd, entry->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

bool replace_file_contents(const std::filesystem::path& path, std::span<const char> bytes, bool durable, mode_t mode) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat existing {};
    ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : mode);
    auto fail = [&](int error, bool open) {
        if (open) ::close(fd);
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno, true);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    if (durable && ::fsync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno, false);
    return true;
}

}  // namespace shell
