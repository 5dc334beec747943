#include "shell/intake.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

namespace shell {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(data.data() + got, bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace shell

namespace shell::bridge {

namespace {

constexpr const char* arrival_key = "shell-intake-arrival";
constexpr const char* judged_key = "shell-intake-judged";  // the early handler has seen the request

}  // namespace

namespace {

// A key and a self-signed certificate for 127.0.0.1, made for this run only: they live in memory and are trusted
// by this app's network process alone, for that one address.
Result<GTlsCertificate*> make_certificate() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_datum_t key_pem{}, crt_pem{};
    std::optional<std::string> failure;
    auto check = [&](int code, const char* what) {
        if (code < 0 && !failure) failure = std::string(what) + ": " + gnutls_strerror(code);
        return code >= 0;
    };
    const time_t now = std::time(nullptr);
    unsigned char serial[16];
    getrandom(serial, sizeof serial, 0);
    serial[0] &= 0x7f;  // a positive number
    const unsigned char loopback[4] = {127, 0, 0, 1};
    check(gnutls_x509_privkey_init(&key), "key") &&
        check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "key") &&
        check(gnutls_x509_crt_init(&crt), "certificate") && check(gnutls_x509_crt_set_version(crt, 3), "version") &&
        check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial") &&
        check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "validity") &&
        check(gnutls_x509_crt_set_expiration_time(crt, now + 398 * 24 * 3600), "validity") &&
        check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9), "name") &&
        check(
            gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback, GNUTLS_FSAN_SET),
            "address") &&
        check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints") &&
        check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage") &&
        check(gnutls_x509_crt_set_key(crt, key), "certificate") &&
        check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signature") &&
        check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &crt_pem), "export") &&
        check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_pem),
              "export");
    GTlsCertificate* certificate = nullptr;
    if (!failure) {
        std::string pem(reinterpret_cast<const char*>(crt_pem.data), crt_pem.size);
        pem.append(reinterpret_cast<const char*>(key_pem.data), key_pem.size);
        GError* error = nullptr;
        certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
        if (!certificate) failure = error ? error->message : "unreadable certificate";
        g_clear_error(&error);
        std::fill(pem.begin(), pem.end(), '\0');
    }
    if (key_pem.data) {
        std::memset(key_pem.data, 0, key_pem.size);
        gnutls_free(key_pem.data);
    }
    if (crt_pem.data) gnutls_free(crt_pem.data);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    if (failure) return fail("cannot make the loopback certificate: " + *failure);
    return certificate;
}

}  // namespace

// One request's slice while its body arrives.
struct Intake::Arrival {
    std::string id;
    std::size_t index = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t written = 0;
};

struct IntakeServer {
    static void headers(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
        static_cast<Intake*>(self)->headers(message, path);
    }
    static void finish(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
        static_cast<Intake*>(self)->finish(message);
    }
    static void chunk(SoupServerMessage* message, GBytes* chunk, gpointer self) {
        gsize size = 0;
        const void* data = g_bytes_get_data(chunk, &size);
        static_cast<Intake*>(self)->chunk(message, data, size);
    }
    static void aborted(SoupServer*, SoupServerMessage* message, gpointer self) {
        static_cast<Intake*>(self)->aborted(message);
    }
    static void started(SoupServer*, SoupServerMessage* message, gpointer self) {
        static_cast<Intake*>(self)->started(message);
    }
};

namespace {

// Ends a request that is refused: its connection is closed before any of its body is read, so a refused sender
// costs neither memory nor time. (The message is gone afterwards.) An HTTP/2 connection (only when the environment
// asks libsoup for it) cannot be taken from the server: the refusal is answered, and the connection closed after.
void refuse(SoupServerMessage* message) {
    if (soup_server_message_get_http_version(message) == SOUP_HTTP_2_0) {
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
        soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN, nullptr);
        return;
    }
    if (GIOStream* stream = soup_server_message_steal_connection(message)) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
}

void close_server(SoupServer* server) {
    // Owning the context makes closing a connection in its handshake fail at once instead of waiting on its peer.
    const bool acquired = g_main_context_acquire(nullptr);
    soup_server_disconnect(server);
    g_object_unref(server);
    if (acquired) g_main_context_release(nullptr);
}

}  // namespace

