// The loopback intake over real HTTPS: what it takes, from whom, and what a call gets back.
#include "shell/intake.hpp"

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using shell::bridge::Intake;

const std::string origin = "https://site.example";
char window = 0, other_window = 0;

struct Posted {
    long status = 0;
    std::string allowed_origin;  // Access-Control-Allow-Origin of the answer
};

size_t header_line(char* data, size_t size, size_t count, void* out) {
    const std::string line(data, size * count);
    const std::string name = "access-control-allow-origin:";
    if (g_ascii_strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        std::string value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<Posted*>(out)->allowed_origin = value;
    }
    return size * count;
}

// Sends `body` to `address` as a page would (with `from` as its Origin, when given), while this thread runs the
// intake's event loop.
Posted send(const std::string& address, const std::string& body, const char* from = origin.c_str(),
            const char* method = "POST", bool chunked = false, const char* target = nullptr) {
    Posted posted;
    std::atomic<bool> done{false};
    std::thread client([&] {
        CURL* curl = curl_easy_init();
        curl_slist* headers = nullptr;
        if (from) headers = curl_slist_append(headers, (std::string("Origin: ") + from).c_str());
        if (chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
        if (std::string(method) == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            if (!chunked) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (target) curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, target);
        // The intake's certificate is made for the app's network process alone; the test checks no identity.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &posted);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &posted.status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    client.join();
    return posted;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + (i >> 9)) % 256);
    return bytes;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Runs the event loop until nothing is left to do at once (the intake's own idle work included).
void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(Intake, SlicesInAnyOrderMakeTheWholeBufferForItsOwnWindowOnce) {
    Intake intake(nullptr);
    const std::string bytes = pattern(2500);
    auto opened = intake.open({&window, origin, bytes.size(), 1000});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->address.starts_with("https://127.0.0.1:")) << opened->address;
    EXPECT_EQ(opened->id.size(), 32u);
    // The last slice is the shorter rest.
    for (std::size_t at : {2000u, 0u, 1000u}) {
        const Posted posted = send(opened->address + "/" + std::to_string(at), bytes.substr(at, 1000));
        EXPECT_EQ(posted.status, 204) << at;
        EXPECT_EQ(posted.allowed_origin, origin);
    }
    auto taken = intake.take(opened->id, &window);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(text(*taken) == bytes);
    EXPECT_FALSE(intake.take(opened->id, &window)) << "a receipt is taken once";

    // Another window, or a call before the last slice, gets nothing, and the receipt is gone; so does one its
    // sender gave up on.
    for (int step = 0; step < 3; ++step) {
        auto again = intake.open({&window, origin, bytes.size(), 1000});
        ASSERT_TRUE(again);
        if (step == 1) {
            EXPECT_EQ(send(again->address + "/0", bytes.substr(0, 1000)).status, 204);
        }
        if (step == 2) {
            intake.forget(&other_window);
            intake.release(again->id, &other_window);
            EXPECT_EQ(send(again->address + "/0", bytes.substr(0, 1000)).status, 204) << "not its window's";
            intake.release(again->id, &window);
            EXPECT_EQ(send(again->address + "/1000", bytes.substr(1000, 1000)).status, 0);
        } else {
            EXPECT_FALSE(intake.take(again->id, step == 0 ? &other_window : &window));
        }
        EXPECT_FALSE(intake.take(again->id, &window));
    }
}

TEST(Intake, RefusedRequestsLoseTheirConnection) {
    Intake intake(nullptr);
    auto opened = intake.open({&window, origin, 3000, 1000});
    ASSERT_TRUE(opened);
    const std::string& at = opened->address;
    const std::string base = at.substr(0, at.rfind('/'));
    const std::string slice(1000, 'x');
    struct Case {
        const char* what;
        std::string address, body;
        const char* from;
        const char* method;
    };
    const Case cases[] = {
        {"an unknown receipt", base + "/" + std::string(32, '0') + "/0", slice, origin.c_str(), "POST"},
        {"no offset", at, slice, origin.c_str(), "POST"},
        {"another origin", at + "/0", slice, "https://other.example", "POST"},
        {"no origin", at + "/0", slice, nullptr, "POST"},
        {"not a post", at + "/0", "", origin.c_str(), "GET"},
        {"an offset inside a slice", at + "/500", slice, origin.c_str(), "POST"},
        {"an offset past the end", at + "/3000", slice, origin.c_str(), "POST"},
        {"not a number", at + "/1e3", slice, origin.c_str(), "POST"},
        {"a slice too short", at + "/0", slice.substr(1), origin.c_str(), "POST"},
        {"a slice too long", at + "/1000", slice + "x", origin.c_str(), "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.address, c.body, c.from, c.method).status, 0);
    }
    // A body of unannounced length, however short; requests the server itself finds malformed (an absolute address,
    // a path that climbs), whose bodies it would otherwise read whole.
    EXPECT_EQ(send(at + "/0", slice, origin.c_str(), "POST", true).status, 0);
    const std::string id_path = at.substr(base.size());
    for (const std::string& target : {"http://127.0.0.1" + id_path + "/0", id_path + "/../0"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(send(at + "/0", slice, origin.c_str(), "POST", false, target.c_str()).status, 0);
    }
    // Each slice once: a second copy is refused, even with the same bytes; the first still counts.
    EXPECT_EQ(send(at + "/1000", slice).status, 204);
    EXPECT_EQ(send(at + "/1000", slice).status, 0);
    EXPECT_EQ(send(at + "/0", slice).status, 204);
    EXPECT_EQ(send(at + "/2000", slice).status, 204);
    auto taken = intake.take(opened->id, &window);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(text(*taken) == slice + slice + slice);
}

TEST(Intake, ListensOnlyWhileReceiptsAreOpen) {
    Intake intake(nullptr);
    EXPECT_FALSE(intake.listening());
    auto opened = intake.open({&window, origin, 10, 10});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(intake.listening());
    EXPECT_EQ(send(opened->address + "/0", "0123456789").status, 204);
    ASSERT_TRUE(intake.take(opened->id, &window));
    settle();
    EXPECT_FALSE(intake.listening());
    // Nothing answers there any more; the next receipt listens again, until its window forgets it.
    EXPECT_EQ(send(opened->address + "/0", "0123456789").status, 0);
    auto next = intake.open({&window, origin, 10, 10});
    ASSERT_TRUE(next);
    EXPECT_EQ(send(next->address + "/0", "0123456789").status, 204);
    intake.forget(&window);
    EXPECT_FALSE(intake.take(next->id, &window));
    settle();
    EXPECT_FALSE(intake.listening());
}

TEST(Intake, OpensOnlyReceiptsItCanHoldAndKeepsTheCompleteOnes) {
    Intake intake(nullptr);
    struct Case {
        const char* what;
        std::size_t size, slice;
    };
    const Case cases[] = {
        {"nothing", 0, 1000},
        {"no slice size", 1000, 0},
        {"too many slices", 1000 * (Intake::max_slices + 1), 1000},
        {"more than it may hold", Intake::max_held + 1, Intake::max_held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(intake.open({&window, origin, c.size, c.slice}));
    }
    // A complete receipt waits for its call whatever comes after it; one under way makes room.
    auto complete = intake.open({&window, origin, 1000, 1000});
    ASSERT_TRUE(complete);
    EXPECT_EQ(send(complete->address + "/0", pattern(1000)).status, 204);
    const std::size_t slice = Intake::max_held / Intake::max_slices + 1;
    EXPECT_FALSE(intake.open({&window, origin, Intake::max_held - 999, slice}));
    auto large = intake.open({&window, origin, Intake::max_held - 1000, slice});
    ASSERT_TRUE(large) << large.error().message;
    auto small = intake.open({&window, origin, 1, 1});
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_FALSE(intake.take(large->id, &window));
    auto taken = intake.take(complete->id, &window);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(text(*taken) == pattern(1000));
}

}  // namespace
