#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/bridge_args.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BuiltinCall, BytesComeAsABufferOfTheCallOrAsAnArrayOfIntegers) {
    const struct {
        const char* contents;
        std::vector<Bytes> buffers;
        std::optional<Bytes> expected;  // nullopt: rejected
    } cases[] = {
        {"[0, 1, 255]", {}, Bytes{0, 1, 255}},
        {"[]", {}, Bytes{}},
        {R"({"$bytes": 0})", {{9, 8, 7}}, Bytes{9, 8, 7}},
        {R"({"$bytes": 1})", {{1}, {2, 2}}, Bytes{2, 2}},
        {R"({"$bytes": 0})", {{}}, Bytes{}},
        {R"({"$bytes": 1})", {{1}}, std::nullopt},
        {R"({"$bytes": 0})", {}, std::nullopt},
        {R"({"$bytes": -1})", {{1}}, std::nullopt},
        {R"({"$bytes": 0.5})", {{1}}, std::nullopt},
        {R"({"$bytes": "0"})", {{1}}, std::nullopt},
        {R"({"$bytes": 0, "more": 1})", {{1}}, std::nullopt},
        {R"({"0": 1})", {}, std::nullopt},
        {"[256]", {}, std::nullopt},
        {"[-1]", {}, std::nullopt},
        {"[1.5]", {}, std::nullopt},
        {"\"AAE=\"", {}, std::nullopt},
        {"null", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        auto buffers = c.buffers;
        auto call = shell::read_builtin_call(
            "shell:fs|write_file", std::string(R"({"path": "/d/a.bin", "contents": )") + c.contents + "}", buffers);
        if (!c.expected) {
            ASSERT_FALSE(call);
            EXPECT_EQ(call.error().message, "invalid args: `contents` must be bytes");
            continue;
        }
        ASSERT_TRUE(call) << call.error().message;
        EXPECT_EQ(call->function, shell::Builtin::write_file);
        EXPECT_EQ(call->path, "/d/a.bin");
        EXPECT_EQ(call->contents, *c.expected);
    }
}

TEST(BuiltinCall, UnknownNamesAndUnreadableArgumentsAreRefusedWithTheirReason) {
    std::vector<Bytes> none;
    const std::pair<std::string, std::string> cases[] = {
        {"shell:fs|remove", "command shell:fs|remove not found"},
        {"shell:fs|", "command shell:fs| not found"},
        {"shell:window|is_fullscreen\n", "command shell:window|is_fullscreen\n not found"},
    };
    for (const auto& [command, message] : cases) {
        auto call = shell::read_builtin_call(command, "{}", none);
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().message, message);
    }
    const std::pair<std::string, std::string> args[] = {
        {"{", "invalid args: "},
        {"{} []", "invalid args: "},
        {std::string("{}\0[]", 5), "invalid args: "},
        {R"({"path": 1})", "invalid args: `path` must be a string"},
        {R"(["/d/a.txt"])", "invalid args: `path` must be a string"},
    };
    for (const auto& [text, message] : args) {
        SCOPED_TRACE(text);
        auto call = shell::read_builtin_call("shell:fs|read_file", text, none);
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().message.rfind(message, 0), 0u) << call.error().message;
    }
}

}  // namespace
