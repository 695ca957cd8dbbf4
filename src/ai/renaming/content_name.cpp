// rename_file_by_content: one file's new name, whatever goes wrong.

#include "ai/renaming/answer.hpp"
#include "ai/renaming/clean_up.hpp"
#include "ai/renaming/failure_watch.hpp"
#include "ai/renaming/parameters.hpp"
#include "ai/renaming/renaming.hpp"
#include "ai/renaming/stamped_names.hpp"

namespace ai::renaming {

namespace {

// Without content the name comes from the file's type and the model is never called. Otherwise the
// date goes on after cleaning, so clean_name's limit of 50 characters does not count it:
// "2024-05-01+" adds 11 more.
Proposal propose(const Arguments &args) {
    Request request = Request::gather(args);
    if (!request.content) return {type_based_name(request)};

    Proposal answer = ask_for_name(request, args["llm"]);
    py::str name = with_date_prefix(clean_name(answer.name, request), request, args["file_metadata"]);
    py::str final_name = request.with_extension(name);
    // The bare name is compared too, so the old stem counts as unchanged even where with_extension
    // gives something other than the old whole name.
    if (equals(final_name, request.file.whole) || equals(name, request.stem))
        final_name = different_name(request);
    log_info("为文件 {} 生成新文件名: {}", request.file.whole, final_name);
    return {final_name, answer.failure};
}

py::str rename_file_by_content(const Arguments &args) {
    // Works from the raw arguments, as gathering the request may be the very step that failed.
    auto last_resort = [&](const Error &error) {
        log_error("生成文件名时出错: {}", error.text());
        return Proposal{last_resort_name(FileName::of(args["file_path"]), args["language"]), error};
    };
    Proposal proposal = on_ordinary_error([&] { return propose(args); }, last_resort);
    // Success is reported as well: its empty optional overwrites the failure of an earlier naming
    // under the same watch.
    FailureWatch::report(proposal.failure);
    return proposal.name;
}

}  // namespace

void define_content_name() {
    def("rename_file_by_content", "根据文件内容生成新的文件名",
        Parameters{{"file_path", Kind::text}} + leading_parameters() + trailing_parameters() +
            Parameters{{"file_metadata", Kind::dict_or_none, none},
                       {"moonshot_key", Kind::text_or_none, none},
                       {"doubao_info", Kind::dict_or_none, none}},
        rename_file_by_content);
}

}  // namespace ai::renaming
