// load_document: checks the file, then hands it to one route.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

// Copying a Route copies a view of its suffixes, not the strings. That works because the arrays
// behind the table last as long as the table itself.
struct Route {
    std::initializer_list<const char *> suffixes;
    py::str (*read)(const Load &);
    // What such a route does not handle reaches the caller; for the others it
    // ends in the empty list.
    bool raises = false;
};

// Suffixes are written in lower case with their dot, the form load_document gives file_extension;
// an entry in any other form would never match.
const Route routes[] = {
    {{".txt", ".md", ".rtf", ".log", ".ini", ".csv", ".json", ".xml", ".yaml", ".yml"}, text_route},
    {{".ppt", ".pptx", ".doc", ".docx", ".xls", ".xlsx"}, office_route, true},
    {{".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".webp"}, image_route},
    {{".mp4", ".avi", ".mov", ".mkv", ".flv", ".wmv", ".webm", ".m4v", ".mpg", ".mpeg"}, video_route},
    {{".pdf"}, pdf_route},
    {{".html"}, html_route},
};

// Shaped like a route, so that an unknown suffix needs no special case. Its route leaves `raises`
// false, so load_document logs this ValueError and returns the empty list.
py::str refuse(const Load &load) {
    log_info("文件识别失败 - 文件路径: {}, 识别方式: 不支持的文件类型, 错误信息: 不支持的文件类型: {}",
             load.file_path, load.file_extension);
    raise(PyExc_ValueError, format("不支持的文件类型: {}", load.file_extension));
}

Route route_for(py::handle suffix) {
    for (const Route &route : routes) {
        if (is_one_of(suffix, route.suffixes)) return route;
    }
    return {{}, refuse};
}

// Whether each key is there, never any of its characters.
void log_keys(const LoaderSettings &settings) {
    bool moonshot = has_text(settings.moonshot_key);
    bool api = has_text(settings.api_key);
    // The dictionary is tested first, so the key is looked up only when there is something to look
    // in.
    bool doubao = truthy(settings.doubao_info) && truthy(dict_get(settings.doubao_info, "key"));
    log_info(moonshot ? "🔑 moonshot_key参数: 已提供" : "🔑 moonshot_key参数: 未提供");
    log_info(api ? "🔑 api_key参数: 已提供" : "🔑 api_key参数: 未提供");
    log_info(doubao ? "🔥 doubao_info参数: 已提供" : "🔥 doubao_info参数: 未提供");
    log_info(moonshot ? "🔑 file_parse_key使用: moonshot_key"
             : api    ? "🔑 file_parse_key使用: api_key"
                      : "🔑 file_parse_key使用: 未配置");
}

// The file's mode, as `os.stat` gives it, or nothing where `os.path.exists`
// would say that nothing is there.
std::optional<long long> file_mode(py::handle file_path) {
    return on_ordinary_error(
        [&]() -> std::optional<long long> {
            return int_value(member(call_method(attr("os"), "stat", file_path), "st_mode"));
        },
        [&](const Error &error) {
            // A missing file gives OSError, and a path with a null character ValueError; both
            // count as "not there". Any other error, such as a TypeError for a wrong argument,
            // goes on to the caller.
            if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) error.raise();
        });
}

bool is_readable(py::handle file_path) {
    std::optional<long long> mode = file_mode(file_path);
    if (!mode) {
        log_error("文件不存在: {}", file_path);
        return false;
    }
    return on_ordinary_error(
        [&] {
            // The mode is checked before the file is opened, because merely opening some special
            // files, such as a pipe with no writer, can block.
            refuse_special_file(*mode);
            // One byte proves that the file can be opened and read; it is thrown away.
            read_bytes(file_path, 1);
            return true;
        },
        [&](const Error &error) {
            // Neither branch returns a value, which makes the result false.
            if (error.matches(PyExc_PermissionError)) {
                log_error("没有权限读取文件: {}", file_path);
            } else {
                log_error("文件读取测试失败: {}, 错误: {}", file_path, error.text());
            }
        });
}

py::list load_document(const Arguments &args) {
    py::object path = attr("Path")(args["file_path"]);
    // For "/a/Report.Final.PDF" the name is "Report.Final" and the extension ".pdf". The path
    // stays as the caller gave it.
    Load load{args["file_path"], member(path, "stem"), lower(member(path, "suffix")),
              LoaderSettings::from(args)};
    log_info("📄 文件: {}", member(path, "name"));
    log_keys(load.settings);
    if (!is_readable(load.file_path)) return py::list();

    Route route = route_for(load.file_extension);
    return on_ordinary_error(
        [&] {
            // The heading is added after the route has applied max_chars, so the document's
            // content can be longer than that limit by the heading.
            py::str content = concat("文件名：", load.file_name, "\n\n", route.read(load));
            return make_list({attr("Document")("page_content"_a = content)});
        },
        [&](const Error &error) {
            // Only the Office route sets this; errors from the others end below as a logged empty
            // list.
            if (route.raises) error.raise();
            log_error("加载文件 {} 时出错: {}", load.file_name, error.text());
            log_info("文件识别异常 - 文件路径: {}, 识别方式: 异常处理, 错误信息: {}", load.file_path,
                     error.text());
            return py::list();
        });
}

}  // namespace

void define_loader() {
    def("load_document", "根据文件扩展名加载文档的前N个字符",
        Parameters{{"file_path", Kind::text}} + LoaderSettings::leading_parameters() +
            LoaderSettings::service_parameters(),
        load_document);
}

}  // namespace ai::loading
