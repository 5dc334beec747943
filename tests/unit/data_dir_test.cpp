#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;

shell::HostSettings named(const char* product) {
    shell::HostSettings settings;
    settings.product_name = product;
    return settings;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(GetDataDir, FollowsTheXdgRuleAndCreatesMissingParentsPrivately) {
    test::TempFolder home;
    test::ScopedEnv home_env("HOME", home.path().c_str());
    const fs::path xdg = home.path() / "elsewhere" / "config";
    const struct {
        const char* what;
        const char* xdg_config_home;
        fs::path expected;
    } cases[] = {
        {"unset: ~/.config, which a new account does not have yet", nullptr, home.path() / ".config" / "kesp"},
        {"absolute: used, with its missing parents", xdg.c_str(), xdg / "kesp"},
        {"relative: ignored", "relative/config", home.path() / ".config" / "kesp"},
        {"empty: ignored", "", home.path() / ".config" / "kesp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv xdg_env("XDG_CONFIG_HOME", c.xdg_config_home);
        EXPECT_EQ(kesp::get_data_dir(named("kesp")), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
        // It holds the site's cookies.
        EXPECT_EQ(mode_of(c.expected), 0700u);
        fs::remove_all(c.expected);
    }
    EXPECT_FALSE(fs::exists(home.path() / "relative"));
}

TEST(GetDataDir, TakesWhatIsThereAndMakesAnOpenFolderPrivate) {
    test::TempFolder config;
    test::ScopedEnv xdg_env("XDG_CONFIG_HOME", config.path().c_str());
    std::ofstream(config.path() / "file") << "kept";
    EXPECT_EQ(kesp::get_data_dir(named("file")), config.path() / "file");
    EXPECT_EQ(test::read_file(config.path() / "file"), "kept");

    fs::create_directory(config.path() / "open");
    ::chmod((config.path() / "open").c_str(), 0755);
    std::ofstream(config.path() / "open" / "cookies.sqlite") << "c";
    EXPECT_EQ(kesp::get_data_dir(named("open")), config.path() / "open");
    EXPECT_EQ(mode_of(config.path() / "open"), 0700u);
    EXPECT_EQ(test::read_file(config.path() / "open" / "cookies.sqlite"), "c");
}

TEST(GetDataDirDeathTest, AFolderThatCannotBeMadeStopsTheStart) {
    test::TempFolder root;
    std::ofstream(root.path() / "not-a-folder") << "x";
    test::ScopedEnv xdg_env("XDG_CONFIG_HOME", (root.path() / "not-a-folder").c_str());
    EXPECT_EXIT(kesp::get_data_dir(named("kesp")), testing::ExitedWithCode(101),
                "Can't create dir .*not-a-folder/kesp");
}

}  // namespace
