// rename_single_file_thread_safe: one file's new name as a result record.

#include "ai/renaming/failure_watch.hpp"
#include "ai/renaming/file_name.hpp"
#include "ai/renaming/parameters.hpp"
#include "ai/renaming/renaming.hpp"
#include "ai/renaming/result.hpp"

namespace ai::renaming {

namespace {

// The name, and the error that it only stands in for.
std::pair<py::object, std::optional<Error>> make_name(const Arguments &args) {
    // Has to exist before the call below, since it is asked afterwards whether that call failed.
    FailureWatch watch;
    // `shared_keywords` leaves out `llm`, so it is passed here with the path. The two sets must
    // not overlap, or the call would get a keyword twice.
    py::object name =
        attr("rename_file_by_content")(**args.keywords({"file_path", "llm"}), **shared_keywords(args));
    return {name, watch.failure()};
}

py::dict rename_single_file(const Arguments &args) {
    const py::object &path = args["file_path"];
    const py::object &total = args["total_files"];
    // `file_index` counts from 0: index 0 of 4 is shown as "(1/4)" and reported as 25 percent.
    py::object number = args["file_index"] + py::int_(1);
    py::str label = format("({}/{}): {}", number, total, FileName::of(path).whole);
    return on_ordinary_error(
        [&] {
            log_info("开始重命名文件 {}", label);
            // The default total of 0 skips the callback, which also keeps `percentage` from
            // dividing by zero. An ordinary error raised by the callback ends in the error record
            // too.
            auto [name, failure] = make_name(args);
            // Also after a failure: the file is finished either way.
            if (truthy(args["progress_callback"]) && truthy(total))
                args["progress_callback"](percentage(number, total));
            if (failure) failure->raise();
            log_info("文件重命名成功 {} -> {}", label, name);
            return success_record(path, name);
        },
        [&](const Error &error) {
            py::str message = concat("重命名文件时出错: ", error.text());
            log_error("文件重命名失败 {} - {}", label, message);
            return error_record(path, message);
        });
}

}  // namespace

void define_single_file() {
    // With the defaults of the three progress parameters, no progress is reported.
    def("rename_single_file_thread_safe", "线程安全的单文件重命名，返回结果记录",
        Parameters{{"file_path", Kind::text}} + leading_parameters() +
            Parameters{{"progress_callback", Kind::any, none},
                       {"file_index", Kind::integer, 0},
                       {"total_files", Kind::integer, 0}} +
            trailing_parameters(),
        rename_single_file);
}

}  // namespace ai::renaming
