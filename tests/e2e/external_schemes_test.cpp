// Mail and phone addresses, which a web view cannot show: whether a link leads there or a script sends the page
// there, they go to the desktop's handler for them and the page stays where it is.
#include "events.hpp"

using namespace events;

namespace {

class ExternalSchemes : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        start();
    }
};

TEST_F(ExternalSchemes, MailAndPhoneAddressesGoToTheirHandlerAndThePageStays) {
    const struct {
        const char* what;
        std::function<void()> act;
        std::string opened;
    } cases[] = {
        {"a mail link", [&] { click_link("{ href: 'mailto:someone@example.org?subject=Hello%20there' }"); },
         "mailto:someone@example.org?subject=Hello%20there"},
        {"a phone link", [&] { click_link("{ href: 'tel:+15551234567' }"); }, "tel:+15551234567"},
        {"a script sending the page to a mail address",
         [&] { ASSERT_EQ(value("setTimeout(() => { location.href = 'mailto:desk@example.org'; }, 0), true"), "true"); },
         "mailto:desk@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        visit(origin + "/events/page.html");
        expect_outcome(c.act, in_browser(c.opened));
        EXPECT_EQ(app->output().find("page failed to load: " + c.opened), std::string::npos);
    }
}

}  // namespace
