/*
 * Tests the helpers that name, describe and announce downloads. check_file_or_append is run
 * against real files in a fresh TempFolder per case. download_name, content_disposition_file_name
 * and url_file_name are checked as pure string functions. The notice functions are run under a
 * LANG set by the scoped Lang helper. toast_argument decodes each toast_script result as a
 * JavaScript string literal, so the tests can show a message cannot escape the kespToast call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support.hpp"
#include "util.hpp"

namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using kesp::DownloadMessageKind;

using test::TempFolder;

// Only the name's existence matters to check_file_or_append, so a one-byte file is enough to take
// it.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// Every name in `taken` exists (as a file, or as a folder when it ends in '/'); `wanted` is asked for.
struct NamingCase {
    // Created in the folder before the call; a trailing '/' makes a folder instead of a file.
    std::vector<std::string> taken;
    std::string wanted;
    // Relative to the folder, like wanted; the test joins both to the folder path before
    // comparing.
    std::string expected;
};

// The expectations show a trailing "-<digits>" stem being incremented rather than extended.
// "report-2023.pdf" gives "report-2024.pdf", and "photo-007" gives "photo-8", losing the zeros.
// "x-4294967295" is followed by "x-0", while "x-4294967296" is not read as a number and gets "-1"
// appended. Only the last dot splits off the extension, as "archive.tar-1.gz" shows.
TEST(CheckFileOrAppend, NumbersTheStemUntilTheNameIsFree) {
    const NamingCase cases[] = {
        {{}, "scan-5.pdf", "scan-5.pdf"},
        {{"report.pdf"}, "report.pdf", "report-1.pdf"},
        {{"report.pdf", "report-1.pdf"}, "report.pdf", "report-2.pdf"},
        {{"report.pdf", "report-1.pdf", "report-2.pdf", "report-3.pdf"}, "report.pdf", "report-4.pdf"},
        {{"report-2023.pdf"}, "report-2023.pdf", "report-2024.pdf"},
        {{"my-file.txt"}, "my-file.txt", "my-file-1.txt"},
        {{"a-1-b.txt"}, "a-1-b.txt", "a-1-b-1.txt"},
        {{"photo-007.jpg"}, "photo-007.jpg", "photo-8.jpg"},
        {{"x-+5.txt"}, "x-+5.txt", "x-6.txt"},
        {{"x-++5.txt"}, "x-++5.txt", "x-++5-1.txt"},
        {{"x-+.txt"}, "x-+.txt", "x-+-1.txt"},
        {{"x-.txt"}, "x-.txt", "x--1.txt"},
        {{"x-4294967295.txt"}, "x-4294967295.txt", "x-0.txt"},
        {{"x-4294967296.txt"}, "x-4294967296.txt", "x-4294967296-1.txt"},
        {{"x-00000000000000000007.txt"}, "x-00000000000000000007.txt", "x-8.txt"},
        {{"x-1e3.txt"}, "x-1e3.txt", "x-1e3-1.txt"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
        {{"notes."}, "notes.", "notes-1."},
        {{"data.zip/"}, "data.zip", "data-1.zip"},
        // Taken names without an extension are numbered as a whole.
        {{"README"}, "README", "README-1"},
        {{"README", "README-1"}, "README", "README-2"},
        {{"build-7"}, "build-7", "build-8"},
        {{".profile"}, ".profile", ".profile-1"},
        {{".config.json"}, ".config.json", ".config-1.json"},
    };
    // A new folder per case keeps names created for one case from taking names in the next.
    for (const auto& c : cases) {
        TempFolder folder;
        for (const auto& name : c.taken) {
            // create_directory is given the name without its '/'. The "data.zip/" case shows that
            // a folder takes a name just as a file does.
            if (name.ends_with('/'))
                fs::create_directory(folder.path() / name.substr(0, name.size() - 1));
            else
                touch(folder.path() / name);
        }
        // The full path goes in and comes back, so the comparison also proves the folder part is
        // returned untouched.
        std::string result = kesp::check_file_or_append((folder.path() / c.wanted).string());
        EXPECT_EQ(result, (folder.path() / c.expected).string()) << "wanted " << c.wanted;
    }
}

// The folder name "v-1.2" holds both a dot and a dash-number. The expected "draft-1" shows neither
// is mistaken for the file's extension or counter.
TEST(CheckFileOrAppend, OnlyTheFileNameChangesNeverTheFolder) {
    TempFolder root;
    fs::path folder = root.path() / "v-1.2";
    fs::create_directory(folder);
    touch(folder / "draft");
    EXPECT_EQ(kesp::check_file_or_append((folder / "draft").string()), (folder / "draft-1").string());
}

// "dangling.txt" points at a target that was never created, yet it is still numbered. So existence
// is judged on the link itself, not on what it points to.
TEST(CheckFileOrAppend, SymbolicLinksTakeTheirNameDanglingOnesToo) {
    TempFolder folder;
    touch(folder.path() / "target");
    fs::create_symlink(folder.path() / "target", folder.path() / "live.txt");
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "dangling.txt");
    EXPECT_EQ(kesp::check_file_or_append((folder.path() / "live.txt").string()),
              (folder.path() / "live-1.txt").string());
    EXPECT_EQ(kesp::check_file_or_append((folder.path() / "dangling.txt").string()),
              (folder.path() / "dangling-1.txt").string());
}

// The "missing" folder is never created, so the name cannot be looked up, and the path comes back
// exactly as given.
TEST(CheckFileOrAppend, AnUnqueryableNameCountsAsFree) {
    TempFolder folder;
    std::string inside_missing = (folder.path() / "missing" / "report.pdf").string();
    EXPECT_EQ(kesp::check_file_or_append(inside_missing), inside_missing);
}

// Each pair is an input and the name expected back. The length cases fix the limit's use: 300 'a'
// plus ".pdf" is cut to 240 'a' plus ".pdf", 244 bytes in all. A name with no extension is cut to
// 244 bytes.
TEST(DownloadName, OnlyTheLastComponentMadeSafeToShow) {
    const std::string long_stem(300, 'a');
    // 120 characters of two bytes each: a cut at an odd byte would split one.
    std::string accented;
    // The loop makes 260 bytes of two-byte characters, enough to force a cut. The 240-byte cut
    // before ".txt" falls on a character boundary because 240 is even.
    for (int i = 0; i < 130; ++i) accented += "\xc3\xa9";
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"sub/dir/report.pdf", "report.pdf"},
        {"../report.pdf", "report.pdf"},
        {"sub/.", "sub"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"a/", "a"},
        {"///", "download"},
        {"r\xc3\xa9sum\xc3\xa9 \xe6\x8a\xa5\xe5\x91\x8a.pdf", "r\xc3\xa9sum\xc3\xa9 \xe6\x8a\xa5\xe5\x91\x8a.pdf"},
        // Controls, line breaks and tabs.
        {"two\nlines\r.txt", "two_lines_.txt"},
        {"tab\there.txt", "tab_here.txt"},
        {"nul\0inside.txt"s, "nul_inside.txt"},
        {"bell\x07\x1b[31m.txt", "bell__[31m.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"c1\xc2\x85.txt", "c1_.txt"},
        // Text that reorders what follows: "\u202Egnp.exe" would show as "exe.png".
        {"\xe2\x80\xaegnp.exe", "_gnp.exe"},
        {"a\xe2\x80\xaa"
         "b\xe2\x80\xab"
         "c\xe2\x80\xac"
         "d\xe2\x80\xad"
         "e.txt",
         "a_b_c_d_e.txt"},
        {"a\xe2\x81\xa6"
         "b\xe2\x81\xa7"
         "c\xe2\x81\xa8"
         "d\xe2\x81\xa9.txt",
         "a_b_c_d_.txt"},
        {"mark\xe2\x80\x8f.txt", "mark_.txt"},
        // Kept: characters that look alike are the font's business, not reordering.
        {"\xe2\x80\xa9para.txt", "\xe2\x80\xa9para.txt"},
        // Bytes that are no UTF-8.
        {"bad\xff\xc0\xaf.txt", "bad___.txt"},
        // A hidden name would be a download nobody sees.
        {".bashrc", "_bashrc"},
        {"sub/.hidden.txt", "_hidden.txt"},
        // Too long: shortened, the extension kept.
        {long_stem + ".pdf", std::string(240, 'a') + ".pdf"},
        {long_stem, std::string(244, 'a')},
        {accented + ".txt", accented.substr(0, 240) + ".txt"},
        {"x." + long_stem, ("x." + long_stem).substr(0, 244)},
        {std::string(244, 'b'), std::string(244, 'b')},
    };
    // Besides the exact name, each result is checked against the byte limit, so no case can pass
    // by being merely equal but too long.
    for (const auto& [wanted, name] : cases) {
        const std::string got = kesp::download_name(wanted);
        EXPECT_EQ(got, name) << testing::PrintToString(wanted);
        EXPECT_LE(got.size(), kesp::max_download_name_bytes);
    }
    // Room stays for the highest number the chain can add.
    EXPECT_LE(kesp::max_download_name_bytes + std::string("-4294967295").size(), 255u);
}

// nullopt means the header names no usable file. The cases show filename* preferred over filename
// in either order, and an ISO-8859-1 byte converted to two-byte UTF-8. An unknown charset or a
// malformed filename* falls back to the plain filename.
TEST(DownloadName, TheServersNameFromContentDisposition) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"(attachment; filename="report.csv")", "report.csv"},
        {"attachment; filename=report.csv", "report.csv"},
        {"attachment;filename=report.csv;size=3", "report.csv"},
        {R"(ATTACHMENT; FILENAME="Report.CSV")", "Report.CSV"},
        {R"(attachment; filename="semi;colon \"quoted\".csv")", R"(semi;colon "quoted".csv)"},
        {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
        {"attachment; filename*=utf-8'en'a%20b.pdf", "a b.pdf"},
        {"attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xc3\xa9.txt"},
        // filename* wins wherever it stands.
        {R"(attachment; filename="plain.pdf"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf)",
         "\xe6\x8a\xa5\xe5\x91\x8a.pdf"},
        {R"(attachment; filename*=UTF-8''first.pdf; filename="plain.pdf")", "first.pdf"},
        // An unknown charset or a broken value leaves the plain name.
        {R"(attachment; filename*=x-unknown''a.pdf; filename="plain.pdf")", "plain.pdf"},
        {R"(attachment; filename*=nonsense; filename="plain.pdf")", "plain.pdf"},
        {"inline; filename=view.html", "view.html"},
        {"attachment", std::nullopt},
        {R"(attachment; filename="")", std::nullopt},
        {"attachment; name=x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [header, name] : cases) EXPECT_EQ(kesp::content_disposition_file_name(header), name) << header;
}

// The query and fragment are dropped before the last segment is taken. "100%.txt" keeps a '%' that
// starts no valid escape. A trailing slash or a bare host yields an empty name.
TEST(DownloadName, TheAddresssLastSegmentDecoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:8080/files/report.pdf", "report.pdf"},
        {"https://example.org/attach?id=5#top", "attach"},
        {"https://example.org/a%20b%C3%A9.txt", "a b\xc3\xa9.txt"},
        {"https://example.org/100%.txt", "100%.txt"},
        {"https://example.org/dir/", ""},
        {"https://example.org", ""},
        {"https://example.org?q=/x.pdf", ""},
        {"blob:http://127.0.0.1/0b7c-4a2e", "0b7c-4a2e"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(kesp::url_file_name(url), name) << url;
}

// LANG set (or unset) for a scope.
class Lang : public test::ScopedEnv {
  public:
    // An empty optional becomes a null pointer, the unset case.
    explicit Lang(const std::optional<std::string>& value) : ScopedEnv("LANG", value ? value->c_str() : nullptr) {}
};

// Both tables are indexed like kinds: entry i is the notice expected for kinds[i] in that
// language.
const std::string english[] = {
    "Start downloading~",
    "Download successful, saved to download directory~",
    "Download failed, please check your network connection~",
};
const std::string chinese[] = {
    "\xe5\xbc\x80\xe5\xa7\x8b\xe4\xb8\x8b\xe8\xbd\xbd\xe4\xb8\xad~",
    "\xe4\xb8\x8b\xe8\xbd\xbd\xe6\x88\x90\xe5\x8a\x9f\xef\xbc\x8c\xe5\xb7\xb2\xe4\xbf\x9d\xe5\xad\x98\xe5\x88\xb0\xe4"
    "\xb8"
    "\x8b\xe8\xbd\xbd\xe7\x9b\xae\xe5\xbd\x95~",
    "\xe4\xb8\x8b\xe8\xbd\xbd\xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x8c\xe8\xaf\xb7\xe6\xa3\x80\xe6\x9f\xa5\xe4\xbd\xa0\xe7"
    "\x9a"
    "\x84\xe7\xbd\x91\xe7\xbb\x9c\xe8\xbf\x9e\xe6\x8e\xa5~",
};
const DownloadMessageKind kinds[] = {DownloadMessageKind::Start, DownloadMessageKind::Success,
                                     DownloadMessageKind::Failure};

// The notices go into the page unescaped: a text with a quote, a backslash or a line break would break the script.
TEST(DownloadMessage, EveryNoticeInEveryLanguageMakesAToastScriptAsIs) {
    // Every notice is checked under both locales, since each language has its own texts.
    for (const char* lang : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
        Lang scoped{std::string(lang)};
        std::set<std::string> seen;
        for (DownloadMessageKind kind : kinds) {
            const std::string text = kesp::get_download_message(kind);
            SCOPED_TRACE(text);
            // No quote, backslash, LF or CR, so toast_script has nothing to escape and must return
            // the plain concatenation on the next line.
            EXPECT_EQ(text.find_first_of("\"\\\n\r"), std::string::npos);
            EXPECT_EQ(kesp::toast_script(text), "kespToast(\"" + text + "\");");
            // The set is rebuilt per language, so this only demands that notices differ within one
            // language.
            EXPECT_TRUE(seen.insert(text).second) << "two notices read the same";
        }
    }
}

// Only a lowercase "zh" at the very start selects the Chinese table. A leading space or an
// upper-case letter falls back to English. Invalid UTF-8 after "zh" also falls back, while a valid
// multi-byte suffix does not.
TEST(DownloadMessage, ChineseOnlyWhenLangStartsWithLowerCaseZh) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"zh_CN.UTF-8", true},  {"zh_TW.UTF-8", true}, {"zh", true},          {"zh_HK.UTF-8@\xe2\x82\xac", true},
        {"en_US.UTF-8", false}, {"C", false},          {"ZH_CN", false},      {"Zh_CN", false},
        {"z", false},           {"", false},           {std::nullopt, false}, {"zh_CN.\xff", false},
        {"zh\xc0\xaf", false},  {" zh_CN", false},
    };
    for (const auto& [value, is_chinese] : cases) {
        Lang lang(value);
        // A pointer to the first element of the chosen table, so table[i] lines up with kinds[i].
        const std::string* table = is_chinese ? chinese : english;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(kesp::get_download_message(kinds[i]), table[i]) << (value ? *value : "(unset)") << " #" << i;
    }
}

// setenv and unsetenv change LANG directly between calls inside the Lang object's scope. A message
// cached from the first call would fail the later expectations.
TEST(DownloadMessage, LangIsReadAtEveryCall) {
    Lang lang("en_US.UTF-8");
    EXPECT_EQ(kesp::get_download_message(DownloadMessageKind::Success), english[1]);
    setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(kesp::get_download_message(DownloadMessageKind::Success), chinese[1]);
    unsetenv("LANG");
    EXPECT_EQ(kesp::get_download_message(DownloadMessageKind::Success), english[1]);
}

// Worked values: 455 of 1000 gives 45%, so the percent is truncated, not rounded. 1536 bytes with
// no total gives "1.5 KB", that is 1536/1024. A total of 0 is shown as an amount, like an unknown
// total. The trillion-byte case checks the percent for values far past 32 bits.
TEST(DownloadMessage, ProgressShowsThePercentOrTheAmount) {
    const struct {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        const char *english, *chinese;
    } cases[] = {
        {0, 1000, "Downloading 0%~", "\xe4\xb8\x8b\xe8\xbd\xbd\xe4\xb8\xad 0%~"},
        {455, 1000, "Downloading 45%~", "\xe4\xb8\x8b\xe8\xbd\xbd\xe4\xb8\xad 45%~"},
        {999, 1000, "Downloading 99%~", nullptr},
        {1000, 1000, "Downloading 100%~", nullptr},
        {5'000'000'000'000ull, 10'000'000'000'000ull, "Downloading 50%~", nullptr},
        {12, std::nullopt, "Downloading 12 B~", "\xe4\xb8\x8b\xe8\xbd\xbd\xe4\xb8\xad 12 B~"},
        {1536, std::nullopt, "Downloading 1.5 KB~", nullptr},
        {3 * 1048576 + 104858, std::nullopt, "Downloading 3.1 MB~", nullptr},
        {5ull << 30, std::nullopt, "Downloading 5.0 GB~", nullptr},
        {700, 0, "Downloading 700 B~", nullptr},
    };
    // The inner braces end the English Lang before the Chinese one starts, so two scopes never
    // overlap. A null chinese entry skips the Chinese check.
    for (const auto& c : cases) {
        {
            Lang lang("en_US.UTF-8");
            EXPECT_EQ(kesp::get_download_progress_message(c.received, c.total), c.english);
        }
        if (c.chinese) {
            Lang lang("zh_CN.UTF-8");
            EXPECT_EQ(kesp::get_download_progress_message(c.received, c.total), c.chinese);
        }
    }
}

// Runs the same concatenation check on the notice tables directly, independent of LANG.
TEST(ToastScript, NoticesAreCalledUnchanged) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kesp::toast_script(english[i]), "kespToast(\"" + english[i] + "\");");
        EXPECT_EQ(kesp::toast_script(chinese[i]), "kespToast(\"" + chinese[i] + "\");");
    }
    EXPECT_EQ(kesp::toast_script("Start downloading~"), "kespToast(\"Start downloading~\");");
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Reads a script of the form kespToast("...") as JavaScript would: the string literal must end exactly before the
// closing `);` and hold no raw line terminator. Returns the string's value (as UTF-8), or nothing when the text could
// break out of the call.
std::optional<std::string> toast_argument(const std::string& script) {
    // Anything not starting with the exact call prefix could not be the intended call, so it is
    // rejected.
    const std::string head = "kespToast(\"";
    if (!script.starts_with(head)) return std::nullopt;
    std::string value;
    std::size_t i = head.size();
    while (i < script.size()) {
        unsigned char c = script[i];
        // An unescaped quote ends the literal. The script is only accepted if exactly `");`
        // follows, so trailing code means a break-out.
        if (c == '"') return script.substr(i) == "\");" ? std::optional(value) : std::nullopt;
        // A raw line break inside a JavaScript string literal is a syntax error, so it counts as
        // breaking the call.
        if (c == '\n' || c == '\r') return std::nullopt;
        // The two separator characters are treated as raw line terminators too, as the function's
        // contract requires.
        if (script.compare(i, 3, "\xe2\x80\xa8") == 0 || script.compare(i, 3, "\xe2\x80\xa9") == 0) return std::nullopt;
        if (c != '\\') {
            value += static_cast<char>(c);
            ++i;
            continue;
        }
        // A lone backslash at the very end escapes nothing and leaves the literal unclosed.
        if (i + 1 >= script.size()) return std::nullopt;
        char e = script[i + 1];
        if (e == 'u') {
            if (i + 6 > script.size()) return std::nullopt;
            append_utf8(value, static_cast<std::uint32_t>(std::stoul(script.substr(i + 2, 4), nullptr, 16)));
            i += 6;
            continue;
        }
        // simple and meaning are aligned by index, so an escaped 'n' at position 2 becomes a
        // newline. Any other escape is rejected rather than guessed at.
        const std::string simple = "\"\\nrt";
        const std::string meaning = "\"\\\n\r\t";
        auto at = simple.find(e);
        if (at == std::string::npos) return std::nullopt;
        value += meaning[at];
        i += 2;
    }
    return std::nullopt;
}

// The messages try quote-paren break-outs, escaped backslashes before a quote, raw controls,
// separators and closing script tags. Each must decode back to itself exactly.
TEST(ToastScript, NoMessageBreaksOutOfTheCall) {
    const std::string messages[] = {
        "plain",
        "\");alert(1);//",
        "\\\");alert(1);//",
        "back\\slash\\",
        "line\nbreak\r\nand\ttab",
        "nul\0inside"s,
        "\x01\x1f\x7f",
        "separators \xe2\x80\xa8 and \xe2\x80\xa9",
        "</script><script>alert(1)</script>",
        "emoji \xf0\x9f\x98\x80 kept",
    };
    for (const auto& message : messages) {
        std::string script = kesp::toast_script(message);
        auto argument = toast_argument(script);
        ASSERT_TRUE(argument) << script;
        // Astral characters stay raw UTF-8; everything else decodes back to the message itself.
        EXPECT_EQ(*argument, message) << script;
    }
}

// The literal is split so that 'b' is not read as part of the \xaf hex escape. Each invalid byte,
// including both bytes of \xc0\xaf, must come back as one replacement character, while the quote
// survives escaped.
TEST(ToastScript, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    auto argument =
        toast_argument(kesp::toast_script("a\xff\"\xc0\xaf"
                                          "b"));
    ASSERT_TRUE(argument);
    EXPECT_EQ(*argument,
              "a\xef\xbf\xbd\"\xef\xbf\xbd\xef\xbf\xbd"
              "b");
}

}  // namespace
