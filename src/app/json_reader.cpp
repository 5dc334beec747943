#include "app/json_reader.hpp"

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "shell/json.hpp"

namespace kesp::json {

namespace {

// The document as a RapidJSON input stream. Bounded, so the text needs no terminating NUL; the end reads as NUL.
class Input {
  public:
    using Ch = char;

    explicit Input(std::string_view text) : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
    Ch Take() { return cur_ != end_ ? *cur_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
    void seek(std::size_t offset) { cur_ = begin_ + offset; }

    // Only used by in-place parsing, which the reader does not do.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

  private:
    const char* begin_;
    const char* cur_;
    const char* end_;
};

// The shell's reading of untrusted JSON (iterative, bounded nesting, ordinary number parsing), stopping after the
// value: what follows is checked here. The iterative parser calls the bracket handlers (StartObject, EndArray, ...)
// before it takes the bracket from the stream.
constexpr unsigned parse_flags = shell::json::parse_flags | rapidjson::kParseStopWhenDoneFlag;

bool is_json_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr std::size_t no_match = std::string_view::npos;

// The number of elements of a byte array: its commas up to the first `]`, plus one. Only a size to reserve: for other
// content it is merely a guess. Counts eight characters at a time.
std::size_t count_elements(std::string_view content) {
    const std::size_t close = content.find(']');
    const std::string_view elements = content.substr(0, close);
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
    std::size_t commas = 0;
    std::size_t i = 0;
    for (; i + 8 <= elements.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, elements.data() + i, 8);
        const std::uint64_t x = word ^ (ones * ',');  // a zero byte where a comma was
        // The high bit of each byte set exactly where the byte is zero; the multiplication adds up those bits.
        const std::uint64_t zero = ~(((x & low7) + low7) | x | low7);
        commas += static_cast<std::size_t>(((zero >> 7) * ones) >> 56);
    }
    for (; i < elements.size(); ++i) commas += elements[i] == ',' ? 1 : 0;
    return commas + 1;
}

// Goes over the elements of an array whose `[` has been read, if they are integers from 0 to 255 written plainly,
// handing each to `emit`. Returns the offset of the closing `]` in `text`, or `no_match` at anything else
// (which may be valid JSON: the general parser then reads the array).
template <class Emit>
std::size_t scan_byte_array(std::string_view text, Emit emit) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto skip_whitespace = [&] {
        while (p != end && is_json_whitespace(*p)) ++p;
    };
    const auto digit = [&](unsigned& value) {
        if (p == end || static_cast<unsigned>(*p - '0') > 9) return false;
        value = static_cast<unsigned>(*p++ - '0');
        return true;
    };
    skip_whitespace();
    if (p != end && *p == ']') return static_cast<std::size_t>(p - text.data());
    for (;;) {
        // The common form "12,255,0,": one to three digits and a comma, decided without branching on the length.
        while (end - p >= 4) {
            const unsigned d0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
            const unsigned d1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
            const unsigned d2 = static_cast<unsigned char>(p[2]) - unsigned{'0'};
            const unsigned two = d1 <= 9 ? 1 : 0;
            const unsigned three = two & (d2 <= 9 ? 1 : 0);
            const unsigned length = 1 + two + three;
            unsigned value = d0;
            value = two != 0 ? value * 10 + d1 : value;
            value = three != 0 ? value * 10 + d2 : value;
            if (d0 > 9 || (d0 == 0 && length > 1) || value > 255 || p[length] != ',') break;
            emit(static_cast<std::uint8_t>(value));
            p += length + 1;
            skip_whitespace();
        }
        unsigned value = 0;
        if (!digit(value)) return no_match;
        unsigned next = 0;
        if (value != 0 && digit(next)) {  // a leading zero takes no more digits
            value = value * 10 + next;
            if (digit(next)) value = value * 10 + next;
        }
        if (value > 255) return no_match;
        skip_whitespace();
        if (p == end) return no_match;
        emit(static_cast<std::uint8_t>(value));
        if (*p == ']') return static_cast<std::size_t>(p - text.data());
        if (*p != ',') return no_match;  // also a fourth digit, a fraction or an exponent
        ++p;
        skip_whitespace();
    }
}

// "line L column C" of the character before `offset` (`at_character` false: the last character of a token that
// ends there) or at `offset` (true). Columns count characters, not bytes.
std::string position(std::string_view text, std::size_t offset, bool at_character) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = at_character ? 1 : 0;
    for (std::size_t i = line_start; i < offset; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return "line " + std::to_string(line) + " column " + std::to_string(std::max<std::size_t>(column, 1));
}

std::string syntax_error(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset) {
    using namespace rapidjson;
    switch (code) {
        case kParseErrorDocumentEmpty:
            return "the document is empty";
        case kParseErrorValueInvalid:
            return "expected a JSON value";
        case kParseErrorObjectMissName:
            return "expected a member name in double quotes";
        case kParseErrorObjectMissColon:
            return "expected `:` after a member name";
        case kParseErrorObjectMissCommaOrCurlyBracket:
            return "expected `,` or `}` after an object member";
        case kParseErrorArrayMissCommaOrSquareBracket:
            return "expected `,` or `]` after an array element";
        case kParseErrorStringUnicodeEscapeInvalidHex:
            return "invalid \\u escape in string";
        case kParseErrorStringUnicodeSurrogateInvalid:
            return "invalid surrogate pair in string";
        case kParseErrorStringEscapeInvalid:
            if (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20) {
                return "control character in string (it must be escaped)";
            }
            return "invalid escape in string";
        case kParseErrorStringMissQuotationMark:
            return "unterminated string";
        case kParseErrorStringInvalidEncoding:
            return "invalid UTF-8 in string";
        case kParseErrorNumberTooBig:
            return "number out of range";
        case kParseErrorNumberMissFraction:
            return "expected digits after the decimal point";
        case kParseErrorNumberMissExponent:
            return "expected digits in the exponent";
        default:
            return "syntax error";
    }
}

Sink* duplicate(Reader& reader, std::string_view key) {
    reader.fail("duplicate field `" + std::string(key) + "`");
    return nullptr;
}

// Skips any value, still rejecting a key given twice in one object.
class SkipSink final : public Sink {
  public:
    std::string_view expected() const override { return "any value"; }
    bool null(Reader&) override { return true; }
    bool boolean(Reader&, bool) override { return true; }
    bool number(Reader&, const Number&) override { return true; }
    bool string(Reader&, std::string_view) override { return true; }
    bool begin_object(Reader&) override {
        keys_.emplace_back();
        return true;
    }
    Sink* key(Reader& reader, std::string_view key) override {
        if (!keys_.back().emplace(key).second) return duplicate(reader, key);
        return this;
    }
    bool end_object(Reader&) override {
        keys_.pop_back();
        return true;
    }
    bool begin_array(Reader&) override { return true; }
    Sink* element(Reader&) override { return this; }
    bool end_array(Reader&) override { return true; }

