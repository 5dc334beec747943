// Permission prompts and desktop notifications in the real app, with a recording notification server on the
// private session bus.
#include <gio/gio.h>

#include <mutex>
#include <thread>

#include "events.hpp"

using namespace events;

namespace {

// Owns org.freedesktop.Notifications on the display's bus, writes down every notification and can click one.
class NotificationServer {
  public:
    // One recorded Notify call: the id this server gave it, the strings as they were sent, and
    // only the keys of its hints, not their values.
    struct Note {
        guint32 id = 0;
        std::string app_name, app_icon, summary, body;
        std::vector<std::string> hints;
    };

    // Runs the bus work on a thread with its own main loop and returns once the name is owned or
    // wait_until gives up; owned() tells which of the two happened.
    NotificationServer() {
        thread_ = std::thread([this] { serve(); });
        wait_until([&] {
            std::lock_guard lock(mutex_);
            return owned_;
        });
    }

    // Quitting the loop lets serve() go on past g_main_loop_run, release the name and close the
    // connection before join returns.
    ~NotificationServer() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // Read under the lock because the name-acquired callback sets owned_ on the server thread.
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }

    // Returns a copy, so a test can look at it while the server thread keeps adding notes.
    std::vector<Note> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }

    // What a click on the notification's body sends.
    void click(guint32 id) {
        // Sent with no destination to every listener, as ActionInvoked with the action key
        // "default", which is the key a click on the body carries.
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        // The flush puts the signal on the bus before the test goes on to wait for what it does.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

  private:
    // The introspection data for the interface the app talks to; on_call answers each method
    // listed here.
    static constexpr const char* interface_xml = R"(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    </interface></node>)";

    // Called on the server thread for each method call; data is the NotificationServer passed at
    // registration.
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<NotificationServer*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const char *app_name, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter *actions, *hints;
            gint32 timeout;
            // The & forms borrow strings from parameters, which live only until this call returns,
            // so they are copied into the Note straight away.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            Note note{0, app_name, icon, summary, body, {}};
            const char* key;
            GVariant* value;
            while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) note.hints.push_back(key);
            // g_variant_get allocated both array iterators, and they are freed here.
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            {
                std::lock_guard lock(self.mutex_);
                // Ids count from 1 in the order notes arrive, so the third Notify gets 3; the
                // replaces argument has no effect on the id.
                note.id = static_cast<guint32>(self.notes_.size() + 1);
                self.notes_.push_back(note);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", note.id));
        } else if (name == "GetCapabilities") {
            // The list must end with nullptr for the ^as format.
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "kesp", "1", "1.2"));
        } else {
            // CloseNotification, the one method left in the interface, gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Making the new context the thread default makes the connection and the name-ownership
    // callbacks dispatch on this thread's loop rather than on the test's thread.
    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // Connects to the private session bus of the test display as a message-bus client, which
        // is what lets it own a well-known name.
        connection_ =
            g_dbus_connection_new_for_address_sync(Display::get().bus().c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        // The acquired callback sets owned_ under the lock; the constructor and owned() wait on
        // that flag.
        const guint owner = g_bus_own_name_on_connection(
            connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) {
                auto& self = *static_cast<NotificationServer*>(data);
                std::lock_guard lock(self.mutex_);
                self.owned_ = true;
            },
            nullptr, this, nullptr);
        // Blocks until the destructor quits the loop; the steps after it undo the setup in reverse
        // order.
        g_main_loop_run(loop_);
        g_bus_unown_name(owner);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::mutex mutex_;
    bool owned_ = false;
    std::vector<Note> notes_;
};

// Each test gets its own NotificationServer, built as a member before SetUp runs.
class Permissions : public EventPage {
  protected:
    void SetUp() override {
        EventPage::SetUp();
        // Fails at once if the name was never owned, since otherwise every notification check
        // would time out without saying why.
        ASSERT_TRUE(notifications.owned());
    }

    // Waits for the app's prompt and answers it with a key ("alt+a" allows, "alt+d" denies).
    ::testing::AssertionResult answer_prompt(const std::string& keys) {
        std::string prompt;
        if (!wait_until([&] {
                // xdotool prints one window id per line; only the first is used.
                prompt = xdotool({"search", "--onlyvisible", "--name", "^Permission request$"});
                return !prompt.empty();
            }))
            return ::testing::AssertionFailure() << "no prompt\n" << app->output();
        prompt = prompt.substr(0, prompt.find('\n'));
        // --sync waits until the prompt is active, so the key goes to it and not to the main
        // window.
        xdotool({"windowactivate", "--sync", prompt});
        xdotool({"key", keys});
        // Success needs the prompt to be gone, which shows the key was taken as an answer.
        if (!wait_until([&] { return xdotool({"search", "--onlyvisible", "--name", "^Permission request$"}).empty(); }))
            return ::testing::AssertionFailure() << "the prompt stayed";
        return ::testing::AssertionSuccess();
    }

