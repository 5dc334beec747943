// Error pages. When the main page cannot be loaded the view shows our own page on the app-local origin instead of
// the engine's one line of text: what failed, the address, a way forward. Network failures retry by themselves; a
// certificate the engine does not trust can be accepted for its host until the app quits.

#include <algorithm>
#include <cstdio>

#include "shell/view_parts.hpp"

namespace shell::view {

// State of the error page for one view, reached by every signal handler through the pointer they
// were connected with; `shown`, `failing_uri` and `token` describe the page shown now, and the
// rest steer its retries and relaunches.
struct ErrorPages {
    Parts* parts = nullptr;
    // The address the page shown stands for; empty when none is shown.
    std::string failing_uri;
    // Answers the shown page's own buttons, once. Pages of other origins cannot read it from our page.
    std::string token;
    // True while the shown page is for an untrusted certificate; no timer or network change
    // retries such a page, and only then may the accept button act.
    bool tls = false;
    // The certificate of the failed load, kept referenced so the accept button can trust it after
    // the signal that brought it has returned.
    GRef<GTlsCertificate> certificate;
    bool page_pending = false;  // the next commit is our page
    // Set by the commit of our page and cleared by the commit of any other document; `still_shown`
    // also compares addresses, because the view reports the failed address for our page.
    bool shown = false;
    // Drives the retry delay: it counts up only while the same address keeps failing with network
    // errors, and restarts at zero otherwise.
    unsigned attempts = 0;  // failed loads of failing_uri in a row
    // A load a button of the page started. The engine may cancel it while it finishes the button's own navigation
    // or takes in a newly trusted certificate, more than once; it is started again then, a few times at most.
    std::string relaunch;
    // How many more cancelled loads of `relaunch` are started again; the accept and reload buttons
    // set it to 5.
    unsigned relaunches = 0;
    // GLib source id of the pending retry timer, or 0; it is reset to 0 wherever the timer is
    // removed or has fired, so it is never removed twice.
    guint retry = 0;
    // Handler id on the process-wide network monitor, which outlives the view and must be
    // disconnected by hand.
    gulong network_handler = 0;

    // Removes the timer and the monitor handler because both hold a pointer to this object; the
    // handlers on the view need no such step, as they go with the view itself.
    ~ErrorPages() {
        if (retry) g_source_remove(retry);
        if (network_handler) g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler);
    }
};

namespace {

// Base address of our page, so that it runs on the app-local origin.
constexpr std::string_view page_path = "/__shell/error";
// Address the page's buttons submit to; `on_decide_policy` catches it and never lets it load.
constexpr std::string_view action_path = "/__shell/error-action";
// Upper bound of `retry_delay`, reached from the sixth consecutive failure on.
constexpr unsigned longest_retry_seconds = 60;

// Replaces the five characters that are special in HTML text and quoted attributes with entities,
// so a host, certificate name or engine message is shown as text and cannot close an attribute or
// open a tag.
std::string escape(std::string_view text) {
    // Certificate names and engine messages are not ours: make them valid UTF-8 before they reach the page.
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out;
    for (const char* p = valid; *p; ++p) {
        switch (*p) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += *p;
        }
    }
    g_free(valid);
    return out;
}

// Gives the host part of an address, or the whole address when it cannot be parsed or has no host;
// "about:blank", for example, comes back unchanged.
std::string host_of(const std::string& uri) {
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
    if (!parsed) return uri;
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    return host.empty() ? uri : host;
}

// Takes ownership of `date` and unrefs it, as the certificate getters hand over a new reference; a
// date such as 09:30 at UTC+2 is shown as "07:30:00 UTC".
std::string format_date(GDateTime* date) {
    if (!date) return "unknown";
    GDateTime* utc = g_date_time_to_utc(date);
    char* text = g_date_time_format(utc, "%Y-%m-%d %H:%M:%S UTC");
    std::string out = text ? text : "unknown";
    g_free(text);
    g_date_time_unref(utc);
    g_date_time_unref(date);
    return out;
}