Intake::~Intake() {
    if (stop_source_) g_source_remove(stop_source_);
    if (server_) close_server(server_);
    if (certificate_) g_object_unref(certificate_);
}

Result<> Intake::listen() {
    if (server_) return {};
    if (!certificate_) {
        auto certificate = make_certificate();
        if (!certificate) return std::unexpected(certificate.error());
        certificate_ = *certificate;
        if (context_) webkit_web_context_allow_tls_certificate_for_host(context_, certificate_, "127.0.0.1");
    }
    SoupServer* server = soup_server_new("tls-certificate", certificate_, "server-header", nullptr, nullptr);
    soup_server_add_early_handler(server, nullptr, IntakeServer::headers, this, nullptr);
    soup_server_add_handler(server, nullptr, IntakeServer::finish, this, nullptr);
    g_signal_connect(server, "request-aborted", G_CALLBACK(IntakeServer::aborted), this);
    g_signal_connect(server, "request-started", G_CALLBACK(IntakeServer::started), this);
    GError* error = nullptr;
    if (!soup_server_listen_local(
            server, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
            &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(server);
        return fail("cannot listen on the loopback address: " + message);
    }
    GSList* uris = soup_server_get_uris(server);
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    server_ = server;
    base_ = "https://127.0.0.1:" + std::to_string(port);
    return {};
}

void Intake::stop_when_idle() {
    if (!receipts_.empty() || !server_ || stop_source_) return;
    // Not from within the server's own callbacks: from the loop, and only if nothing was opened meanwhile.
    stop_source_ = g_idle_add(
        [](gpointer data) {
            auto* self = static_cast<Intake*>(data);
            self->stop_source_ = 0;
            if (self->receipts_.empty() && self->server_) {
                close_server(self->server_);
                self->server_ = nullptr;
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void Intake::drop(std::map<std::string, Receipt>::iterator it) {
    held_ -= it->second.request.size;
    receipts_.erase(it);
    stop_when_idle();
}

Result<Intake::Opened> Intake::open(Request request) {
    if (request.size == 0 || request.size > max_held || request.slice == 0 ||
        (request.size - 1) / request.slice + 1 > max_slices)
        return fail("malformed bridge message");
    // Room is made from receipts still under way, oldest first; complete ones wait for their calls.
    while (held_ + request.size > max_held) {
        auto oldest = receipts_.end();
        for (auto it = receipts_.begin(); it != receipts_.end(); ++it)
            if (!it->second.complete() && (oldest == receipts_.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == receipts_.end()) return fail("too much is being sent to the app at once");
        drop(oldest);
    }
    if (auto listening = listen(); !listening) return std::unexpected(listening.error());
    Receipt receipt;
    receipt.order = next_++;
    receipt.slices.assign((request.size - 1) / request.slice + 1, 0);
    receipt.request = std::move(request);
    held_ += receipt.request.size;
    std::string id = random_hex(16);
    receipts_.emplace(id, std::move(receipt));
    return Opened{id, base_ + "/" + id};
}

Result<std::vector<std::uint8_t>> Intake::take(const std::string& id, const void* window) {
    auto it = receipts_.find(id);
    if (it == receipts_.end() || it->second.request.window != window)
        return fail("the call's data was not received in full");
    const bool complete = it->second.complete();
    std::vector<std::uint8_t> bytes = std::move(it->second.bytes);
    drop(it);
    if (!complete) return fail("the call's data was not received in full");
    return bytes;
}

void Intake::release(const std::string& id, const void* window) {
    auto it = receipts_.find(id);
    if (it != receipts_.end() && it->second.request.window == window) drop(it);
}

void Intake::forget(const void* window) {
    for (auto it = receipts_.begin(); it != receipts_.end();) {
        auto next = std::next(it);
        if (it->second.request.window == window) drop(it);
        it = next;
    }
}

void Intake::started(SoupServerMessage* message) {
    // Whatever happens to this request, its body is never gathered by the server: not even for a request the server
    // itself refuses on its headers (an absolute address, a path that climbs), which never reaches the early handler.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
    g_signal_connect(
        message, "got-headers", G_CALLBACK(+[](SoupServerMessage* message, gpointer) {
            if (!g_object_get_data(G_OBJECT(message), judged_key) && soup_server_message_get_status(message) != 0)
                refuse(message);
        }),
        nullptr);
}

void Intake::headers(SoupServerMessage* message, const char* path) {
    g_object_set_data(G_OBJECT(message), judged_key, GINT_TO_POINTER(1));
    // /<id>/<offset>
    const std::string_view text = path ? path : "";
    const std::size_t slash = text.find('/', 1);
    if (!text.starts_with('/') || slash == std::string_view::npos) return refuse(message);
    const std::string id(text.substr(1, slash - 1));
    auto it = receipts_.find(id);
    if (it == receipts_.end()) return refuse(message);
    Receipt& receipt = it->second;
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
    const char* origin = soup_message_headers_get_one(request_headers, "Origin");
    if (!origin || receipt.request.origin != origin ||
        std::strcmp(soup_server_message_get_method(message), "POST") != 0)
        return refuse(message);

    const std::string_view digits = text.substr(slash + 1);
    std::size_t offset = 0;
    bool number = !digits.empty() && digits.size() <= 10;
    for (char c : digits) {
        number = number && c >= '0' && c <= '9';
        if (number) offset = offset * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!number || offset % receipt.request.slice != 0 || offset >= receipt.request.size) return refuse(message);
    const std::size_t index = offset / receipt.request.slice;
    const std::size_t length = std::min(receipt.request.slice, receipt.request.size - offset);
    // Each slice once, and announced with its exact length: the body can be no longer than the slice.
    if (receipt.slices[index] != 0 ||
        soup_message_headers_get_encoding(request_headers) != SOUP_ENCODING_CONTENT_LENGTH ||
        static_cast<std::size_t>(soup_message_headers_get_content_length(request_headers)) != length)
        return refuse(message);

    receipt.slices[index] = 1;
    // Untouched until a slice really arrives: opening a receipt costs nothing.
    if (receipt.bytes.empty()) receipt.bytes.resize(receipt.request.size);
    // Only the page's own origin may read the answer: the relay learns whether its slice was taken.
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Access-Control-Allow-Origin",
                                 origin);
    auto* arrival = new Arrival{id, index, offset, length};
    g_object_set_data_full(G_OBJECT(message), arrival_key, arrival,
                           [](gpointer data) { delete static_cast<Arrival*>(data); });
    // Straight into the receipt.
    g_signal_connect(message, "got-chunk", G_CALLBACK(IntakeServer::chunk), this);
}

void Intake::chunk(SoupServerMessage* message, const void* data, std::size_t size) {
    auto* arrival = static_cast<Arrival*>(g_object_get_data(G_OBJECT(message), arrival_key));
    if (!arrival) return;
    auto it = receipts_.find(arrival->id);
    // The server reads no more than the announced length; a dropped receipt takes nothing more.
    if (it == receipts_.end() || size > arrival->length - arrival->written) return;
    std::memcpy(it->second.bytes.data() + arrival->offset + arrival->written, data, size);
    arrival->written += size;
}

void Intake::finish(SoupServerMessage* message) {
    auto* arrival = static_cast<Arrival*>(g_object_get_data(G_OBJECT(message), arrival_key));
    auto it = arrival ? receipts_.find(arrival->id) : receipts_.end();
    if (it == receipts_.end()) return soup_server_message_set_status(message, SOUP_STATUS_GONE, nullptr);
    if (arrival->written != arrival->length) {
        // A slice that cannot be completed any more: its call fails, so the receipt goes now.
        drop(it);
        return soup_server_message_set_status(message, SOUP_STATUS_BAD_REQUEST, nullptr);
    }
    it->second.slices[arrival->index] = 2;
    ++it->second.received;
    soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
}

void Intake::aborted(SoupServerMessage* message) {
    // A sender that went away mid-slice leaves a receipt that can never be completed.
    auto* arrival = static_cast<Arrival*>(g_object_get_data(G_OBJECT(message), arrival_key));
    if (!arrival) return;
    if (auto it = receipts_.find(arrival->id); it != receipts_.end() && it->second.slices[arrival->index] != 2)
        drop(it);
}

}  // namespace shell::bridge
