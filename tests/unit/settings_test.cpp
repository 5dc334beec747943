// The host settings' rules: which documents may use the page bridge, and which files the file functions may touch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/settings.hpp"

namespace {

using shell::bridge_access;
using shell::canonical_host;
using shell::HostSettings;

// The canonical form lower-cases ASCII, turns non-ASCII labels into their xn-- form, lower-cases
// existing xn-- labels too, and strips the brackets of an IPv6 literal. An empty host, an embedded
// NUL or malformed UTF-8 gives the empty string.
TEST(CanonicalHost, IsLowerCaseAsciiWithoutBrackets) {
    const std::pair<std::string, std::string> cases[] = {
        {"example.org", "example.org"},
        {"LOCALHOST", "localhost"},
        {"WWW.Example.ORG", "www.example.org"},
        {"b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {"B\xc3\x9c"
         "CHER.example",
         "xn--bcher-kva.example"},
        {"xn--BCHER-kva.example", "xn--bcher-kva.example"},
        {"127.0.0.1", "127.0.0.1"},
        {"[::1]", "::1"},
        {"::1", "::1"},
        {"", ""},
        {std::string("a\0b", 3), ""},
        {"b\xc3", ""},
        {"\xff.example", ""},
    };
    for (const auto& [host, canonical] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(canonical_host(host), canonical);
    }
}

// Hosts must match exactly: subdomains and names that merely begin with an allowed host are
// refused, while the port does not matter. The origin must carry a scheme, so "null", the empty
// text and a bare host are all refused.
TEST(BridgeAccess, IsJudgedByTheDocumentsOriginAndTheWindow) {
    HostSettings settings;
    // Judging by the cases, each entry gives a host, its allowed schemes (an empty list lets both
    // http and https through), the windows that may use the bridge, and whether plugins are
    // granted. Hosts written in any case or in Unicode still match origins in canonical form.
    settings.remote_access = {
        {"Example.ORG", {}, {"main"}, false},
        {"secure.example", {"https"}, {"main"}, false},
        {"b\xc3\xbc"
         "cher.example",
         {},
         {"main"},
         true},
        {"other.example", {}, {"second"}, false},
    };
    const struct {
        std::string origin;
        std::string window;
        bool allowed;
        bool plugins;
    } cases[] = {
        {"https://example.org", "main", true, false},
        {"http://example.org:8080", "main", true, false},
        {"HTTP://EXAMPLE.ORG", "main", true, false},
        {"https://sub.example.org", "main", false, false},
        {"https://example.org.evil.test", "main", false, false},
        {"https://example.org", "second", false, false},
        // An opaque origin belongs to no site, whatever the frame's address.
        {"null", "main", false, false},
        {"", "main", false, false},
        {"example.org", "main", false, false},
        // Where the site is served over https, its plain-http pages may come from anyone on the network.
        {"https://secure.example", "main", true, false},
        {"https://secure.example:444", "main", true, false},
        {"http://secure.example", "main", false, false},
        {"ws://secure.example", "main", false, false},
        // International names as origins spell them.
        {"https://xn--bcher-kva.example", "main", true, true},
        {"https://other.example", "second", true, false},
        {"https://other.example", "main", false, false},
        // The app-local origin is the app's own, in every window.
        {"app://localhost", "main", true, true},
        {"app://localhost", "third", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " in " + c.window);
        const shell::BridgeAccess access = bridge_access(settings, c.window, c.origin);
        EXPECT_EQ(access.allowed, c.allowed);
        EXPECT_EQ(access.plugins, c.plugins);
    }
}

TEST(BridgeAccess, TheHostSettingsDocumentCarriesTheSchemes) {
    auto settings = shell::parse_host_settings(R"({"security": {"remote-access": [
        {"host": "A.example", "schemes": ["https"], "windows": ["kesp"]}]}})");
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_TRUE(bridge_access(*settings, "kesp", "https://a.example").allowed);
    EXPECT_FALSE(bridge_access(*settings, "kesp", "http://a.example").allowed);
    EXPECT_FALSE(shell::parse_host_settings(R"({"security": {"remote-access": [{"host": "a", "schemes": "https"}]}})"));
}

TEST(FileScope, TheFoldersOfTheVariablesArePathsNotPatterns) {
    const std::vector<std::string> scope = {"$DOWNLOAD/*"};
    const struct {
        const char* downloads;
        const char* path;
        bool allowed;
    } cases[] = {
        {"/home/u/Downloads", "/home/u/Downloads/a.txt", true},
        {"/home/u/Downloads", "/home/u/Downloads/sub/a.txt", false},
        {"/home/u/Downloads", "/home/u/Downloads/.hidden", false},
        {"/home/u/Downloads", "/home/u/Downloads-x/a.txt", false},
        {"/home/u/Downloads", "/home/u/Downloads", false},
        // A folder named "*" is that one folder, not every folder of the home.
        {"/home/u/*", "/home/u/*/a.txt", true},
        {"/home/u/*", "/home/u/Documents/a.txt", false},
        {"/home/u/?", "/home/u/x/a.txt", false},
        {"/home/u/?", "/home/u/?/a.txt", true},
        // Brackets in a name are no character class.
        {"/home/u/dl[1]", "/home/u/dl[1]/a.txt", true},
        {"/home/u/dl[1]", "/home/u/dl1/a.txt", false},
        {"/home/u/dl[!x]", "/home/u/dla/a.txt", false},
        {"/home/u/back\\slash", "/home/u/back\\slash/a.txt", true},
        {"/home/u/back\\slash", "/home/u/backslash/a.txt", false},
        {"", "/a.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.downloads) + " / " + c.path);
        EXPECT_EQ(shell::in_file_scope(scope, {c.downloads, "/home/u"}, c.path), c.allowed);
    }
    // The rest of an entry stays a pattern.
    EXPECT_TRUE(shell::in_file_scope({"$HOME/*.txt"}, {"", "/home/[u]"}, "/home/[u]/a.txt"));
    EXPECT_FALSE(shell::in_file_scope({"$HOME/*.txt"}, {"", "/home/[u]"}, "/home/[u]/a.pdf"));
    EXPECT_FALSE(shell::in_file_scope({"$HOME/*.txt"}, {"", "/home/[u]"}, "/home/u/a.txt"));
}

}  // namespace
