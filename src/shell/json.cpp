#include "shell/json.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

namespace shell::json {

std::string too_deep() {
    return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

Result<> parse(std::string_view text, rapidjson::Document& document) {
    // Bounded by the view, so the text needs no terminating NUL; a NUL inside it is an error like any other.
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    rapidjson::ParseResult result;
    bool exceeded = false;
    auto generate = [&](rapidjson::Document& handler) {
        DepthLimit<rapidjson::Document> limited(handler);
        result = reader.Parse<parse_flags>(stream, limited);
        exceeded = limited.exceeded();
        return !result.IsError();
    };
    document.Populate(generate);
    if (exceeded) return fail(too_deep() + " at offset " + std::to_string(result.Offset()));
    if (result.IsError())
        return fail(std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
                    std::to_string(result.Offset()));
    // The reader takes a NUL for the end of the text.
    if (stream.Tell() != text.size())
        return fail(std::string(rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular)) +
                    " at offset " + std::to_string(stream.Tell()));
    return {};
}

}  // namespace shell::json