// Takes ownership of a g_malloc'd string and frees it; null becomes an empty string.
std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Text of one page before rendering; `render` escapes every field, and `accept` adds the button
// that trusts the certificate.
struct Page {
    std::string title;
    std::string lead;
    std::string address;
    std::vector<std::string> reasons;
    std::vector<std::pair<std::string, std::string>> facts;  // shown as a table
    std::string note;
    bool accept = false;
};

// Builds the whole document in one string; each button is a GET form carrying `do` and the page's
// token, which are the two parameters `on_decide_policy` reads back.
std::string render(const Page& page, const std::string& token) {
    const std::string action = std::string(app_origin) + std::string(action_path);
    auto button = [&](const char* what, const char* label, const char* css_class) {
        return "<form method=\"get\" action=\"" + escape(action) + "\"><input type=\"hidden\" name=\"do\" value=\"" +
               what + "\"><input type=\"hidden\" name=\"token\" value=\"" + token + "\"><button type=\"submit\" id=\"" +
               what + "\" class=\"" + css_class + "\">" + label + "</button></form>";
    };
    // The policy blocks scripts and loads and allows form submission only to the app scheme, so
    // the buttons are the page's only way out.
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
        // Nothing of the page's own may run or load: it shows text and submits its buttons to the shell.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "form-action app:\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
        escape(page.title) +
        "</title><style>"
        "html{color-scheme:light dark}"
        "body{font:15px/1.5 system-ui,sans-serif;margin:0;display:flex;min-height:100vh;align-items:center;"
        "justify-content:center;background:Canvas;color:CanvasText}"
        "main{max-width:40em;padding:2em}"
        "h1{font-size:1.6em;font-weight:600;margin:0 0 .6em}"
        ".address{font-family:monospace;word-break:break-all;opacity:.8}"
        ".reason{margin:.3em 0}"
        "table{border-collapse:collapse;margin:1em 0}th{text-align:left;padding:.1em 1em .1em 0;font-weight:600}"
        "td{word-break:break-all}"
        ".actions{display:flex;gap:.8em;flex-wrap:wrap;margin-top:1.5em}form{margin:0}"
        "button{font:inherit;padding:.45em 1.2em;border-radius:6px;border:1px solid #888;cursor:pointer}"
        ".primary{background:#3584e4;color:#fff;border-color:#3584e4}"
        ".danger{background:transparent;color:#c01c28;border-color:#c01c28}"
        "</style></head><body><main><h1>" +
        escape(page.title) + "</h1><p>" + escape(page.lead) + "</p><p class=\"address\">" + escape(page.address) +
        "</p>";
    for (const std::string& reason : page.reasons) html += "<p class=\"reason\">" + escape(reason) + "</p>";
    if (!page.facts.empty()) {
        html += "<table>";
        for (const auto& [name, value] : page.facts)
            html += "<tr><th>" + escape(name) + "</th><td>" + escape(value) + "</td></tr>";
        html += "</table>";
    }
    if (!page.note.empty()) html += "<p>" + escape(page.note) + "</p>";
    // Reload is offered on every page; accept appears only on certificate pages.
    html += "<div class=\"actions\">" + button("reload", "Reload", "primary");
    if (page.accept) html += button("accept", "Accept the risk and continue", "danger");
    html += "</div></main></body></html>";
    return html;
}

// Each call makes a fresh token, so buttons of an earlier page stop working, and marks the page as
// pending so that the next commit is taken for ours.
void show(ErrorPages& pages, const std::string& uri, const Page& page) {
    pages.token = random_hex(16);
    pages.page_pending = true;
    const std::string base = std::string(app_origin) + std::string(page_path);
    // Called from the failure signal, the engine keeps the failed address in the history in place of our page.
    webkit_web_view_load_alternate_html(pages.parts->view, render(page, pages.token).c_str(), uri.c_str(),
                                        base.c_str());
}

// Falls back to "This app" when no application name is set or it is empty.
std::string application_name() {
    const char* name = g_get_application_name();
    return name && *name ? name : "This app";
}

