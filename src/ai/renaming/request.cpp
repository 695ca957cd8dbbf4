/*
 * Gathers what the prompts need: the split name, the stem without its copy counter, the date
 * structure of that stem, and the loaded text. Content that is missing or too short becomes an
 * empty optional, not an error, but an error raised while loading is not caught here.
 */
#include "ai/renaming/request.hpp"

namespace ai::renaming {

namespace {

constexpr const char *office_extensions[] = {".ppt", ".pptx", ".doc", ".docx", ".xls", ".xlsx"};
constexpr py::ssize_t remote_office_limit = 1000;
constexpr py::ssize_t shortest_content = 10;

py::str without_copy_counter(const FileName &file) {
    // Removes one counter at the end: "report_vqm(2)" and "report(2)" both become "report", while
    // "a(1)(2)" keeps its "(1)".
    py::str stem = re_sub(R"(_vqm\(\d+\)$|_vqm$|\(\d+\)$)", "", file.stem);
    if (!equals(stem, file.stem))
        log_info("清理了文件名中的奇怪后缀: {} -> {}{}", file.whole, stem, file.extension);
    return stem;
}

py::str cut_for_remote_model(const py::str &content) {
    py::ssize_t size = length(content);
    if (size <= remote_office_limit) return content;
    log_info("📊 重命名优化：Office 文件只使用前 1000 字符生成文件名（原内容: {} 字符，节省 {} 字符）", size,
             size - remote_office_limit);
    return head(content, remote_office_limit);
}

std::optional<py::str> load_content(py::handle path, const FileName &file, const LoaderSettings &settings) {
    py::object docs = attr("load_document")(path, **settings.keywords());
    if (!truthy(docs)) {
        log_info("警告：无法加载文件 {} 的内容，基于文件类型生成文件名", file.whole);
        return std::nullopt;
    }
    // Only the first loaded document counts; the test above guarantees that there is one.
    py::object first = docs[py::int_(0)];
    py::object content = member(first, "page_content");
    // A local model gets the whole text. For a remote one, an Office text of 1500 characters is
    // cut to 1000.
    if (!truthy(settings.is_local) && is_one_of(file.extension, office_extensions))
        content = cut_for_remote_model(content);
    // Measured after the cut and without outer white space: 9 characters are too few, 10 are
    // enough.
    if (length(strip(content)) < shortest_content) {
        log_info("警告：文件 {} 的内容过少，基于文件类型生成文件名", file.whole);
        return std::nullopt;
    }
    return py::str(content);
}

}  // namespace

Request Request::gather(const Arguments &args) {
    FileName file = FileName::of(args["file_path"]);
    py::str stem = without_copy_counter(file);
    py::object structure = attr("_extract_filename_structure")(stem);
    log_info("从文件名中提取的结构化信息: {}", structure);
    return {.file = file,
            .stem = stem,
            .structure = structure,
            .content = load_content(args["file_path"], file, LoaderSettings::from(args)),
            .custom_prompt = args["custom_prompt"],
            .language = args["language"],
            .keep_extension = truthy(args["keep_extension"])};
}

}  // namespace ai::renaming
