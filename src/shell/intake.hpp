// Large byte buffers of bridge calls, received over HTTPS on the loopback address instead of as script messages.
//
// Script messages carry bytes to the UI process only as text, and the engine moves a large message slowly; a fetch
// from the relay's private world to 127.0.0.1 moves a Blob without the web process ever reading it, and several
// slices at once. The relay asks for a receipt by script message (so the origin and window are those the bridge
// judged), sends the slices to the receipt's unguessable address, and then names the receipt in its call. Each slice
// is taken once, from the origin that asked, at the offset and length the receipt expects; a call may only take the
// complete receipt of its own window. A request that breaks any of this loses its connection before its body is
// read. The endpoint listens only while receipts are open, so no connection outlives the transfers it was for.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/error.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GTlsCertificate GTlsCertificate;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace shell {
// Hex text of `bytes` bytes from the system's random source: tokens and names no one can guess.
std::string random_hex(std::size_t bytes);
}  // namespace shell

namespace shell::bridge {

class Intake {
  public:
    // What one receipt expects. `window` only identifies the window that asked; it is never dereferenced.
    struct Request {
        const void* window = nullptr;
        std::string origin;
        std::size_t size = 0;
        std::size_t slice = 0;
    };
    struct Opened {
        std::string id;
        std::string address;  // slices go to <address>/<offset>
    };

    // The web context whose network process may trust the endpoint's certificate; the endpoint itself starts with
    // the first receipt.
    explicit Intake(WebKitWebContext* context) : context_(context) {}
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    Result<Opened> open(Request request);
    // The bytes of the complete receipt `id` opened for `window`; the receipt is gone afterwards either way.
    Result<std::vector<std::uint8_t>> take(const std::string& id, const void* window);
    // Lets go of a receipt of `window` that no call will take (its sender gave up, or its call was refused).
    void release(const std::string& id, const void* window);
    // Lets go of every receipt of `window` (its page or the window itself is gone).
    void forget(const void* window);
    // Whether the endpoint is listening (for tests).
    bool listening() const { return server_ != nullptr; }

    // What all open receipts may hold together; past it the oldest are dropped (their calls fail).
    static constexpr std::size_t max_held = 512 * 1024 * 1024;
    // The most slices one receipt may be cut into.
    static constexpr std::size_t max_slices = 64;

  private:
    struct Receipt {
        Request request;
        std::uint64_t order = 0;
        std::vector<std::uint8_t> bytes;   // allocated with the first slice that arrives
        std::vector<std::uint8_t> slices;  // per slice: 0 waiting, 1 arriving, 2 received
        std::size_t received = 0;
        bool complete() const { return received == slices.size(); }
    };
    struct Arrival;

    friend struct IntakeServer;

    Result<> listen();
    // Stops listening, from the event loop, once no receipt is open.
    void stop_when_idle();
    void drop(std::map<std::string, Receipt>::iterator it);
    // The server's steps of one request: its headers (before any byte of the body is read), each piece of its body,
    // its end, or its loss.
    void started(SoupServerMessage* message);
    void headers(SoupServerMessage* message, const char* path);
    void chunk(SoupServerMessage* message, const void* data, std::size_t size);
    void finish(SoupServerMessage* message);
    void aborted(SoupServerMessage* message);

    WebKitWebContext* context_;
    GTlsCertificate* certificate_ = nullptr;  // made once per run
    SoupServer* server_ = nullptr;
    unsigned stop_source_ = 0;
    std::string base_;  // https://127.0.0.1:<port>
    std::map<std::string, Receipt> receipts_;
    std::size_t held_ = 0;
    std::uint64_t next_ = 0;
};

}  // namespace shell::bridge