// Being offline is checked first and wins over the error's own cause; errors outside the listed
// resolver and I/O cases get the generic sentence.
std::string network_reason(const GError* error) {
    if (!g_network_monitor_get_network_available(g_network_monitor_get_default()))
        return "This computer is not connected to a network.";
    if (!error) return "The page could not be loaded.";
    if (error->domain == G_RESOLVER_ERROR) return "The server's name could not be found.";
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
                return "The server refused the connection.";
            case G_IO_ERROR_TIMED_OUT:
                return "The server took too long to answer.";
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE:
                return "The network could not reach the server.";
            case G_IO_ERROR_CONNECTION_CLOSED:
                return "The server closed the connection.";
            default:
                break;
        }
    }
    return "The page could not be loaded.";
}

// Whether our page is what the view shows now; the view reports the failed address for it.
bool still_shown(const ErrorPages& pages) {
    const char* uri = webkit_web_view_get_uri(pages.parts->view);
    // True only after our page has committed and while the view's address is still the failed one.
    return pages.shown && uri && pages.failing_uri == uri;
}

// Timer callback; it loads the failed address again only if our network error page is still up and
// no other load is under way.
gboolean retry_now(gpointer data) {
    auto& pages = *static_cast<ErrorPages*>(data);
    // The source ends by returning G_SOURCE_REMOVE, so its id is dropped first and nobody removes
    // it later.
    pages.retry = 0;
    // A load the user started decides for itself; its failure brings the page back with a new delay.
    if (still_shown(pages) && !pages.tls && !webkit_web_view_is_loading(pages.parts->view)) {
        g_debug("retrying %s", pages.failing_uri.c_str());
        webkit_web_view_load_uri(pages.parts->view, pages.failing_uri.c_str());
    }
    return G_SOURCE_REMOVE;
}

unsigned retry_delay(unsigned attempts) {
    // Doubles per attempt and caps: attempts 0, 1, 2, 5 give 1, 2, 4, 32 seconds; from 6 on, 64 is
    // cut to 60.
    return std::min(longest_retry_seconds, 1u << std::min(attempts, 6u));
}

void show_network_error(ErrorPages& pages, const std::string& uri, const GError* error) {
    // A repeat failure of the same address after a network error page counts up; a new address or
    // a previous certificate page restarts at 0, which means a 1 second delay.
    pages.attempts = (pages.failing_uri == uri && !pages.tls) ? pages.attempts + 1 : 0;
    pages.failing_uri = uri;
    pages.tls = false;
    // A network failure replaces any certificate page, so the accept button must have no
    // certificate left to trust.
    pages.certificate = {};
    const unsigned delay = retry_delay(pages.attempts);

    Page page;
    page.title = "Cannot reach " + host_of(uri);
    page.lead = application_name() + " could not load this address:";
    page.address = uri;
    page.reasons.push_back(network_reason(error));
    // The engine's own message follows the plain reason, in parentheses, only when it is not
    // empty.
    if (error && error->message && *error->message) page.reasons.push_back(std::string("(") + error->message + ")");
    page.note = "Trying again by itself in " + std::to_string(delay) + (delay == 1 ? " second" : " seconds") +
                ", and as soon as the network comes back.";
    g_debug("showing an error page for %s: %s", uri.c_str(), error ? error->message : "");
    show(pages, uri, page);

    // Only one retry timer may exist: a pending one is replaced by the new delay.
    if (pages.retry) g_source_remove(pages.retry);
    pages.retry = g_timeout_add_seconds(delay, retry_now, &pages);
}

// One sentence for each set flag, in table order; UNKNOWN_CA together with EXPIRED, for example,
// gives two lines.
std::vector<std::string> tls_reasons(GTlsCertificateFlags errors) {
    const std::pair<GTlsCertificateFlags, const char*> table[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "The certificate was not issued by an authority this computer trusts."},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "The certificate belongs to a different site."},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "The certificate is not valid yet. Check this computer's date."},
        {G_TLS_CERTIFICATE_EXPIRED, "The certificate has expired. Check this computer's date."},
        {G_TLS_CERTIFICATE_REVOKED, "The certificate has been revoked by its issuer."},
        {G_TLS_CERTIFICATE_INSECURE, "The certificate uses an insecure algorithm."},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "The certificate could not be checked."},
    };
    std::vector<std::string> out;
    for (auto [flag, text] : table)
        if (errors & flag) out.push_back(text);
    // Flags that match no entry still give the page one reason.
    if (out.empty()) out.push_back("The certificate could not be checked.");
    return out;
}