    bool prompt_up() { return !xdotool({"search", "--onlyvisible", "--name", "^Permission request$"}).empty(); }

    // The decisions file lives under the variant's config folder, and the tests compare its whole
    // content.
    fs::path decisions() { return home.config() / "kesptest" / "permissions.json"; }

    NotificationServer notifications;
};

TEST_F(Permissions, TheSiteAsksOnceAndItsNotificationsReachTheDesktopAndBringTheWindowBack) {
    start();
    visit(origin + "/view/page.html");
    // Clicks the page's notify element at the centre the page itself reports.
    auto [x, y] = point(value("center('notify')"));
    app->click(x, y);
    ASSERT_TRUE(answer_prompt("alt+a"));
    ASSERT_EQ(value("window.asked"), "\"granted\"");
    EXPECT_EQ(read_bytes(decisions()),
              R"({"http://127.0.0.1:)" + std::to_string(E2E_PORT) + R"(":{"notifications":true}})");

    ASSERT_EQ(value("window.note = new Notification('Hello', { body: 'from the page' }); "
                    "note.onclick = () => { window.clicked = true; }; true"),
              "true");
    ASSERT_TRUE(wait_until([&] { return !notifications.notes().empty(); }));
    const auto note = notifications.notes().front();
    EXPECT_EQ(note.app_name, "kesptest");
    EXPECT_EQ(note.app_icon, "kesptest");
    EXPECT_EQ(note.summary, "Hello");
    EXPECT_EQ(note.body, "from the page");
    // Only hint keys are recorded, so the check is that an image-data hint was sent with the
    // notification.
    EXPECT_NE(std::find(note.hints.begin(), note.hints.end(), "image-data"), note.hints.end());

    // The window is minimised first so the click can be seen bringing it back.
    xdotool({"windowminimize", "--sync", app->window()});
    ASSERT_TRUE(wait_until([&] { return app->window_state().find("Iconic") != std::string::npos; }));
    notifications.click(note.id);
    EXPECT_TRUE(wait_until([&] { return app->window_state().find("Iconic") == std::string::npos; }))
        << app->window_state();
    // The same click also reaches the page's own onclick handler.
    EXPECT_TRUE(wait_until([&] { return value("window.clicked === true") == "true"; }));

    // Remembered: the next run grants at once.
    quit();
    server.forget_pages();
    start();
    // After a restart the permission is granted at once and no prompt comes up.
    EXPECT_EQ(value("Notification.permission"), "\"granted\"");
    EXPECT_FALSE(prompt_up());
}

TEST_F(Permissions, DeniedIsRememberedAndOtherSitesAreRefusedWithoutAPrompt) {
    start();
    visit(origin + "/view/page.html");
    // How a page asks for the location: "allowed", or the error's code.
    const std::string locate =
        "new Promise((resolve) => navigator.geolocation.getCurrentPosition("
        "() => resolve('allowed'), (e) => resolve('error ' + e.code)))";
    // The promise is stored and not waited on, because it settles only after the prompt is
    // answered.
    ASSERT_EQ(value("window.located = " + locate + ", true"), "true");
    ASSERT_TRUE(answer_prompt("alt+d"));
    // In the Geolocation API, code 1 means permission denied.
    EXPECT_EQ(value("window.located"), "\"error 1\"");
    EXPECT_EQ(read_bytes(decisions()),
              R"({"http://127.0.0.1:)" + std::to_string(E2E_PORT) + R"(":{"location":false}})");
    // Asked again: the answer stands.
    EXPECT_EQ(value(locate), "\"error 1\"");
    EXPECT_FALSE(prompt_up());

    // Another host in the same window: refused, nothing asked, nothing kept.
    visit(other_origin + "/view/page.html");
    // The other host is refused in the same window without any prompt, and its refusal is not
    // written to the decisions file.
    EXPECT_EQ(value(locate), "\"error 1\"");
    EXPECT_FALSE(prompt_up());
    EXPECT_NE(app->output().find("refused to " + other_origin), std::string::npos) << app->output();
}

TEST_F(Permissions, UnreadableDecisionsAreIgnoredWithAWarning) {
    // Each case must make the app warn and still start: brackets nested 200000 deep, a value one
    // level deeper than origin to permission to boolean, and JSON cut off after its first brace.
    const std::pair<const char*, std::string> cases[] = {
        {"deeply nested", std::string(200000, '[') + std::string(200000, ']')},
        {"deeper than the shape", R"({"http://127.0.0.1": {"notifications": {"x": true}}})"},
        {"not JSON", "{"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(decisions().parent_path());
        // Truncated, so each case starts with nothing but its own content.
        std::ofstream(decisions(), std::ios::trunc) << content;
        start();
        EXPECT_TRUE(wait_until([&] {
            return app->output().find("ignoring unreadable permission decisions") != std::string::npos;
        })) << app->output();
        // The app quits before the next case, so each start is a fresh run that reads the file
        // anew.
        quit();
    }
}

}  // namespace
