/*
 * Checks the two readers that turn a command's JSON argument text into download parameters:
 * read_download_file_params yields a URL and a file name, and read_binary_download_params yields a
 * file name and bytes. Each reader returns an expected-like value, so the tests either check
 * has_value() and compare the value with an aggregate through operator==, or inspect error().
 * Rejections go through expect_rejected, which requires a fixed prefix for each command and a
 * fragment of the reader's description. The binary reader is also given a list of carried byte
 * buffers, which a {"$bytes": n} placeholder can name in place of the array, and it must read byte
 * arrays many megabytes long.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/params.hpp"

namespace {

using kesp::BinaryDownloadParams;
using kesp::DownloadFileParams;
using kesp::read_binary_download_params;
using kesp::read_download_file_params;

// Every failure of the file reader starts with this prefix, and the binary prefix below does the
// same for its own command.
const std::string file_prefix = "invalid args `params` for command `download_file`: ";
const std::string binary_prefix = "invalid args `params` for command `download_file_by_binary`: ";

// A rejected argument object and a part of the reader's description.
struct Rejected {
    // what labels the case in the trace, args is the whole argument text, and description is a
    // fragment that must appear somewhere in the error.
    const char* what;
    std::string args;
    std::string description;
};

// The binary reader is also called with a buffer list, so its bare name cannot stand for the
// one-argument call when it is handed to a template; the lambda fixes that call.
const auto read_binary = [](const std::string& args) { return read_binary_download_params(args); };

// Takes any callable that accepts the argument text, so both readers and the buffer-carrying
// lambdas share this helper.
template <class Read>
void expect_rejected(Read read, const std::string& prefix, const Rejected& c) {
    SCOPED_TRACE(c.what);
    const auto params = read(c.args);
    // ASSERT stops the helper when a case is accepted, so error() is never called on a value.
    ASSERT_FALSE(params.has_value()) << c.args;
    // rfind from position 0 only looks for the prefix at the very start, so a result of 0 means
    // the error begins with it.
    EXPECT_EQ(params.error().rfind(prefix, 0), 0u) << params.error();
    // Only containment is checked, which leaves the position suffix and other wording free; one
    // exact text is pinned separately in the rejection test.
    EXPECT_NE(params.error().find(c.description), std::string::npos) << params.error();
}

// The object form may list members in any order and may carry unknown members, which are skipped
// even when they are nested or null. The array form takes the fields in declaration order, url
// then filename. Members of the outer object other than params are ignored, even when a "params"
// key sits deeper inside them.
TEST(ReadDownloadFileParams, ReadsTheObjectAndTheArrayForm) {
    const DownloadFileParams pdf{"https://example.org/files/a.pdf", "a.pdf"};
    const struct {
        const char* what;
        std::string args;
        DownloadFileParams expected;
    } cases[] = {
        {"object", R"({"params": {"url": "https://example.org/files/a.pdf", "filename": "a.pdf"}})", pdf},
        {"object, other order", R"({"params":{"filename":"a.pdf","url":"https://example.org/files/a.pdf"}})", pdf},
        {"array in declaration order", R"({"params": ["https://example.org/files/a.pdf", "a.pdf"]})", pdf},
        {"unknown members of the record",
         R"({"params": {"size": 3, "url": "https://example.org/files/a.pdf", "meta": {"x": [1, {}]},
                        "filename": "a.pdf", "binary": null}})",
         pdf},
        {"other members of the argument object",
         R"({"before": [1, {"params": 0}], "params": {"url": "https://example.org/files/a.pdf", "filename": "a.pdf"},
             "after": "params"})",
         pdf},
        {"escapes",
         R"({"params": {"url": "https:\/\/example.org\/?q=a%20b", "filename": "r\u00e9sum\u00e9 \"1\".pdf"}})",
         {"https://example.org/?q=a%20b", "r\xc3\xa9sum\xc3\xa9 \"1\".pdf"}},
        {"empty texts are the command's concern", R"({"params": {"url": "", "filename": ""}})", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto params = read_download_file_params(c.args);
        // On failure the stream shows the reader's error text, and ASSERT keeps *params from being
        // read on an error.
        ASSERT_TRUE(params.has_value()) << params.error();
        EXPECT_EQ(*params, c.expected);
    }
}

// Each rejection keeps the file command's prefix, whether the fault is in the JSON syntax, the
// outer object, the params value or a single field. Duplicate keys are refused at both levels
// instead of letting the last one win, and the array form must have exactly two elements.
TEST(ReadDownloadFileParams, RejectsWithTheInvalidArgumentsMessage) {
    const Rejected cases[] = {
        {"no params", R"({"url": "https://example.org/", "filename": "a"})", "missing field `params`"},
        {"params null", R"({"params": null})", "invalid type: null, expected struct DownloadFileParams"},
        {"params a string", R"({"params": "https://example.org/"})",
         R"(invalid type: string "https://example.org/", expected struct DownloadFileParams)"},
        {"params given twice", R"({"params": ["u", "f"], "params": ["u", "f"]})", "duplicate field `params`"},
        {"no url", R"({"params": {"filename": "a"}})", "struct DownloadFileParams: missing field `url`"},
        {"no filename", R"({"params": {"url": "u"}})", "struct DownloadFileParams: missing field `filename`"},
        {"url given twice", R"({"params": {"url": "u", "url": "v", "filename": "a"}})", "duplicate field `url`"},
        {"filename a number", R"({"params": {"url": "u", "filename": 5}})",
         "struct DownloadFileParams: invalid type: integer `5`, expected a string"},
        {"url a boolean", R"({"params": {"url": true, "filename": "a"}})", "invalid type: boolean `true`"},
        {"url an array", R"({"params": {"url": ["u"], "filename": "a"}})", "invalid type: array, expected a string"},
        {"array, one field", R"({"params": ["u"]})",
         "invalid length 1, expected struct DownloadFileParams with 2 elements"},
        {"array, no field", R"({"params": []})", "invalid length 0"},
        {"array, three fields", R"({"params": ["u", "f", "g"]})", "too many elements"},
        {"array, wrong order of types", R"({"params": [5, "a"]})", "invalid type: integer `5`, expected a string"},
        {"argument object an array", R"([{"url": "u", "filename": "a"}])", "invalid type: array"},
        {"argument object null", "null", "invalid type: null"},
        {"no text", "", "the document is empty"},
        {"text after the object", R"({"params": ["u", "f"]} {})", "trailing characters"},
        {"broken JSON", R"({"params": ["u", "f"})", "expected `,` or `]` after an array element"},
    };
    for (const Rejected& c : cases) expect_rejected(read_download_file_params, file_prefix, c);

    const auto exact = read_download_file_params(R"({"params": {"url": "u", "filename": 5}})");
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error(), file_prefix +
                                 "struct DownloadFileParams: invalid type: integer `5`, expected a string at line 1 "
                                 "column 37");
}

// Bytes may have any JSON whitespace around elements and commas, in either form, and an empty
// array yields an empty byte vector. The values cover both ends of the 0 to 255 range and every
// digit count.
TEST(ReadBinaryDownloadParams, ReadsTheBytes) {
    const struct {
        const char* what;
        std::string args;
        BinaryDownloadParams expected;
    } cases[] = {
        {"object",
         R"({"params": {"filename": "a.bin", "binary": [0, 1, 9, 10, 99, 100, 127, 128, 200, 255]}})",
         {"a.bin", {0, 1, 9, 10, 99, 100, 127, 128, 200, 255}}},
        {"as the page sends it",
         R"({"params":{"filename":"a.bin","binary":[104,105,0,255,10]}})",
         {"a.bin", {104, 105, 0, 255, 10}}},
        {"array form", R"({"params": ["a.bin", [1, 2]]})", {"a.bin", {1, 2}}},
        {"binary first, unknown members",
         R"({"params": {"binary": [7], "type": "image/png", "filename": "a.png"}})",
         {"a.png", {7}}},
        {"empty", R"({"params": {"filename": "empty.txt", "binary": []}})", {"empty.txt", {}}},
        {"empty with whitespace", "{\"params\": {\"filename\": \"e\", \"binary\": [ \n\t]}}", {"e", {}}},
        {"whitespace between bytes",
         "{\"params\": {\"filename\": \"w\", \"binary\": [ 1 ,\n\t2\r\n, 3 ]}}",
         {"w", {1, 2, 3}}},
        {"whitespace before the last byte",
         R"({"params": {"filename": "w", "binary": [1,2,   30]}})",
         {"w", {1, 2, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto params = read_binary_download_params(c.args);
        ASSERT_TRUE(params.has_value()) << params.error();
        EXPECT_EQ(*params, c.expected);
    }
}

// Only integers from 0 to 255 count as bytes. A number with a fraction, an exponent or more digits
// than 64 bits hold is reported as floating point, and 1e2 shows as `100.0`. Leading zeros,
// trailing commas and missing commas are syntax errors, and an object in place of the array must
// be the buffer placeholder.
TEST(ReadBinaryDownloadParams, RejectsAnythingButBytes) {
    // Builds an argument text whose only variable part is the binary value, so each case isolates
    // that value.
    const auto with_binary = [](const std::string& binary) {
        return R"({"params": {"filename": "a.bin", "binary": )" + binary + "}}";
    };
    const Rejected cases[] = {
        {"256", with_binary("[1, 256]"), "invalid value: integer `256`, expected a byte"},
        {"256 between bytes", with_binary("[1,256,2]"), "invalid value: integer `256`"},
        {"1000", with_binary("[1000, 1]"), "invalid value: integer `1000`"},
        {"1000 between bytes", with_binary("[1,1000,2]"), "invalid value: integer `1000`"},
        {"-1", with_binary("[-1]"), "invalid value: integer `-1`, expected a byte"},
        {"1.5", with_binary("[0, 1.5]"), "invalid type: floating point `1.5`, expected a byte"},
        {"1.0", with_binary("[1.0]"), "invalid type: floating point `1.0`"},
        {"exponent", with_binary("[1e2]"), "invalid type: floating point `100.0`"},
        {"beyond 64 bits", with_binary("[99999999999999999999]"), "invalid type: floating point"},
        {"a string element", with_binary(R"([1, "1"])"), R"(invalid type: string "1", expected a byte)"},
        {"null element", with_binary("[null]"), "invalid type: null"},
        {"boolean element", with_binary("[1, true]"), "invalid type: boolean `true`"},
        {"nested array", with_binary("[1, [2]]"), "invalid type: array, expected a byte"},
        {"object element", with_binary("[{}]"), "invalid type: object, expected a byte"},
        {"a string instead of the array", with_binary(R"("aGk=")"),
         R"(invalid type: string "aGk=", expected an array of bytes)"},
        {"an object instead of the array", with_binary(R"({"0": 1})"), R"(unknown member `0`, expected {"$bytes")"},
        {"a number instead of the array", with_binary("104"), "invalid type: integer `104`"},
        {"leading zero", with_binary("[01]"), "expected `,` or `]` after an array element"},
        {"leading zero between bytes", with_binary("[1,01,2]"), "expected `,` or `]` after an array element"},
        {"trailing comma", with_binary("[1, 2,]"), "expected a JSON value"},
        {"trailing comma, compact", with_binary("[1,22,]"), "expected a JSON value"},
        {"trailing comma after a space", with_binary("[1 , ]"), "expected a JSON value"},
        {"missing comma", with_binary("[1 2]"), "expected `,` or `]` after an array element"},
        {"unterminated", R"({"params": {"filename": "a.bin", "binary": [1, 2)", "the document ends early"},
        {"no filename", R"({"params": {"binary": [1]}})", "struct BinaryDownloadParams: missing field `filename`"},
        {"no binary", R"({"params": {"filename": "a.bin"}})", "missing field `binary`"},
        {"filename a number", R"({"params": {"filename": 1, "binary": []}})", "invalid type: integer `1`"},
        {"array form, swapped", R"({"params": [[1], "a.bin"]})", "invalid type: array, expected a string"},
        {"no params", R"({"filename": "a.bin", "binary": [1]})", "missing field `params`"},
        {"invalid UTF-8 in the name",
         "{\"params\": {\"filename\": \"a\xff"
         "b\", \"binary\": []}}",
         "invalid UTF-8 in string"},
    };
    for (const Rejected& c : cases) expect_rejected(read_binary, binary_prefix, c);
}

// The call's byte buffers, as the bridge hands them over: one of them stands in for the array.
std::vector<std::vector<std::uint8_t>> buffers() {
    // There are two buffers, so only indexes 0 and 1 name one; index 1 selects {0, 255, 128}.
    return {{1, 2, 3}, {0, 255, 128}};
}

// A {"$bytes": n} object in the binary slot takes the call's buffer n, in either form and with
// spacing inside it. A JSON array is still read when buffers are passed.
TEST(ReadBinaryDownloadParams, TakesTheCallsBufferForItsPlaceholder) {
    const struct {
        const char* what;
        std::string args;
        BinaryDownloadParams expected;
    } cases[] = {
        {"object", R"({"params": {"filename": "a.bin", "binary": {"$bytes": 1}}})", {"a.bin", {0, 255, 128}}},
        {"array form", R"({"params": ["a.bin", {"$bytes": 0}]})", {"a.bin", {1, 2, 3}}},
        {"spaced", "{\"params\": {\"binary\": { \"$bytes\" :\n 0 }, \"filename\": \"b\"}}", {"b", {1, 2, 3}}},
        {"the JSON array still", R"({"params": {"filename": "a.bin", "binary": [7, 8]}})", {"a.bin", {7, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh list, since a successful read moves the named buffer out of it.
        auto carried = buffers();
        const auto params = read_binary_download_params(c.args, carried);
        ASSERT_TRUE(params.has_value()) << params.error();
        EXPECT_EQ(*params, c.expected);
    }

    // Moved, not copied: the file's bytes stay where the bridge put them.
    std::vector<std::vector<std::uint8_t>> carried(1, std::vector<std::uint8_t>(1 << 20, 42));
    // The address is taken before the call so that it can be compared with the result's data.
    const std::uint8_t* bytes = carried[0].data();
    const auto params = read_binary_download_params(R"({"params": ["big.bin", {"$bytes": 0}]})", carried);
    ASSERT_TRUE(params.has_value()) << params.error();
    EXPECT_EQ(params->binary.data(), bytes);
    EXPECT_EQ(params->binary.size(), std::size_t{1} << 20);
}

// The index must be a non-negative integer below the buffer count, and the placeholder must hold
// exactly one $bytes member. The message names the index and the count: index 2 against the two
// buffers of buffers() reports that the call carries 2.
TEST(ReadBinaryDownloadParams, RejectsAPlaceholderOfNoBuffer) {
    const auto with_binary = [](const std::string& binary) {
        return R"({"params": {"filename": "a.bin", "binary": )" + binary + "}}";
    };
    const Rejected cases[] = {
        {"an index past the buffers", with_binary(R"({"$bytes": 2})"), "no byte buffer 2: the call carries 2"},
        {"a huge index", with_binary(R"({"$bytes": 18446744073709551615})"), "no byte buffer 18446744073709551615"},
        {"a negative index", with_binary(R"({"$bytes": -1})"), "invalid type: integer `-1`, expected a buffer index"},
        {"a fractional index", with_binary(R"({"$bytes": 0.5})"), "invalid type: floating point `0.5`"},
        {"a string index", with_binary(R"({"$bytes": "0"})"), R"(invalid type: string "0", expected a buffer index)"},
        {"no index", with_binary("{}"), "missing member `$bytes`"},
        {"another member", with_binary(R"({"$bytes": 0, "length": 3})"), "unknown member `length`"},
        {"the index twice", with_binary(R"({"$bytes": 0, "$bytes": 1})"), "duplicate member `$bytes`"},
    };
    for (const Rejected& c : cases) {
        // The list is rebuilt for each case and captured by reference, so the reader works on this
        // list.
        auto carried = buffers();
        expect_rejected([&](const std::string& args) { return read_binary_download_params(args, carried); },
                        binary_prefix, c);
    }
    // A call without buffers has none to name.
    expect_rejected(read_binary, binary_prefix,
                    {"no buffers", with_binary(R"({"$bytes": 0})"), "no byte buffer 0: the call carries 0"});
}

TEST(ReadBinaryDownloadParams, ErrorsPointAtTheElementOrMemberAtFault) {
    const struct {
        std::string args;
        std::string description;
    } cases[] = {
        {R"({"params": {"filename": "a", "binary": [1, 2, 300, 4]}})",
         "struct BinaryDownloadParams: invalid value: integer `300`, expected a byte (an integer from 0 to 255) at "
         "line 1 column 49"},
        // After a byte array read in one pass, positions still follow the text.
        {"{\"params\": {\"binary\": [1,\n2, 3],\n \"filename\": 7}}",
         "struct BinaryDownloadParams: invalid type: integer `7`, expected a string at line 3 column 14"},
    };
    for (const auto& c : cases) {
        const auto params = read_binary_download_params(c.args);
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(params.error(), binary_prefix + c.description);
    }
}

TEST(ReadBinaryDownloadParams, RoundTripsAFileOfManyMegabytes) {
    // Every byte value, in an order that changes the number of digits from one element to the next.
    std::vector<std::uint8_t> bytes((std::size_t{1} << 24) + 3);
    // Each step updates a 32-bit state and keeps its top eight bits, so the sequence depends only
    // on the seed and is the same on every run.
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    std::string args = R"({"params": {"filename": "big.bin", "binary": [)";
    // Each element takes at most four characters, as in "255,", and three more cover the closing
    // "]}}", so the text is built without reallocating.
    args.reserve(args.size() + bytes.size() * 4 + 3);
    std::string written[256];
    // One prepared text per value, so the loop below only appends.
    for (int value = 0; value < 256; ++value) written[value] = std::to_string(value) + ',';
    for (const std::uint8_t byte : bytes) args += written[byte];
    // The comma is dropped because the reader rejects a trailing comma.
    args.pop_back();  // the last comma
    args += "]}}";

    const auto params = read_binary_download_params(args);
    ASSERT_TRUE(params.has_value()) << params.error();
    EXPECT_EQ(params->filename, "big.bin");
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 16,777,219-byte
    // vectors; the message gives the two sizes instead.
    EXPECT_TRUE(params->binary == bytes) << "read " << params->binary.size() << " of " << bytes.size() << " bytes";
}

}  // namespace
