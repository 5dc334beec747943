#include "app/params.hpp"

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
    Field fields_[2] = {{"url", &url_}, {"filename", &filename_}};
};

class BinaryDownloadSink final : public RecordSink {
  public:
    explicit BinaryDownloadSink(BinaryDownloadParams& params)
        : RecordSink("struct BinaryDownloadParams", ArrayForm::accepted) {
        filename_.bind(params.filename);
        binary_.bind(params.binary);
    }

  private:
    std::span<Field> fields() override { return fields_; }

    json::StringSink filename_;
    json::BytesSink binary_;
    Field fields_[2] = {{"filename", &filename_}, {"binary", &binary_}};
};

// The argument object of a command: of its members only `params` is read.
class ArgumentsSink final : public RecordSink {
  public:
    explicit ArgumentsSink(json::Sink& params) : RecordSink({}), fields_{{"params", &params}} {}

    std::string_view expected() const override { return "an object of arguments"; }

  private:
    std::span<Field> fields() override { return fields_; }

    Field fields_[1];
};

template <class Params, class ParamsSink>
std::expected<Params, std::string> read_params(std::string_view args_json, std::string_view command) {
    Params params;
    ParamsSink params_sink(params);
    ArgumentsSink arguments(params_sink);
    if (auto read = json::read(args_json, arguments); !read) {
        return std::unexpected("invalid args `params` for command `" + std::string(command) + "`: " + read.error());
    }
    return params;
}

}  // namespace

std::expected<DownloadFileParams, std::string> read_download_file_params(std::string_view args_json) {
    return read_params<DownloadFileParams, DownloadFileSink>(args_json, "download_file");
}

std::expected<BinaryDownloadParams, std::string> read_binary_download_params(std::string_view args_json) {
    return read_params<BinaryDownloadParams, BinaryDownloadSink>(args_json, "download_file_by_binary");
}

}  // namespace kesp
