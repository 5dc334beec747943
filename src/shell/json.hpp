// Reading JSON that may be hostile: without recursion and with a bound on nesting, so that no input can exhaust the
// stack or the heap of the reader.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <string>
#include <string_view>

#include "shell/error.hpp"

namespace shell::json {

// Deeper than any document of ours needs, shallow enough that walking a tree of it recursively is safe.
inline constexpr unsigned max_depth = 256;

// Iterative: the parser keeps its own stack on the heap. Numbers take RapidJSON's ordinary path, not the
// full-precision one, which works through the digits of long exponents with big integers.
inline constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// "nesting deeper than 256 levels"
std::string too_deep();

// A RapidJSON handler that forwards every event to `Handler` and stops the parse, before anything of it is kept, at
// the first object or array nested deeper than max_depth.
template <class Handler>
class DepthLimit {
  public:
    using Ch = char;
    explicit DepthLimit(Handler& handler) : handler_(handler) {}
    // Whether the parse stopped at the limit.
    bool exceeded() const { return exceeded_; }

    bool Null() { return handler_.Null(); }
    bool Bool(bool value) { return handler_.Bool(value); }
    bool Int(int value) { return handler_.Int(value); }
    bool Uint(unsigned value) { return handler_.Uint(value); }
    bool Int64(std::int64_t value) { return handler_.Int64(value); }
    bool Uint64(std::uint64_t value) { return handler_.Uint64(value); }
    bool Double(double value) { return handler_.Double(value); }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return handler_.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) { return handler_.String(text, length, copy); }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) { return handler_.Key(text, length, copy); }
    bool StartObject() { return enter() && handler_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return handler_.EndObject(members);
    }
    bool StartArray() { return enter() && handler_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return handler_.EndArray(elements);
    }

  private:
    bool enter() {
        if (depth_ == max_depth) {
            exceeded_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    Handler& handler_;
    unsigned depth_ = 0;
    bool exceeded_ = false;
};

// Parses `text`, one JSON value and nothing after it but whitespace, into `document`. The error says what is wrong
// and where: "nesting deeper than 256 levels", "Invalid value. at offset 3".
Result<> parse(std::string_view text, rapidjson::Document& document);

}  // namespace shell::json
