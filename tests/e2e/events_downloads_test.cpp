// The two download commands called by a page of the wrapped site through the bridge, in the real app: the files
// land in Downloads, and the start, success and failure notices show in the page in the language of LANG.
#include "events.hpp"

using namespace events;

namespace {

struct Language {
    const char* name;
    const char* lang;
    std::string start, success, failure;
};

const Language languages[] = {
    {"English", "en_US.UTF-8", start_notice, success_notice, "Download failed, please check your network connection~"},
    {"Chinese", "zh_CN.UTF-8", "开始下载中~", "下载成功，已保存到下载目录~", "下载失败，请检查你的网络连接~"},
};

void PrintTo(const Language& language, std::ostream* out) {
    *out << language.lang;
}

class DownloadNotices : public EventPage, public ::testing::WithParamInterface<Language> {
  protected:
    // Clicks a button of the page and waits for the outcome of the calls it made.
    std::string press_button(const std::string& id) {
        auto [x, y] = point(value("(() => { const r = document.getElementById(" + js(id) +
                                  ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                                  "Math.round(r.top + r.height / 2)]; })()"));
        app->click(x, y);
        std::string result;
        wait_until([&] {
            result = value("window.result");
            return result != "null" && result != "\"pending\"";
        });
        return result;
    }

    // Waits for `count` notices and returns them sorted: the downloads run at once, so their notices interleave.
    std::vector<std::string> notices(size_t count) {
        wait_until([&] { return toasts().size() >= count; });
        auto shown = toasts();
        std::sort(shown.begin(), shown.end());
        return shown;
    }
};

TEST_P(DownloadNotices, BothCommandsSaveIntoDownloadsAndEveryOutcomeIsNoticedInTheLanguageOfLang) {
    const Language& language = GetParam();
    start("kesptest", {{"LANG", language.lang}});
    visit(origin + "/events/downloads.html");

    EXPECT_EQ(press_button("both"), js("[null,null]"));
    std::vector<std::string> expected{language.start, language.start, language.success, language.success};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notices(4), expected);
    EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"bytes.bin", "report.pdf"}));
    EXPECT_EQ(read_bytes(home.downloads() / "report.pdf"), fixture("report.pdf"));
    EXPECT_EQ(read_bytes(home.downloads() / "bytes.bin"), std::string("\x00\x01\x02\x7f\x80\xfd\xfe\xff", 8));

    // A fetch that fails shows the failure notice, rejects the call and leaves nothing behind.
    const std::string rejected = press_button("missing");
    EXPECT_TRUE(rejected.starts_with("\"rejected: ")) << rejected;
    expected.push_back(language.start);
    expected.push_back(language.failure);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notices(6), expected);
    EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"bytes.bin", "report.pdf"}));
}

INSTANTIATE_TEST_SUITE_P(, DownloadNotices, ::testing::ValuesIn(languages),
                         [](const ::testing::TestParamInfo<Language>& info) { return info.param.name; });

}  // namespace