void show_tls_error(ErrorPages& pages, const std::string& uri, GTlsCertificate* certificate,
                    GTlsCertificateFlags errors) {
    // Certificate pages never retry by themselves, so any timer left from a network page is
    // removed and the count restarts.
    if (pages.retry) g_source_remove(pages.retry);
    pages.retry = 0;
    pages.attempts = 0;
    pages.failing_uri = uri;
    pages.tls = true;
    // Takes its own reference, because the signal's certificate is only lent for the call.
    pages.certificate = GRef<GTlsCertificate>::ref(certificate);

    const std::string host = host_of(uri);
    Page page;
    page.title = "Untrusted connection to " + host;
    page.lead = host + " presented a certificate that " + application_name() +
                " cannot trust, so the page was not loaded. Someone may be pretending to be this site.";
    page.address = uri;
    page.reasons = tls_reasons(errors);
    page.facts = {
        {"Issued to", take(g_tls_certificate_get_subject_name(certificate))},
        {"Issued by", take(g_tls_certificate_get_issuer_name(certificate))},
        {"Valid from", format_date(g_tls_certificate_get_not_valid_before(certificate))},
        {"Valid until", format_date(g_tls_certificate_get_not_valid_after(certificate))},
    };
    page.note = "Accepting trusts this certificate for " + host + " until " + application_name() + " quits.";
    page.accept = true;
    g_debug("showing a certificate error page for %s (flags %u)", uri.c_str(), static_cast<unsigned>(errors));
    show(pages, uri, page);
}

// Starts a load from an idle callback, after the current signal handler has returned; the view is
// referenced until then, and the destroy notify frees the `Load` whether or not the callback ran.
void load_later(WebKitWebView* view, const std::string& uri) {
    struct Load {
        GRef<WebKitWebView> view;
        std::string uri;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            auto& load = *static_cast<Load*>(data);
            webkit_web_view_load_uri(load.view.get(), load.uri.c_str());
            return G_SOURCE_REMOVE;
        },
        new Load{GRef<WebKitWebView>::ref(view), uri}, [](gpointer data) { delete static_cast<Load*>(data); });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto& pages = *static_cast<ErrorPages*>(data);
    // A cancelled load of the address a button started, with relaunches left, is started again
    // rather than shown; the count runs down from 5, and at zero the address is forgotten so later
    // cancellations fall to the silent case below.
    if (uri && !pages.relaunch.empty() && pages.relaunch == uri &&
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) && pages.relaunches > 0) {
        if (--pages.relaunches == 0) pages.relaunch.clear();
        load_later(view, uri);
        return FALSE;
    }
    // Not failures the user should see: a load replaced by another, a response handed to downloads or a plug-in.
    if (error &&
        (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)))
        return FALSE;
    // A failure without an address shows the page for the empty address.
    show_network_error(pages, uri ? uri : "", error);
    // TRUE stops other handlers, the engine's one-line error among them, since our page is shown
    // instead.
    return TRUE;
}

gboolean on_tls_error(WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                      gpointer data) {
    // Every certificate failure gets our page, and TRUE keeps the engine from showing its own.
    show_tls_error(*static_cast<ErrorPages*>(data), uri ? uri : "", certificate, errors);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& pages = *static_cast<ErrorPages*>(data);
    // Only commits matter: our page becomes shown, and any other document ends it.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // Any committed load ends relaunching, whether it is the button's load or another.
    pages.relaunch.clear();
    // The first commit after `show` is our page's own.
    if (pages.page_pending) {
        pages.page_pending = false;
        pages.shown = true;
        return;
    }
    // Any other document replaces our page: its retries and its certificate end with it.
    pages.shown = false;
    pages.failing_uri.clear();
    pages.token.clear();
    pages.certificate = {};
    pages.attempts = 0;
    if (pages.retry) g_source_remove(pages.retry);
    pages.retry = 0;
}

// When the network returns, a network error page retries at once instead of waiting for its timer;
// certificate pages and pages with a load already running are left alone.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto& pages = *static_cast<ErrorPages*>(data);
    if (!available || !still_shown(pages) || pages.tls || webkit_web_view_is_loading(pages.parts->view)) return;
    if (pages.retry) g_source_remove(pages.retry);
    pages.retry = 0;
    retry_now(&pages);
}

