// Error pages in the real app: a site that is down and comes back, and a site with a certificate nobody vouches
// for. What the page says is read as a user would: select all, copy, and paste into a page.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <optional>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string origin = "http://127.0.0.1:" + std::to_string(E2E_PORT);

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ErrorPages : public ::testing::Test {
  protected:
    void SetUp() override { Display::get(); }

    // Waits until the app has shown its error page for `url` `times` times in all.
    ::testing::AssertionResult wait_shown(App& app, const std::string& what, const std::string& url, size_t times,
                                          std::chrono::milliseconds timeout = 20s) {
        const std::string line = what + url + ":";
        const std::string line_tls = what + url + " (";
        if (wait_until([&] { return count(app.output(), line) + count(app.output(), line_tls) >= times; }, timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no error page for " << url << ":\n" << app.output();
    }

    // Copies all the text of the page in view.
    static void copy_all(App& app) {
        app.key("ctrl+a");
        app.key("ctrl+c");
    }

    // Pastes the clipboard into a new field of the probe page of `server`; returns what arrived.
    static std::string paste(App& app, Server& server) {
        EXPECT_EQ(server.eval("(() => { const t = document.createElement('textarea'); t.id = 'pasted'; "
                              "document.body.append(t); t.focus(); return true; })()"),
                  R"({"ok":true,"value":true})");
        app.key("ctrl+v");
        std::string text;
        wait_until([&] {
            rapidjson::Document answer;
            answer.Parse(server.eval("document.getElementById('pasted').value").c_str());
            text =
                !answer.HasParseError() && answer.IsObject() && answer.HasMember("value") && answer["value"].IsString()
                    ? answer["value"].GetString()
                    : "";
            return !text.empty();
        });
        return text;
    }

    std::optional<Server> server;
    Home home;
};

TEST_F(ErrorPages, AnUnreachableSiteShowsWhatFailedAndComesBackByItself) {
    App app(executable("kesptest"), home);
    ASSERT_FALSE(app.wait_window().empty()) << app.output();
    ASSERT_TRUE(wait_shown(app, "showing an error page for ", origin + "/", 1));
    copy_all(app);

    // No click: the page retries by itself once the server is back.
    server.emplace(E2E_PORT);
    ASSERT_TRUE(server->wait_page(origin + "/", 30s)) << app.output();
    const std::string text = paste(app, *server);
    for (const std::string& part :
         std::vector<std::string>{"Cannot reach 127.0.0.1", origin + "/", "refused the connection", "Reload"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;

    // Down again: a reload shows the page again, and the site comes back with the server.
    server.reset();
    app.key("F5");
    ASSERT_TRUE(wait_shown(app, "showing an error page for ", origin + "/", 2));
    server.emplace(E2E_PORT);
    EXPECT_TRUE(server->wait_page(origin + "/", 30s)) << app.output();
}

TEST_F(ErrorPages, AnUntrustedCertificateIsTrustedOnlyWhenTheUserAcceptsItAndOnlyForThisRun) {
    // The certificate's organisation holds markup, which the page must show as text (the name comes in RFC 4514
    // form, where "<" and ">" carry a backslash).
    const std::string organisation = "Tom &amp Jerry <b>bold";
    const fs::path certificate = home.path() / "cert.pem", key = home.path() / "key.pem";
    int status = -1;
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
         certificate.string(), "-days", "2", "-subj", "/O=" + organisation + "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        &status);
    ASSERT_EQ(status, 0);
    server.emplace(E2E_PORT);
    Server secure_server(E2E_PORT + 1, Server::Tls{certificate, key});
    const std::string secure = secure_server.origin() + "/view/target.html";
    const std::string what = "showing a certificate error page for ";

    auto app = std::make_unique<App>(executable("kesptest"), home);
    ASSERT_FALSE(app->wait_window().empty()) << app->output();
    ASSERT_TRUE(server->wait_page(origin + "/"));
    // A page of the site cannot accept for the user: it does not know the page's token.
    ASSERT_EQ(server->eval("location.href = 'app://localhost/__shell/error-action?do=accept&token=' + "
                           "'0'.repeat(32), true"),
              R"({"ok":true,"value":true})");
    ASSERT_TRUE(wait_until([&] { return app->output().find("ignored an error page action") != std::string::npos; }))
        << app->output();

    ASSERT_EQ(server->eval("location.href = " + js(secure) + ", true"), R"({"ok":true,"value":true})");
    ASSERT_TRUE(wait_shown(*app, what, secure, 1));
    EXPECT_TRUE(secure_server.requests().empty()) << "the page was loaded over the untrusted connection";
    copy_all(*app);
    // Reload, then "Accept the risk and continue".
    app->key("Tab");
    app->key("Tab");
    app->key("Return");
    ASSERT_TRUE(secure_server.wait_page(secure, 20s)) << app->output();
    const std::string text = paste(*app, secure_server);
    for (const std::string& part : std::vector<std::string>{
             "Untrusted connection to 127.0.0.1", secure, "not issued by an authority", "Issued by",
             "Tom &amp Jerry \\<b\\>bold", "Valid until", "Accept the risk and continue"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;

    // The next run asks again.
    app->key("ctrl+q");
    ASSERT_EQ(app->wait_exit(), 0) << app->output();
    server.reset();
    server.emplace(E2E_PORT);
    app = std::make_unique<App>(executable("kesptest"), home);
    ASSERT_FALSE(app->wait_window().empty()) << app->output();
    ASSERT_TRUE(server->wait_page(origin + "/"));
    ASSERT_EQ(server->eval("location.href = " + js(secure) + ", true"), R"({"ok":true,"value":true})");
    EXPECT_TRUE(wait_shown(*app, what, secure, 1));
}

}  // namespace
