// Installing a wrapper for one user, starting it from its launcher, and its Debian package: what lands where, what
// the package asks for, and that removing either leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "../e2e/harness.hpp"

using namespace e2e;

namespace {

const std::string app_name = "kespname";
const std::string app_id = "dev.kesp.nametest";
const std::vector<int> icon_sizes = {16, 22, 24, 32, 48, 64, 128, 256, 512};

std::string script(const std::string& name) {
    return std::string(PACKAGE_SCRIPTS) + "/" + name;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Every path below `root`, relative to it; folders end with a slash.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> paths;
    if (!fs::exists(root)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(entry.path(), root).string();
        paths.insert(entry.is_directory() && !entry.is_symlink() ? path + "/" : path);
    }
    return paths;
}

// The files the install of kespname puts under a prefix.
std::set<std::string> installed_files() {
    std::set<std::string> files = {"bin/" + app_name, "share/applications/" + app_id + ".desktop"};
    for (int size : icon_sizes) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        files.insert("share/icons/hicolor/" + dim + "/apps/" + app_id + ".png");
    }
    return files;
}

// Runs a command with its standard error folded into the output, for messages in failures.
std::string run_all(std::vector<std::string> argv, int* status = nullptr) {
    argv.insert(argv.begin(), {"sh", "-c", "\"$0\" \"$@\" 2>&1"});
    return run(argv, status);
}

std::string image_size(const fs::path& png) {
    return run({"convert", png.string(), "-format", "%wx%h", "info:"});
}

// A folder of its own, removed with everything in it.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kesp-package-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// What a launcher started: the app, which ends up a child of this process (a subreaper), and whatever it left behind.
class Launched {
  public:
    Launched() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Launched() {
        app();
        stop();
        // The web engine's helpers end with the app; reap them as they go.
        wait_until([] {
            for (pid_t pid : children("", true)) waitpid(pid, nullptr, WNOHANG);
            return children("WebKit").empty();
        });
    }
    // The running app, or 0.
    pid_t app() {
        auto found = children(app_name);
        return pid_ = found.empty() ? 0 : found.front();
    }
    // Asks the app to quit and returns its exit status (-1 when it had to be killed).
    int stop() {
        if (pid_ <= 0) return -1;
        const pid_t pid = std::exchange(pid_, 0);
        int wstatus = 0;
        kill(pid, SIGTERM);
        if (!wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, 10s)) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return -1;
        }
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }

  private:
    // Children of this process whose name starts with `prefix`: running ones, or ended ones still to be reaped.
    static std::vector<pid_t> children(const std::string& prefix, bool ended = false) {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            if (!std::getline(in, stat)) continue;
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == getpid() && (state == 'Z') == ended && stat.compare(open + 1, prefix.size(), prefix) == 0)
                found.push_back(std::atoi(stat.c_str()));
        }
        return found;
    }
    pid_t pid_ = 0;
};

