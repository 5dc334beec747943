// A strict streaming JSON reader that maps a document straight onto records, with no document tree in between.
//
// Each value of the document is handed to a Sink: scalars in one call, objects and arrays as begin, members or
// elements, end. Records (RecordSink) match keys exactly in any order, require every field, reject a key given twice
// and skip unknown keys with their whole value. Every object in the document, skipped ones included, must be
// well-formed JSON with unique keys. Errors name the innermost record being read and carry the line and column:
//   struct WindowConfig: invalid type: string "1200", expected f64 at line 7 column 27
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kesp::json {

// A JSON number as written: an integer (kept exact) or a number with a fraction or an exponent.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, fractional };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double fractional_value = 0;

    double as_double() const;
    // Shown in messages: "integer `5`", "floating point `1.5`".
    std::string describe() const;
};

class Sink;

// What a sink can ask of the reader while a value is being read.
class Reader {
  public:
    // Records the problem at the current value and returns false; the reading stops with it.
    virtual bool fail(std::string message) = 0;
    // The sink that skips a value, still checking it.
    virtual Sink& skip() = 0;
    // For the sink of an array that has just begun: if the elements are all integers from 0 to 255 written plainly,
    // appends them to `out`, moves to the closing bracket and returns true; otherwise changes nothing and returns
    // false, and the elements come one by one as usual.
    virtual bool read_byte_array(std::vector<std::uint8_t>& out) = 0;

  protected:
    ~Reader() = default;
};

// Where one JSON value goes. A hook returns false (or no sink) after reporting the problem through
// `Reader::fail`; the defaults reject the value as being of the wrong type.
class Sink {
  public:
    virtual ~Sink() = default;

    // What this sink reads, for messages: "a string", "f64", "struct WindowConfig".
    virtual std::string_view expected() const = 0;
    // The record this sink reads, if it reads one; it then names the record in messages about its content.
    virtual std::string_view record() const { return {}; }

    virtual bool null(Reader& reader);
    virtual bool boolean(Reader& reader, bool value);
    virtual bool number(Reader& reader, const Number& value);
    virtual bool string(Reader& reader, std::string_view value);

    // An object: begin, then for each member the sink of its value, then end.
    virtual bool begin_object(Reader& reader);
    virtual Sink* key(Reader& reader, std::string_view key);
    virtual bool end_object(Reader& reader);

    // An array: begin, then for each element its sink, then end.
    virtual bool begin_array(Reader& reader);
    virtual Sink* element(Reader& reader);
    virtual bool end_array(Reader& reader);

  protected:
    // Fails with "invalid type: <what>, expected <expected()>".
    bool invalid_type(Reader& reader, std::string_view what) const;
};

// Reads `text`, one JSON value followed by nothing but whitespace, into `root`. On failure returns the description,
// prefixed with the innermost record being read ("struct KespConfig: ") and ending with " at line L column C".
std::expected<void, std::string> read(std::string_view text, Sink& root);

// JSON strings only.
class StringSink final : public Sink {
  public:
    void bind(std::string& target) { target_ = &target; }
    std::string_view expected() const override { return "a string"; }
    bool string(Reader& reader, std::string_view value) override;

  private:
    std::string* target_ = nullptr;
};

// JSON true or false only.
class BoolSink final : public Sink {
  public:
    void bind(bool& target) { target_ = &target; }
    std::string_view expected() const override { return "a boolean"; }
    bool boolean(Reader& reader, bool value) override;

  private:
    bool* target_ = nullptr;
};

// Any JSON number, integer or fractional, stored as a 64-bit float.
class F64Sink final : public Sink {
  public:
    void bind(double& target) { target_ = &target; }
    std::string_view expected() const override { return "f64"; }
    bool number(Reader& reader, const Number& value) override;

  private:
    double* target_ = nullptr;
};

// An array of integers 0 to 255, one per byte. Built for large arrays: bytes go straight into the vector.
class BytesSink final : public Sink {
  public:
    void bind(std::vector<std::uint8_t>& target) { target_ = &target; }
    std::string_view expected() const override { return "an array of bytes"; }
    bool begin_array(Reader& reader) override;
    Sink* element(Reader& reader) override;
    bool end_array(Reader& reader) override;

  private:
    class Byte final : public Sink {
      public:
        std::vector<std::uint8_t>* target = nullptr;
        std::string_view expected() const override { return "a byte (an integer from 0 to 255)"; }
        bool number(Reader& reader, const Number& value) override;
    };
    std::vector<std::uint8_t>* target_ = nullptr;
    Byte byte_;
};

// An array whose elements are read by `ElementSink`, which has `bind(T&)`.
template <class T, class ElementSink>
class ListSink final : public Sink {
  public:
    void bind(std::vector<T>& target) { target_ = &target; }
    std::string_view expected() const override { return "an array"; }
    bool begin_array(Reader&) override {
        target_->clear();
        return true;
    }
    Sink* element(Reader&) override {
        // Elements are read one after the other, so one element sink, bound anew, serves them all.
        element_.bind(target_->emplace_back());
        return &element_;
    }
    bool end_array(Reader&) override { return true; }

  private:
    std::vector<T>* target_ = nullptr;
    ElementSink element_;
};

// A record: a JSON object read by member name. With `ArrayForm::accepted` the record may also be written as an
// array of its fields in declaration order.
class RecordSink : public Sink {
  public:
    struct Field {
        std::string_view key;
        Sink* sink = nullptr;
        bool seen = false;
    };
    enum class ArrayForm { rejected, accepted };

    std::string_view expected() const override { return name_; }
    std::string_view record() const override { return name_; }

    bool begin_object(Reader& reader) override;
    Sink* key(Reader& reader, std::string_view key) override;
    bool end_object(Reader& reader) override;

    bool begin_array(Reader& reader) override;
    Sink* element(Reader& reader) override;
    bool end_array(Reader& reader) override;

  protected:
    // `name` is how messages call the record: "struct WindowConfig".
    explicit RecordSink(std::string_view name, ArrayForm array_form = ArrayForm::rejected)
        : name_(name), array_form_(array_form) {}
    // The fields in declaration order, each with the sink of its value.
    virtual std::span<Field> fields() = 0;

  private:
    std::string invalid_length(std::string_view problem);

    std::string_view name_;
    ArrayForm array_form_;
    std::unordered_set<std::string> other_keys_;
    std::size_t next_element_ = 0;
};

}  // namespace kesp::json
