#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/settings.hpp"

namespace {

TEST(AppLocation, RelativePathsResolveAgainstTheAppOriginAndAbsoluteUrlsStand) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "app://localhost/index.html"},
        {"/css/site.css", "app://localhost/css/site.css"},
        {"https://example.org", "https://example.org"},
        {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080/a?b#c"},
    };
    for (auto [location, expected] : cases) EXPECT_EQ(shell::resolve_app_location(location), expected) << location;
}

TEST(ContentType, ByExtensionWithTextForExtensionlessFiles) {
    EXPECT_EQ(shell::content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(shell::content_type_for("/fonts/fontawesome-webfont.woff2"), "font/woff2");
    EXPECT_EQ(shell::content_type_for("/LICENSE"), "text/plain; charset=utf-8");
    EXPECT_EQ(shell::content_type_for("/x.unknownext"), "application/octet-stream");
}

TEST(SemVer, ParsesAndRejects) {
    auto v = shell::parse_semver("1.0.0");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 0u);
    auto pre = shell::parse_semver("2.10.3-rc.1+build.5");
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->pre_release, "rc.1");
    EXPECT_EQ(pre->build, "build.5");
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", "1.0.0.0", ""})
        EXPECT_FALSE(shell::parse_semver(bad)) << bad;
}

TEST(HostSettings, ReadsTheRuleAndRejectsWrongTypes) {
    auto settings = shell::parse_host_settings(R"({"product-name": "kesp", "security": {"csp": null,
        "remote-access": [{"host": "example.org", "windows": ["kesp"], "plugins": false}]},
        "host-functions": {"all": true, "fs": {"all": true, "scope": ["$DOWNLOAD/*"]}}})");
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->product_name, "kesp");
    EXPECT_FALSE(settings->csp);
    ASSERT_EQ(settings->remote_access.size(), 1u);
    EXPECT_EQ(settings->remote_access[0].host, "example.org");
    EXPECT_EQ(settings->fs_scope, std::vector<std::string>{"$DOWNLOAD/*"});
    EXPECT_FALSE(shell::parse_host_settings(R"({"product-name": 5})"));
    EXPECT_FALSE(shell::parse_host_settings("{"));
    EXPECT_FALSE(shell::parse_host_settings("[]"));
}

}  // namespace