  private:
    std::vector<std::unordered_set<std::string>> keys_;  // one set per open skipped object
};

// The RapidJSON SAX handler: routes each event to the sink of the value it belongs to.
class Parse final : public Reader {
  public:
    Parse(std::string_view text, Sink& root) : text_(text), input_(text), root_(root) {}

    std::expected<void, std::string> run() {
        rapidjson::Reader reader;
        shell::json::DepthLimit<Parse> limited(*this);
        const rapidjson::ParseResult result = reader.Parse<parse_flags>(input_, limited);
        if (result.IsError()) {
            if (!error_.empty()) return std::unexpected(std::move(error_));
            if (limited.exceeded()) {
                return std::unexpected(prefix() + shell::json::too_deep() + " at " +
                                       position(text_, result.Offset(), true));
            }
            const std::size_t offset = result.Offset();
            std::string message = syntax_error(result.Code(), text_, offset);
            if (offset >= text_.size() && result.Code() != rapidjson::kParseErrorDocumentEmpty) {
                message = "the document ends early: " + message;
            }
            return std::unexpected(prefix() + message + " at " + position(text_, offset, true));
        }
        std::size_t offset = input_.Tell();
        while (offset < text_.size() && is_json_whitespace(text_[offset])) ++offset;
        if (offset < text_.size()) {
            return std::unexpected(prefix() + "trailing characters at " + position(text_, offset, true));
        }
        return {};
    }

    bool fail(std::string message) override {
        const std::size_t token_end = input_.Tell() + (at_bracket_ ? 1 : 0);
        if (error_.empty()) error_ = prefix() + message + " at " + position(text_, token_end, false);
        return false;
    }
    Sink& skip() override { return skip_; }

