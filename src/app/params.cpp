/*
 * Reads the two download commands' arguments by composing the sinks of the JSON reader.
 * read_params creates an empty Params and binds the command's record sink to it. It wraps that
 * sink in ArgumentsSink, which takes only the `params` member of the argument object, runs
 * json::read, and prefixes any error with the command name. The record sinks bind each field's
 * sink to its member of Params and list the fields in declaration order, which is also the order
 * the array form follows. BinarySink reads the bytes either from a JSON array or from a call
 * buffer chosen by index.
 */
#include "app/params.hpp"

#include <utility>

#include "app/json_reader.hpp"

namespace kesp {

namespace {

using json::RecordSink;

class DownloadFileSink final : public RecordSink {
  public:
    explicit DownloadFileSink(DownloadFileParams& params)
        : RecordSink("struct DownloadFileParams", ArrayForm::accepted) {
        url_.bind(params.url);
        filename_.bind(params.filename);
    }

  private:
    std::span<Field> fields() override { return fields_; }

    json::StringSink url_;
    json::StringSink filename_;
    // This order is the array form's order: ["u", "f"] sets url to "u" and filename to "f".
    Field fields_[2] = {{"url", &url_}, {"filename", &filename_}};
};

// The file's bytes: a JSON array of bytes, or the placeholder {"$bytes": i} of a buffer the call carries.
class BinarySink final : public json::Sink {
  public:
    BinarySink(std::vector<std::uint8_t>& target, std::span<std::vector<std::uint8_t>> buffers)
        : target_(target), buffers_(buffers) {
        // Both ways of writing the bytes fill the same vector: the array through BytesSink, the
        // placeholder through end_object.
        array_.bind(target);
    }

    std::string_view expected() const override { return R"(an array of bytes or {"$bytes": index})"; }

    bool begin_array(json::Reader& reader) override { return array_.begin_array(reader); }
    json::Sink* element(json::Reader& reader) override { return array_.element(reader); }
    bool end_array(json::Reader& reader) override { return array_.end_array(reader); }

    bool begin_object(json::Reader&) override {
        // Cleared at each object so that the duplicate and missing checks in key and end_object
        // see only this object's members.
        index_.seen = false;
        return true;
    }
    json::Sink* key(json::Reader& reader, std::string_view key) override {
        if (key != "$bytes") {
            reader.fail("unknown member `" + std::string(key) + R"(`, expected {"$bytes": index})");
            return nullptr;
        }
        // This sink is not a RecordSink, so it has to reject a repeated `$bytes` key itself.
        if (index_.seen) {
            reader.fail("duplicate member `$bytes`");
            return nullptr;
        }
        return &index_;
    }
    bool end_object(json::Reader& reader) override {
        if (!index_.seen) return reader.fail("missing member `$bytes`");
        // The index is checked against the buffers the call carries: {"$bytes": 2} with two
        // buffers fails with "no byte buffer 2: the call carries 2".
        if (index_.value >= buffers_.size())
            return reader.fail("no byte buffer " + std::to_string(index_.value) + ": the call carries " +
                               std::to_string(buffers_.size()));
        // Moved, not copied: it may be a file of many megabytes.
        target_ = std::move(buffers_[index_.value]);
        return true;
    }

  private:
    struct Index final : json::Sink {
        std::uint64_t value = 0;
        bool seen = false;
        std::string_view expected() const override { return "a buffer index"; }
        bool number(json::Reader& reader, const json::Number& number) override {
            // Only non-negative integers pass, so an index is never negative; 1.5 fails with
            // "floating point `1.5`".
            if (number.kind != json::Number::Kind::unsigned_integer) return invalid_type(reader, number.describe());
            value = number.unsigned_value;
            seen = true;
            return true;
        }
    };

    std::vector<std::uint8_t>& target_;
    std::span<std::vector<std::uint8_t>> buffers_;
    json::BytesSink array_;
    Index index_;
};

class BinaryDownloadSink final : public RecordSink {
  public:
    BinaryDownloadSink(BinaryDownloadParams& params, std::span<std::vector<std::uint8_t>> buffers)
        : RecordSink("struct BinaryDownloadParams", ArrayForm::accepted), binary_(params.binary, buffers) {
        filename_.bind(params.filename);
    }

  private:
    std::span<Field> fields() override { return fields_; }

    json::StringSink filename_;
    BinarySink binary_;
    // In the array form the filename comes first: ["a.bin", [1, 2]].
    Field fields_[2] = {{"filename", &filename_}, {"binary", &binary_}};
};

// The argument object of a command: of its members only `params` is read.
class ArgumentsSink final : public RecordSink {
  public:
    // With an empty name this wrapper names no record, so messages name the params record. It
    // keeps the default ArrayForm::rejected, so the arguments must be an object; other members are
    // skipped, and `params` is required.
    explicit ArgumentsSink(json::Sink& params) : RecordSink({}), fields_{{"params", &params}} {}

    std::string_view expected() const override { return "an object of arguments"; }

  private:
    std::span<Field> fields() override { return fields_; }

    Field fields_[1];
};

template <class Params, class ParamsSink, class... Extra>
std::expected<Params, std::string> read_params(std::string_view args_json, std::string_view command, Extra&&... extra) {
    Params params;
    // The extra arguments go straight to the sink's constructor; for the binary command they are
    // the call's buffers.
    ParamsSink params_sink(params, std::forward<Extra>(extra)...);
    ArgumentsSink arguments(params_sink);
    if (auto read = json::read(args_json, arguments); !read) {
        // For example: "invalid args `params` for command `download_file`: struct
        // DownloadFileParams: …".
        return std::unexpected("invalid args `params` for command `" + std::string(command) + "`: " + read.error());
    }
    return params;
}

}  // namespace

std::expected<DownloadFileParams, std::string> read_download_file_params(std::string_view args_json) {
    return read_params<DownloadFileParams, DownloadFileSink>(args_json, "download_file");
}

std::expected<BinaryDownloadParams, std::string> read_binary_download_params(
    std::string_view args_json, std::span<std::vector<std::uint8_t>> buffers) {
    return read_params<BinaryDownloadParams, BinaryDownloadSink>(args_json, "download_file_by_binary", buffers);
}

}  // namespace kesp