// The buttons of our page submit to an address of the shell that is never loaded. Only the page shown now can
// know its token, and only a user's click or key may use it: a page of another origin that navigates here, or a
// script, changes nothing.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Only navigation actions can carry a button's submission; responses and new windows pass on.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto& pages = *static_cast<ErrorPages*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!parsed) return FALSE;
    const std::string origin =
        std::string(g_uri_get_scheme(parsed)) + "://" + (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
    const bool ours = origin == app_origin && g_uri_get_path(parsed) == action_path;
    std::string what, token;
    if (ours && g_uri_get_query(parsed)) {
        // A query without `do` or `token` leaves them empty, and the empty `what` then fails the
        // check below.
        if (GHashTable* params = g_uri_parse_params(g_uri_get_query(parsed), -1, "&", G_URI_PARAMS_NONE, nullptr)) {
            auto get = [&](const char* key) {
                const char* value = static_cast<const char*>(g_hash_table_lookup(params, key));
                return std::string(value ? value : "");
            };
            what = get("do");
            token = get("token");
            g_hash_table_unref(params);
        }
    }
    g_uri_unref(parsed);
    // Any other navigation is left to the view's other handlers.
    if (!ours) return FALSE;
    // The action address is always ignored, even when the check below fails, so it never loads.
    webkit_policy_decision_ignore(decision);

    // Acts only for the page shown now, its current token, a user's gesture and one of the two
    // known actions.
    if (!still_shown(pages) || pages.token.empty() || token != pages.token ||
        !webkit_navigation_action_is_user_gesture(action) || (what != "reload" && what != "accept")) {
        g_warning("ignored an error page action that did not come from the page shown");
        return TRUE;
    }
    // The token answers once: a second submission from the same page is refused.
    pages.token.clear();
    if (what == "accept") {
        // Accept on a page without a certificate ends here, with no reload.
        if (!pages.tls || !pages.certificate) return TRUE;
        const std::string host = host_of(pages.failing_uri);
        // Trusts this exact certificate for the host of the failed address only, in the view's web
        // context.
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), pages.certificate.get(),
                                                          host.c_str());
        g_debug("trusting the certificate of %s until the app quits", host.c_str());
    }
    if (pages.retry) g_source_remove(pages.retry);
    pages.retry = 0;
    // The load started here may be cancelled by the engine while it finishes the form's own
    // navigation; `on_load_failed` then starts it again, at most 5 times.
    pages.relaunch = pages.failing_uri;
    pages.relaunches = 5;
    load_later(view, pages.failing_uri);
    return TRUE;
}

}  // namespace

// The state is owned by the view through object data and is deleted when the view is finalised,
// and its destructor then disconnects the monitor handler.
void attach_error_pages(Parts& parts) {
    auto* pages = new ErrorPages;
    pages->parts = &parts;
    parts.errors = pages;
    g_object_set_data_full(G_OBJECT(parts.view), "shell-error-pages", pages,
                           [](gpointer data) { delete static_cast<ErrorPages*>(data); });
    g_signal_connect(parts.view, "load-failed", G_CALLBACK(on_load_failed), pages);
    g_signal_connect(parts.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), pages);
    g_signal_connect(parts.view, "load-changed", G_CALLBACK(on_load_changed), pages);
    g_signal_connect(parts.view, "decide-policy", G_CALLBACK(on_decide_policy), pages);
    pages->network_handler =
        g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), pages);
}

// False when no error pages were attached.
bool showing_error_page(const Parts& parts) {
    return parts.errors && still_shown(*parts.errors);
}

// On our page, this loads the failed address directly instead of reloading the view, and it
// removes the pending timer so that it cannot start a second load.
void reload(Parts& parts) {
    if (showing_error_page(parts)) {
        ErrorPages& pages = *parts.errors;
        if (pages.retry) g_source_remove(pages.retry);
        pages.retry = 0;
        webkit_web_view_load_uri(parts.view, pages.failing_uri.c_str());
    } else {
        webkit_web_view_reload(parts.view);
    }
}

}  // namespace shell::view
