// Mail and phone links: a web view cannot show them (it would replace the page with an error), so they go to the
// desktop's handler for them, as the page's own `openExternal` would send them, and the page stays.
#include "shell/internal.hpp"

namespace shell {

namespace {

bool is_external_scheme(const char* uri) {
    char* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
    const bool external =
        scheme && (g_ascii_strcasecmp(scheme, "mailto") == 0 || g_ascii_strcasecmp(scheme, "tel") == 0);
    g_free(scheme);
    return external;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!is_external_scheme(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        g_warning("could not open %s: %s", uri, error ? error->message : "no handler");
        g_clear_error(&error);
    }
    return TRUE;
}

}  // namespace

void route_external_schemes(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace shell