    bool read_byte_array(std::vector<std::uint8_t>& out) override {
        // Called from StartArray, so the stream is still at the `[`.
        if (input_.Peek() != '[') return false;
        const std::size_t open = input_.Tell();
        const std::string_view content = text_.substr(open + 1);
        const std::size_t start = out.size();
        out.reserve(start + count_elements(content));
        const std::size_t close = scan_byte_array(content, [&](std::uint8_t byte) { out.push_back(byte); });
        if (close == no_match) {
            out.resize(start);
            return false;
        }
        // The parser takes one character, meant to be the `[`, once the handler returns, and then finds the `]`.
        input_.seek(open + close);
        return true;
    }

    // RapidJSON handler interface.
    bool Null() {
        Sink* sink = target();
        return sink != nullptr && sink->null(*this);
    }
    bool Bool(bool value) {
        Sink* sink = target();
        return sink != nullptr && sink->boolean(*this, value);
    }
    bool Int(int value) { return Int64(value); }
    bool Uint(unsigned value) { return Uint64(value); }
    bool Int64(std::int64_t value) {
        if (value >= 0) return Uint64(static_cast<std::uint64_t>(value));
        return number({.kind = Number::Kind::negative_integer, .negative_value = value});
    }
    bool Uint64(std::uint64_t value) {
        return number({.kind = Number::Kind::unsigned_integer, .unsigned_value = value});
    }
    bool Double(double value) { return number({.kind = Number::Kind::fractional, .fractional_value = value}); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return fail("unexpected raw number"); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        Sink* sink = target();
        return sink != nullptr && sink->string(*this, {text, length});
    }
    bool StartObject() {
        const Bracket bracket(*this);
        Sink* sink = target();
        if (sink == nullptr || !sink->begin_object(*this)) return false;
        stack_.push_back({sink, true});
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        pending_ = stack_.back().sink->key(*this, {text, length});
        return pending_ != nullptr;
    }
    bool EndObject(rapidjson::SizeType) {
        const Bracket bracket(*this);
        const bool ok = stack_.back().sink->end_object(*this);
        stack_.pop_back();
        return ok;
    }
    bool StartArray() {
        const Bracket bracket(*this);
        Sink* sink = target();
        if (sink == nullptr || !sink->begin_array(*this)) return false;
        stack_.push_back({sink, false});
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        const Bracket bracket(*this);
        const bool ok = stack_.back().sink->end_array(*this);
        stack_.pop_back();
        return ok;
    }

  private:
    struct Open {
        Sink* sink;
        bool object;
    };

    // While a bracket handler runs, the bracket is still in the stream but belongs to the current token.
    class Bracket {
      public:
        explicit Bracket(Parse& parse) : parse_(parse) { parse_.at_bracket_ = true; }
        ~Bracket() { parse_.at_bracket_ = false; }
        Bracket(const Bracket&) = delete;
        Bracket& operator=(const Bracket&) = delete;

      private:
        Parse& parse_;
    };

    // The sink of the value that starts now.
    Sink* target() {
        if (stack_.empty()) return &root_;
        const Open& top = stack_.back();
        return top.object ? pending_ : top.sink->element(*this);
    }

    bool number(const Number& value) {
        Sink* sink = target();
        return sink != nullptr && sink->number(*this, value);
    }

    // Names the innermost record being read.
    std::string prefix() const {
        std::string_view name = root_.record();
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (!it->sink->record().empty()) {
                name = it->sink->record();
                break;
            }
        }
        return name.empty() ? std::string() : std::string(name) + ": ";
    }

    std::string_view text_;
    Input input_;
    Sink& root_;
    SkipSink skip_;
    std::vector<Open> stack_;
    Sink* pending_ = nullptr;
    std::string error_;
    bool at_bracket_ = false;
};

// A string as messages show it: quoted, escaped, long ones shortened.
std::string quoted(std::string_view value) {
    constexpr std::size_t limit = 60;
    bool shortened = false;
    if (value.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
        value = value.substr(0, cut);
        shortened = true;
    }
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += shortened ? "...\"" : "\"";
    return out;
}

}  // namespace

double Number::as_double() const {
    switch (kind) {
        case Kind::unsigned_integer:
            return static_cast<double>(unsigned_value);
        case Kind::negative_integer:
            return static_cast<double>(negative_value);
        case Kind::fractional:
            break;
    }
    return fractional_value;
}