TEST(UserInstall, GoesIntoTheUsersFoldersStartsFromItsLauncherAndUninstallLeavesNothing) {
    Display::get();
    Server server{E2E_PORT};
    Home home;
    const fs::path prefix = home.path() / ".local";
    const std::set<std::string> before = tree(prefix);

    int status = -1;
    // However the test ends, the build folder keeps no record of an install into a HOME that is gone.
    struct Uninstall {
        fs::path prefix;
        ~Uninstall() { run({script("install-app"), "uninstall", PACKAGE_BUILD_DIR, app_name, prefix}); }
    } uninstall{prefix};
    const std::string log = run_all({script("install-app"), "install", PACKAGE_BUILD_DIR, app_name, prefix}, &status);
    ASSERT_EQ(status, 0) << log;
    for (const std::string& file : installed_files()) EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_EQ(image_size(prefix / "share/icons/hicolor/48x48/apps" / (app_id + ".png")), "48x48");
    const fs::path entry = prefix / "share/applications" / (app_id + ".desktop");
    // The launcher runs the app by its full path: ~/.local/bin need not be on its PATH.
    EXPECT_NE(read_text(entry).find("\nExec=" + (prefix / "bin" / app_name).string() + "\n"), std::string::npos)
        << read_text(entry);
    EXPECT_EQ(run({"desktop-file-validate", entry.string()}, &status), "");
    EXPECT_EQ(status, 0);

    {
        // The way a desktop's launcher starts it: by the entry's id, found in the user's data folder. The app's
        // output must not hold on to the pipe run() reads to its end.
        Launched launched;
        run({"env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (prefix / "share").string(),
             "XDG_CONFIG_HOME=" + home.config().string(), "XDG_CACHE_HOME=" + (home.path() / ".cache").string(), "sh",
             "-c", "gtk-launch \"$0\" >/dev/null 2>&1", app_id},
            &status);
        ASSERT_EQ(status, 0);
        pid_t pid = 0;
        ASSERT_TRUE(wait_until([&] { return (pid = launched.app()) > 0; }));
        std::string window;
        ASSERT_TRUE(wait_until([&] {
            window = trimmed(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
            return !window.empty();
        }));
        EXPECT_TRUE(server.wait_page("127.0.0.1")) << "the launched app shows its site";
        EXPECT_EQ(launched.stop(), 0);
    }

    const std::string removed =
        run_all({script("install-app"), "uninstall", PACKAGE_BUILD_DIR, app_name, prefix}, &status);
    ASSERT_EQ(status, 0) << removed;
    EXPECT_EQ(tree(prefix), before) << "the install's files and the folders it made are gone, the rest is untouched";
    // Nothing is recorded any more, so a second uninstall has nothing to remove and says so.
    const std::string again =
        run_all({script("install-app"), "uninstall", PACKAGE_BUILD_DIR, app_name, prefix}, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(again.find("no install of kespname under " + prefix.string()), std::string::npos) << again;
}

// The fields of a package's control file.
std::string field(const fs::path& deb, const std::string& name) {
    return trimmed(run({"dpkg-deb", "--field", deb.string(), name}));
}

std::string dpkg(const fs::path& root, std::vector<std::string> args, int* status) {
    // Its own database in the folder; the libraries the package depends on are the host's, not the folder's.
    args.insert(args.begin(),
                {"dpkg", "--root=" + root.string(), "--force-not-root", "--force-depends", "--log=/dev/null"});
    return run_all(args, status);
}

TEST(DebianPackage, HoldsTheAppItsEntryAndIconsDependsOnItsLibrariesAndInstallsBesideAnotherAndRemovesCleanly) {
    TempDir out;
    int status = -1;
    std::string built = run_all({script("make-deb"), PACKAGE_BUILD_DIR, app_name, out.path}, &status);
    ASSERT_EQ(status, 0) << built;
    const std::string arch = trimmed(run({"dpkg", "--print-architecture"}));
    const fs::path deb = out.path / (app_name + "_" + PACKAGE_VERSION + "_" + arch + ".deb");
    EXPECT_EQ(trimmed(built), deb.string());
    ASSERT_TRUE(fs::is_regular_file(deb));

    // What it holds: the installed files under /usr, and the copyright, changelog and manual page that every
    // package carries.
    std::set<std::string> expected = {"usr/share/doc/" + app_name + "/copyright",
                                      "usr/share/doc/" + app_name + "/changelog.gz",
                                      "usr/share/man/man1/" + app_name + ".1.gz"};
    for (const std::string& file : installed_files()) expected.insert("usr/" + file);
    std::set<std::string> files;
    std::istringstream contents(run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t --exclude='*/'", deb}));
    for (std::string line; std::getline(contents, line);)
        if (!line.empty() && line.back() != '/') files.insert(line.substr(line.rfind("./") + 2));
    EXPECT_EQ(files, expected);

    EXPECT_EQ(field(deb, "Package"), app_name);
    EXPECT_EQ(field(deb, "Version"), PACKAGE_VERSION);
    EXPECT_EQ(field(deb, "Architecture"), arch);
    // Worked out from the executable's libraries.
    const std::string depends = field(deb, "Depends");
    for (const char* library : {"libc6 (>= ", "libgtk-3-0 (>= ", "libwebkit2gtk-4.1-0 (>= ", "libsoup-3.0-0 (>= ",
                                "libayatana-appindicator3-1 (>= ", "libcurl4 (>= ", "libbrotli1 (>= "})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    EXPECT_EQ(depends.find("-dev"), std::string::npos) << depends;
    // The description names the wrapped site.
    EXPECT_NE(field(deb, "Description").find("127.0.0.1 as a desktop app"), std::string::npos);
    EXPECT_NE(field(deb, "Description").find("Fixture Pages shows http://127.0.0.1:"), std::string::npos);

    // No errors by Debian's own checker (warnings and notes are allowed).
    const std::string lint = run_all({"lintian", "--fail-on", "error", deb.string()}, &status);
    EXPECT_EQ(status, 0) << lint;

    // Installed into a folder with a database of its own, beside the product's package.
    TempDir root;
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root.path / dir);
    std::ofstream(root.path / "var/lib/dpkg/status").close();
    built = run_all({script("make-deb"), PACKAGE_BUILD_DIR, KESP_PRODUCT, out.path}, &status);
    ASSERT_EQ(status, 0) << built;
    const fs::path other = trimmed(built);
    std::string log = dpkg(root.path, {"--install", deb.string(), other.string()}, &status);
    ASSERT_EQ(status, 0) << log;
    for (const std::string& file : expected) EXPECT_TRUE(fs::is_regular_file(root.path / file)) << file;
    EXPECT_TRUE(fs::is_regular_file(root.path / "usr/bin" / KESP_PRODUCT));
    const fs::path entry = root.path / "usr/share/applications" / (app_id + ".desktop");
    EXPECT_EQ(run_all({"desktop-file-validate", entry.string()}, &status), "");
    EXPECT_EQ(status, 0);
    const std::string text = read_text(entry);
    for (const std::string& line : {std::string("Name=Fixture Pages"), "Exec=/usr/bin/" + app_name, "Icon=" + app_id,
                                    "StartupWMClass=" + app_name})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(image_size(root.path / "usr/share/icons/hicolor/64x64/apps" / (app_id + ".png")), "64x64");

    // Removing both leaves nothing outside dpkg's own database.
    log = dpkg(root.path, {"--purge", app_name, KESP_PRODUCT}, &status);
    ASSERT_EQ(status, 0) << log;
    std::set<std::string> left;
    for (const std::string& path : tree(root.path))
        if (!path.starts_with("var/")) left.insert(path);
    EXPECT_EQ(left, std::set<std::string>{});
}

}  // namespace