std::string Number::describe() const {
    switch (kind) {
        case Kind::unsigned_integer:
            return "integer `" + std::to_string(unsigned_value) + "`";
        case Kind::negative_integer:
            return "integer `" + std::to_string(negative_value) + "`";
        case Kind::fractional:
            break;
    }
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, fractional_value).ptr;
    std::string text(buffer, end);
    // 1.0 was written as a fraction; show it as one.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return "floating point `" + text + "`";
}

bool Sink::invalid_type(Reader& reader, std::string_view what) const {
    return reader.fail("invalid type: " + std::string(what) + ", expected " + std::string(expected()));
}

bool Sink::null(Reader& reader) {
    return invalid_type(reader, "null");
}
bool Sink::boolean(Reader& reader, bool value) {
    return invalid_type(reader, value ? "boolean `true`" : "boolean `false`");
}
bool Sink::number(Reader& reader, const Number& value) {
    return invalid_type(reader, value.describe());
}
bool Sink::string(Reader& reader, std::string_view value) {
    return invalid_type(reader, "string " + quoted(value));
}
bool Sink::begin_object(Reader& reader) {
    return invalid_type(reader, "object");
}
Sink* Sink::key(Reader& reader, std::string_view) {
    reader.fail("unexpected member");
    return nullptr;
}
bool Sink::end_object(Reader&) {
    return true;
}
bool Sink::begin_array(Reader& reader) {
    return invalid_type(reader, "array");
}
Sink* Sink::element(Reader& reader) {
    reader.fail("unexpected array element");
    return nullptr;
}
bool Sink::end_array(Reader&) {
    return true;
}

std::expected<void, std::string> read(std::string_view text, Sink& root) {
    return Parse(text, root).run();
}

bool StringSink::string(Reader&, std::string_view value) {
    target_->assign(value);
    return true;
}

bool BoolSink::boolean(Reader&, bool value) {
    *target_ = value;
    return true;
}

bool F64Sink::number(Reader&, const Number& value) {
    *target_ = value.as_double();
    return true;
}

bool BytesSink::begin_array(Reader& reader) {
    target_->clear();
    byte_.target = target_;
    // A plain byte array, the usual case and possibly many megabytes, is read in one pass; anything else element by
    // element, which also finds the element at fault.
    reader.read_byte_array(*target_);
    return true;
}

Sink* BytesSink::element(Reader&) {
    return &byte_;
}

bool BytesSink::end_array(Reader&) {
    return true;
}

bool BytesSink::Byte::number(Reader& reader, const Number& value) {
    if (value.kind == Number::Kind::unsigned_integer && value.unsigned_value <= 255) {
        target->push_back(static_cast<std::uint8_t>(value.unsigned_value));
        return true;
    }
    if (value.kind == Number::Kind::fractional) return invalid_type(reader, value.describe());
    return reader.fail("invalid value: " + value.describe() + ", expected " + std::string(expected()));
}

bool RecordSink::begin_object(Reader&) {
    for (Field& field : fields()) field.seen = false;
    other_keys_.clear();
    return true;
}

Sink* RecordSink::key(Reader& reader, std::string_view key) {
    for (Field& field : fields()) {
        if (field.key != key) continue;
        if (field.seen) return duplicate(reader, key);
        field.seen = true;
        return field.sink;
    }
    if (!other_keys_.emplace(key).second) return duplicate(reader, key);
    return &reader.skip();
}

bool RecordSink::end_object(Reader& reader) {
    for (const Field& field : fields()) {
        if (!field.seen) return reader.fail("missing field `" + std::string(field.key) + "`");
    }
    return true;
}

std::string RecordSink::invalid_length(std::string_view problem) {
    return std::string(problem) + ", expected " + std::string(expected()) + " with " + std::to_string(fields().size()) +
           " elements";
}

bool RecordSink::begin_array(Reader& reader) {
    if (array_form_ == ArrayForm::rejected) return invalid_type(reader, "array");
    next_element_ = 0;
    return true;
}

Sink* RecordSink::element(Reader& reader) {
    const std::span<Field> all = fields();
    if (next_element_ == all.size()) {
        reader.fail(invalid_length("too many elements"));
        return nullptr;
    }
    return all[next_element_++].sink;
}

bool RecordSink::end_array(Reader& reader) {
    if (next_element_ < fields().size())
        return reader.fail(invalid_length("invalid length " + std::to_string(next_element_)));
    return true;
}

}  // namespace kesp::json
