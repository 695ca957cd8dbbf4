// The document loader: one bounded text per file, by suffix.
//
// load_document checks the file, then hands it to one route: Office files go
// to their extractors (outside the loader's error handler, so what the route
// does not handle reaches the caller); images, videos, text, PDF and HTML run
// inside it, so any failure they leave unhandled ends in the empty list.
// get_file_metadata describes a file for the host.

#include "ai/loading/loading.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ai/areas.hpp"

namespace ai::loading {

// ---------------------------------------------------------------------------
// Shared helpers

py::str interned(const char *literal) {
    // Keyed by the literal's address; only touched with the GIL held.
    static std::unordered_map<const char *, PyObject *> texts;
    auto found = texts.find(literal);
    if (found != texts.end()) return py::reinterpret_borrow<py::str>(found->second);
    PyObject *text = PyUnicode_InternFromString(literal);
    if (text == nullptr) throw py::error_already_set();
    texts.emplace(literal, text);  // kept for the life of the process
    return py::reinterpret_borrow<py::str>(text);
}

py::object member(py::handle value, const char *name) {
    PyObject *result = PyObject_GetAttr(value.ptr(), interned(name).ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object attr(const char *name) { return member(ai::module(), name); }

py::object call(py::handle callable, std::initializer_list<py::handle> arguments, py::handle keyword_names) {
    PyObject *stack[8];
    size_t count = 0;
    for (py::handle argument : arguments) stack[count++] = argument.ptr();
    size_t positional =
        keyword_names ? count - static_cast<size_t>(PyTuple_GET_SIZE(keyword_names.ptr())) : count;
    PyObject *result = PyObject_Vectorcall(callable.ptr(), stack, positional, keyword_names.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object call_method(py::handle value, const char *name) {
    PyObject *result = PyObject_CallMethodNoArgs(value.ptr(), interned(name).ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object call_method(py::handle value, const char *name, py::handle argument) {
    PyObject *result = PyObject_CallMethodOneArg(value.ptr(), interned(name).ptr(), argument.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

namespace {

void log_at(const char *level, py::handle message) {
    PyObject *done = PyObject_CallMethodOneArg(attr("logger").ptr(), interned(level).ptr(), message.ptr());
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
}

}  // namespace

void log_debug(py::handle message) { log_at("debug", message); }
void log_info(py::handle message) { log_at("info", message); }
void log_warning(py::handle message) { log_at("warning", message); }
void log_error(py::handle message) { log_at("error", message); }

bool truthy(py::handle value) {
    int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

py::object concat(py::handle a, py::handle b) {
    PyObject *sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

namespace {

py::object checked(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object multiply(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object floor_divide(py::handle a, py::handle b) {
    return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
py::object true_divide(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

py::object head(py::handle value, py::handle stop) {
    auto slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, stop.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    PyObject *part = PyObject_GetItem(value.ptr(), slice.ptr());
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

py::object preview(py::handle value) {
    py::object shown = head(value, py::int_(100));
    if (py::len(value) > 100) return concat(shown, interned("..."));
    return shown;
}

py::ssize_t stripped_length(py::handle value) {
    return static_cast<py::ssize_t>(py::len(value.attr(interned("strip"))()));
}

py::tuple unpack(py::handle value, py::ssize_t count) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        PyTypeObject *type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    auto it = py::reinterpret_steal<py::object>(iterator);
    py::tuple items(count);
    for (py::ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count, i);
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(items.ptr(), i, item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

LockHold::LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr(interned("acquire"))(); }

LockHold::~LockHold() {
    // Runs while an error may be on its way out; the lock's release must not
    // disturb it.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done == nullptr) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(done);
    PyErr_Restore(type, value, traceback);
}

py::list make_docs(const Load &load, py::handle text) {
    py::object page_content =
        concat(concat(concat(interned("文件名："), load.file_name), interned("\n\n")), text);
    py::list docs;
    static PyObject *keyword = PyTuple_Pack(1, interned("page_content").ptr());  // kept for the process
    docs.append(call(attr("Document"), {page_content}, keyword));
    return docs;
}

namespace {

// ---------------------------------------------------------------------------
// Reading a file as text
//
// Universal newlines, a byte-order mark kept as U+FEFF. A file whose text is
// not UTF-8 is read as GB18030 when that decodes the same characters without
// loss (Chinese text saved on Windows); anything else is read as UTF-8 with
// the undecodable bytes dropped.

// An already imported standard module, without going through the import
// machinery each time.
py::object loaded_module(const char *name) {
    PyObject *found = PyImport_GetModule(interned(name).ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return import(name);
}

py::object translate_newlines(py::handle text) {
    return text.attr(interned("replace"))("\r\n", "\n").attr(interned("replace"))("\r", "\n");
}

// `open(path, mode, encoding=encoding, errors=errors)` (binary without an
// encoding), read `size` (all when None or negative), closed on every way out.
py::object read_file(py::handle path, const char *mode, py::handle size, const char *encoding = nullptr,
                     const char *errors = nullptr) {
    py::object open = member(loaded_module("io"), "open");
    py::object file =
        encoding == nullptr
            ? call(open, {path, interned(mode)})
            : call(open, {path, interned(mode), py::int_(-1), interned(encoding), interned(errors)});
    py::object content = on_ordinary_error(
        [&] { return size.is_none() ? call_method(file, "read") : call_method(file, "read", size); },
        [&](py::error_already_set &error) -> py::object {
            call_method(file, "close");
            throw error;
        });
    call_method(file, "close");
    return content;
}

// The first `limit` characters of `raw` decoded strictly as `encoding`, or
// none when that loses anything. `limit` None means the whole text; `at_end`
// tells whether `raw` ends where the file ends. With `partial`, bad bytes
// beyond the characters wanted do not count.
std::optional<py::object> decode_losslessly(py::handle raw, const char *encoding, py::handle limit,
                                            bool at_end, bool partial) {
    py::object codecs = loaded_module("codecs");
    try {
        py::object decoder = codecs.attr(interned("getincrementaldecoder"))(encoding)("strict");
        py::object text = translate_newlines(decoder.attr(interned("decode"))(raw, "final"_a = at_end));
        return limit.is_none() ? text : head(text, limit);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        if (!partial || limit.is_none()) return std::nullopt;
        py::object start = error.value().attr(interned("start"));
        py::object good = head(raw, start);
        py::object text = translate_newlines(good.attr(interned("decode"))(encoding, "strict"));
        if (py::len(text) >= static_cast<size_t>(int_value(limit))) return head(text, limit);
        return std::nullopt;
    }
}

std::optional<py::object> decode_or_none(py::handle raw, const char *encoding, py::handle limit, bool at_end,
                                         bool partial) {
    return on_ordinary_error([&] { return decode_losslessly(raw, encoding, limit, at_end, partial); },
                             [&](py::error_already_set &error) -> std::optional<py::object> {
                                 if (!error.matches(PyExc_UnicodeDecodeError)) throw error;
                                 return std::nullopt;
                             });
}

// At most `max_chars` characters of the file (all of it when `max_chars` is
// None or negative), counted after newline translation.
py::object read_text(py::handle path, py::handle max_chars) {
    py::object limit = py::none();
    if (!max_chars.is_none() && int_value(max_chars) >= 0)
        limit = py::reinterpret_borrow<py::object>(max_chars);

    // Almost every file is UTF-8 all through the characters wanted: read them
    // as the text layer reads them.
    std::optional<py::object> text = on_ordinary_error(
        [&]() -> std::optional<py::object> { return read_file(path, "r", limit, "utf-8", "strict"); },
        [&](py::error_already_set &error) -> std::optional<py::object> {
            if (!error.matches(PyExc_UnicodeDecodeError)) throw error;
            return std::nullopt;
        });
    if (text) return *text;

    // Otherwise look at the bytes themselves. No character of either encoding
    // takes more than four bytes; the spare bytes show whether a final CR
    // starts a CR LF.
    py::object byte_budget =
        limit.is_none() ? py::object(py::none()) : concat(multiply(limit, py::int_(4)), py::int_(4));
    py::object raw = read_file(path, "rb", byte_budget);
    bool at_end = byte_budget.is_none() || py::len(raw) < static_cast<size_t>(int_value(byte_budget));
    // UTF-8 as long as the characters handed on are whole; GB18030 only when
    // every byte read decodes, so that other legacy encodings are not
    // mistaken for it.
    if ((text = decode_or_none(raw, "utf-8", limit, at_end, true))) return *text;
    if ((text = decode_or_none(raw, "gb18030", limit, at_end, false))) return *text;
    return read_file(path, "r", limit, "utf-8", "ignore");
}

// ---------------------------------------------------------------------------
// Text and HTML routes

py::list text_route(const Load &load) {
    py::object content = read_text(load.file_path, load.max_chars);
    log_info(format("文本文件识别完成 - 文件路径: {}, 识别方式: 内置open函数, 识别内容: {}", load.file_path,
                    preview(content)));
    return make_docs(load, content);
}

py::object visible_html_text(const Load &load) {
    py::object html = read_text(load.file_path, py::none());
    py::object soup = attr("BeautifulSoup")(html, "html.parser");
    py::list names;
    names.append("script");
    names.append("style");
    for (py::handle element : soup(names)) {
        element.attr(interned("extract"))();
    }
    py::object text = call_method(soup, "get_text");
    py::list chunks;
    py::str two_spaces = interned("  ");
    for (py::handle line : call_method(text, "splitlines")) {
        for (py::handle phrase : call_method(call_method(line, "strip"), "split", two_spaces)) {
            py::object chunk = call_method(phrase, "strip");
            if (truthy(chunk)) chunks.append(chunk);
        }
    }
    return head(interned("\n").attr(interned("join"))(chunks), load.max_chars);
}

py::list html_route(const Load &load) {
    return on_ordinary_error(
        [&] {
            py::object text = visible_html_text(load);
            log_info(format("HTML文件识别完成 - 文件路径: {}, 识别方式: BeautifulSoup, 识别内容: {}",
                            load.file_path, preview(text)));
            return make_docs(load, text);
        },
        [&](py::error_already_set &error) {
            py::str message = error_text(error);
            log_error(format("处理HTML文件时出错: {}", message));
            py::str text = format("无法提取HTML内容: {}", message);
            log_info(format("HTML文件识别失败 - 文件路径: {}, 识别方式: BeautifulSoup, 错误信息: {}",
                            load.file_path, message));
            return make_docs(load, text);
        });
}

// ---------------------------------------------------------------------------
// Office route

constexpr std::array<std::string_view, 6> office_extensions = {".ppt",  ".pptx", ".doc",
                                                               ".docx", ".xls",  ".xlsx"};

// The extractor's pair. Extractors of later areas are module attributes; one
// that is not there fails like one that raises.
py::tuple extract_office_text(const Load &load) {
    const std::string &ext = load.extension;
    py::object fn;
    py::tuple args;
    if (ext == ".docx") {
        fn = attr("extract_docx_content");
        args = py::make_tuple(load.file_path, load.max_chars);
    } else if (ext == ".doc") {
        fn = attr("extract_doc_content");
        args = py::make_tuple(load.file_path, load.max_chars, load.is_local, load.file_parse_key);
    } else if (ext == ".pptx") {
        fn = attr("extract_pptx_content");
        args =
            py::make_tuple(load.file_path, load.max_chars, load.api_key, load.is_local, load.file_parse_key);
    } else if (ext == ".ppt") {
        fn = attr("extract_ppt_content");
        args =
            py::make_tuple(load.file_path, load.max_chars, load.api_key, load.is_local, load.file_parse_key);
    } else if (ext == ".xlsx") {
        fn = attr("extract_xlsx_content");
        args = py::make_tuple(load.file_path, load.max_chars);
    } else {
        fn = attr("extract_xls_content");
        args = py::make_tuple(load.file_path, load.max_chars, load.is_local, load.file_parse_key);
    }
    return unpack(fn(*args), 2);
}

// The text for classification: at most 2500 characters, with a note of the
// full length when it was cut.
py::object classification_text(py::handle text) {
    py::ssize_t length = static_cast<py::ssize_t>(py::len(text));
    py::object cut = head(text, py::int_(2500));
    if (length > 2500) {
        cut = concat(cut, format("\n\n[注：完整文档共 {} 字符，此处仅显示前 2500 字符用于分类]", length));
    }
    return cut;
}

bool long_enough(py::handle text, py::ssize_t more_than) {
    return !text.is_none() && truthy(text) && stripped_length(text) > more_than;
}

// The last-resort texts of the extractors advise the user; they say nothing
// about the document, so they do not count as its text.
bool is_advice(py::handle method) {
    return interned("处理建议").equal(method) || interned("未能提取内容").equal(method);
}

py::list office_route(const Load &load) {
    log_info(format("📄 检测到 Office 文件 {}，优先使用本地库提取文本", load.file_extension));

    py::object extracted_text = interned("");
    py::object extraction_method = interned("");
    on_ordinary_error(
        [&] {
            py::tuple pair = extract_office_text(load);
            extracted_text = pair[0];
            extraction_method = pair[1];
        },
        [&](py::error_already_set &error) {
            log_warning(format("⚠️ 本地库提取文本出错: {}", error_text(error)));
            extracted_text = interned("");
        });

    if (long_enough(extracted_text, 50) && !is_advice(extraction_method)) {
        log_info(format("✅ 本地库成功提取 {} 文件文本，方法: {}", load.file_extension, extraction_method));
        log_info(format("📝 提取内容长度: {} 字符", py::len(extracted_text)));
        log_info(format("📝 内容预览: {}", preview(extracted_text)));
        return make_docs(load, classification_text(extracted_text));
    }

    if (truthy(load.file_parse_key)) {
        log_info("⚠️ 本地库提取文本失败或内容过少，尝试使用 Moonshot API 识别");
        log_info(format("📋 参数检查 - is_local: {}, file_parse_key: {}", py::bool_(truthy(load.is_local)),
                        "已配置"));
        std::optional<py::list> docs = on_ordinary_error(
            [&]() -> std::optional<py::list> {
                const std::string &ext = load.extension;
                if (ext == ".pptx" || ext == ".ppt" || ext == ".docx" || ext == ".doc") {
                    log_info(format("🔄 尝试截取 {} 文件的前10页进行识别...", load.file_extension));
                }
                py::object full_text = attr("recognize_image_with_moonshot")(
                    load.file_path, load.file_parse_key, "max_chars"_a = 10000);
                if (long_enough(full_text, 50)) {
                    log_info(format("✅ Moonshot API 成功识别 {} 文件，内容长度: {} 字符", load.file_extension,
                                    py::len(full_text)));
                    return make_docs(load, classification_text(full_text));
                }
                log_warning(
                    "⚠️ Moonshot API 返回内容为空或过短，将使用文件名进行分类");
                return std::nullopt;
            },
            [&](py::error_already_set &error) -> std::optional<py::list> {
                log_error(format("⚠️ Moonshot API 识别 Office 文件失败: {}", error_text(error)));
                py::object trace =
                    error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
                py::object lines =
                    attr("traceback").attr(interned("format_exception"))(error.type(), error.value(), trace);
                log_error(format("详细错误：{}", interned("").attr(interned("join"))(lines)));
                return std::nullopt;
            });
        if (docs) return *docs;
    }

    log_warning(
        format("⚠️ 无法提取 {} 文件内容，将使用文件名进行分类", load.file_extension));
    py::object kind = load.file_extension.attr(interned("__getitem__"))(py::slice(1, PY_SSIZE_T_MAX, 1))
                          .attr(interned("upper"))();
    py::str basic_info = format(
        "【Office文件】\n文件名: {}{}\n文件类型: {} "
        "文件\n\n由于无法提取文件内容，请根据文件名进行合理分类。\n"
        "建议分类依据：\n- 文件名中的关键词\n- 文件类型（文档/表格/演示文稿）",
        load.file_name, load.file_extension, kind);
    return make_docs(load, basic_info);
}

// ---------------------------------------------------------------------------
// Image route

constexpr std::array<std::string_view, 7> image_extensions = {".jpg", ".jpeg", ".png", ".gif",
                                                              ".bmp", ".tiff", ".webp"};

py::list image_route(const Load &load) {
    log_info(format("开始处理图片文件: {}", load.file_path));
    py::object text = interned("");
    py::object recognition_method = interned("");

    std::optional<py::list> recognised = on_ordinary_error(
        [&]() -> std::optional<py::list> {
            py::object optimizer = import_from("lib.ocr_optimizer", "ocr_optimizer");
            py::object result = optimizer.attr(interned("recognize_image_with_priority"))(
                "image_path"_a = load.file_path, "max_chars"_a = load.max_chars,
                "api_key"_a = load.file_parse_key, "is_local"_a = load.is_local,
                "image_recognition_method"_a = load.image_recognition_method,
                "online_model"_a = load.online_model, "api_base"_a = load.api_base,
                "model_name"_a = load.model_name, "doubao_info"_a = load.doubao_info);
            py::tuple pair = unpack(result, 2);
            text = pair[0];
            recognition_method = pair[1];
            if (truthy(text) && stripped_length(text) > 0) {
                log_info(format("✅ OCR优化器识别成功: {}", recognition_method));
                log_info(format("图片文件识别完成 - 文件路径: {}, 识别方式: {}, 识别内容: {}", load.file_path,
                                recognition_method, preview(text)));
                return make_docs(load, text);
            }
            log_warning("⚠️ OCR优化器未能识别图片，将使用降级方案");
            return std::nullopt;
        },
        [&](py::error_already_set &error) -> std::optional<py::list> {
            if (is_import_error(error)) {
                log_warning(
                    format("⚠️ OCR优化器导入失败: {}，将使用降级方案", error_text(error)));
            } else {
                log_error(format("❌ OCR优化器调用失败: {}，将使用降级方案", error_text(error)));
            }
            return std::nullopt;
        });
    if (recognised) return *recognised;

    if (!truthy(text) || !truthy(text.attr(interned("strip"))())) {
        on_ordinary_error(
            [&] {
                py::object size, image_format, mode;
                {
                    LockHold hold(attr("_PIL_LOCK"));
                    py::object image = attr("Image").attr(interned("open"))(load.file_path);
                    size = image.attr(interned("size"));
                    image_format = image.attr(interned("format"));
                    mode = image.attr(interned("mode"));
                    image.attr(interned("close"))();
                }
                py::tuple wh = unpack(size, 2);
                text = format("图片信息:\n- 文件名: {}{}\n- 尺寸: {}x{}像素\n- 格式: {}\n- 颜色模式: {}",
                              load.file_name, load.file_extension, wh[0], wh[1], image_format, mode);
                recognition_method = interned("基本图片信息提取");
            },
            [&](py::error_already_set &error) {
                log_error(format("提取图片基本信息也失败: {}", error_text(error)));
                text = format("这是一个图片文件: {}{}", load.file_name, load.file_extension);
                recognition_method = interned("默认描述");
            });
    }

    text = head(text, load.max_chars);
    log_info(format("图片文件识别完成 - 文件路径: {}, 识别方式: {}, 识别内容: {}", load.file_path,
                    recognition_method, preview(text)));
    return make_docs(load, text);
}

// ---------------------------------------------------------------------------
// Video route

constexpr std::array<std::string_view, 10> video_extensions = {".mp4", ".avi",  ".mov", ".mkv", ".flv",
                                                               ".wmv", ".webm", ".m4v", ".mpg", ".mpeg"};

struct VideoKeyword {
    const char *keyword;
    const char *category;
};

constexpr VideoKeyword keywords_map[] = {
    {"会议", "工作会议"}, {"项目", "工作项目"}, {"演示", "演示展示"}, {"教程", "教育培训"},
    {"课程", "教育培训"}, {"学习", "教育培训"}, {"旅游", "旅行记录"}, {"旅行", "旅行记录"},
    {"vlog", "个人生活"}, {"生活", "个人生活"}, {"聚会", "个人生活"},
};

// The file-name and size text that steers the classifier when the video
// itself could not be analysed.
py::object video_metadata_text(const Load &load, py::handle error_message) {
    py::object size = attr("os").attr(interned("stat"))(load.file_path).attr(interned("st_size"));
    py::list name_features;
    if (!attr("re").attr(interned("search"))(R"(\d{1,2}月\d{1,2}日)", load.file_name).is_none()) {
        name_features.append(interned("包含日期信息（可能是按日期记录的个人视频）"));
    }
    py::object detected_category = py::none();
    py::object lowered_name = load.file_name.attr(interned("lower"))();
    for (const VideoKeyword &entry : keywords_map) {
        py::str keyword(entry.keyword);
        if (lowered_name.contains(keyword.attr(interned("lower"))())) {
            detected_category = py::str(entry.category);
            name_features.append(format("检测到关键词\"{}\"，建议分类为：{}", keyword, detected_category));
            break;
        }
    }

    py::object size_mb = true_divide(size, py::int_(1048576));
    py::object text = format(
        "【视频文件智能分类】\n\n文件名: {}{}\n文件大小: {:.1f} "
        "MB\n\n【分析说明】\n由于视频内容提取失败（错误: {}），"
        "系统无法识别视频画面内容。\n但系统已基于文件名和元数据进行了智能分析：\n\n",
        load.file_name, load.file_extension, size_mb, error_message);
    if (truthy(name_features)) {
        text = concat(
            text, format("文件名特征：\n- {}\n\n", interned("\n- ").attr(interned("join"))(name_features)));
    }
    if (!detected_category.is_none()) {
        text = concat(text, format("【推荐分类】{}\n\n", detected_category));
    } else if (size < py::int_(10485760)) {
        text = concat(text, interned("【推荐分类】个人记录/短视频（基于文件较小）\n\n"));
    } else {
        text = concat(text, interned("【推荐分类】个人记录/生活片段（基于无明显特征）\n\n"));
    }
    return concat(text, py::str("【重要提示】\n请不要将此视频归类为\"未分类项目\"或\"视频文件\"等模糊分类。\n"
                                "建议根据上述推荐分类或文件名含义创建具体的分类。"));
}

py::list video_route(const Load &load) {
    log_info(format("开始处理视频文件: {}", load.file_path));
    return on_ordinary_error(
        [&] {
            py::object video_analyzer = import_from("lib.video_processor", "video_analyzer");
            py::object ffmpeg_manager = import_from("lib.video_processor", "ffmpeg_manager");
            if (!truthy(ffmpeg_manager.attr(interned("is_installed"))())) {
                log_warning("ffmpeg未安装，视频分类功能不可用。请在设置中下载安装ffmpeg");
                return make_docs(load, format("视频文件: {}{}\n(需要安装ffmpeg才能进行内容分析)\n\n"
                                              "请在个人设置中点击'视频处理插件'按钮下载安装ffmpeg",
                                              load.file_name, load.file_extension));
            }
            log_info("使用ffmpeg提取视频关键帧...");
            py::object analysis_result =
                video_analyzer.attr(interned("analyze_video"))(load.file_path, "num_frames"_a = 5);
            py::object text = analysis_result[interned("summary")];
            py::object frames = analysis_result.attr(interned("get"))("frame_analyses");
            if (truthy(frames)) {
                text = concat(text, interned("\n\n【关键帧详细分析】"));
                long long number = 0;
                for (py::handle frame : frames) {
                    ++number;
                    py::object content = frame[interned("content")];
                    text = concat(text, format("\n关键帧{}: {}", number, content));
                }
            }
            text = head(text, multiply(py::int_(2), load.max_chars));
            log_info(format("视频文件分析完成 - 文件路径: {}, 识别方式: FFmpeg+多模态AI, 识别内容: {}",
                            load.file_path, preview(text)));
            return make_docs(load, text);
        },
        [&](py::error_already_set &error) {
            py::str message = error_text(error);
            log_error(concat(interned("视频内容提取失败: "), message));
            return on_ordinary_error(
                [&] { return make_docs(load, video_metadata_text(load, message)); },
                [&](py::error_already_set &second) {
                    log_error(concat(interned("视频降级分析也失败: "), error_text(second)));
                    return make_docs(load,
                                     format("【视频文件】\n文件名: {}{}\n\n由于技术原因无法分析视频内容，"
                                            "但请不要将其归类为\"未分类项目\"。\n建议根据文件名创建合适的"
                                            "分类，如\"个人记录\"、\"生活片段\"等。",
                                            load.file_name, load.file_extension));
                });
        });
}

// ---------------------------------------------------------------------------
// Entry

constexpr std::array<std::string_view, 10> text_extensions = {".txt", ".md",   ".rtf", ".log",  ".ini",
                                                              ".csv", ".json", ".xml", ".yaml", ".yml"};

template <size_t N>
bool listed(const std::array<std::string_view, N> &list, const std::string &extension) {
    for (std::string_view entry : list) {
        if (entry == extension) return true;
    }
    return false;
}

bool non_empty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && py::len(value) > 0; }

py::list routed(const Load &load) {
    const std::string &ext = load.extension;
    if (listed(image_extensions, ext)) return image_route(load);
    if (listed(video_extensions, ext)) return video_route(load);
    if (listed(text_extensions, ext)) return text_route(load);
    if (ext == ".pdf") return pdf_route(load);
    if (ext == ".html") return html_route(load);
    log_info(format("文件识别失败 - 文件路径: {}, 识别方式: 不支持的文件类型, 错误信息: 不支持的文件类型: {}",
                    load.file_path, load.file_extension));
    raise(PyExc_ValueError, format("不支持的文件类型: {}", load.file_extension));
}

py::list load_document(py::object file_path, py::object max_chars, py::object api_key, py::object is_local,
                       py::object image_recognition_method, py::object online_model, py::object api_base,
                       py::object model_name, py::object moonshot_key, py::object doubao_info) {
    require_str(file_path, "file_path");
    require_int(max_chars, "max_chars");
    require_str(api_key, "api_key");
    require_str(online_model, "online_model", Absent::allowed);
    require_str(api_base, "api_base", Absent::allowed);
    require_str(model_name, "model_name", Absent::allowed);
    require_str(moonshot_key, "moonshot_key", Absent::allowed);
    require_dict(doubao_info, "doubao_info", Absent::allowed);

    Load load{file_path,
              max_chars,
              api_key,
              is_local,
              image_recognition_method,
              online_model,
              api_base,
              model_name,
              moonshot_key,
              doubao_info,
              py::str(),
              py::str(),
              py::none(),
              {}};
    py::object path = call(attr("Path"), {file_path});
    load.file_extension = py::str(path.attr(interned("suffix")).attr(interned("lower"))());
    load.file_name = py::str(path.attr(interned("stem")));
    load.extension = load.file_extension.cast<std::string>();
    bool moonshot_given = non_empty_text(moonshot_key);
    bool api_key_given = py::len(api_key) > 0;
    load.file_parse_key = moonshot_given ? moonshot_key : api_key;

    log_info(concat(interned("📄 文件: "), path.attr(interned("name"))));
    // Whether each key is there, never any of its characters.
    log_info(moonshot_given ? "🔑 moonshot_key参数: 已提供" : "🔑 moonshot_key参数: 未提供");
    log_info(api_key_given ? "🔑 api_key参数: 已提供" : "🔑 api_key参数: 未提供");
    bool doubao_given =
        !doubao_info.is_none() && truthy(doubao_info) && truthy(doubao_info.attr(interned("get"))("key"));
    log_info(doubao_given ? "🔥 doubao_info参数: 已提供" : "🔥 doubao_info参数: 未提供");
    log_info(moonshot_given  ? "🔑 file_parse_key使用: moonshot_key"
             : api_key_given ? "🔑 file_parse_key使用: api_key"
                             : "🔑 file_parse_key使用: 未配置");

    if (!truthy(call(member(attr("os").attr(interned("path")), "exists"), {file_path}))) {
        log_error(format("文件不存在: {}", file_path));
        return py::list();
    }

    bool readable = on_ordinary_error(
        [&] {
            read_file(file_path, "rb", py::int_(1));
            return true;
        },
        [&](py::error_already_set &error) {
            if (error.matches(PyExc_PermissionError)) {
                log_error(format("没有权限读取文件: {}", file_path));
            } else {
                log_error(format("文件读取测试失败: {}, 错误: {}", file_path, error_text(error)));
            }
            return false;
        });
    if (!readable) return py::list();

    if (listed(office_extensions, load.extension)) return office_route(load);

    return on_ordinary_error(
        [&] { return routed(load); },
        [&](py::error_already_set &error) {
            py::str message = error_text(error);
            log_error(format("加载文件 {} 时出错: {}", load.file_name, message));
            log_info(
                format("文件识别异常 - 文件路径: {}, 识别方式: 异常处理, 错误信息: {}", file_path, message));
            return py::list();
        });
}

// ---------------------------------------------------------------------------
// get_file_metadata

py::str file_metadata(py::object file_path) {
    require_str(file_path, "file_path");
    return on_ordinary_error(
        [&] {
            py::object status = attr("os").attr(interned("stat"))(file_path);
            py::object name = attr("Path")(file_path).attr(interned("name"));
            py::object size_kb = true_divide(status.attr(interned("st_size")), py::int_(1024));
            py::object ctime = attr("time").attr(interned("ctime"));
            return format("文件基本信息:\n文件名: {}\n大小: {:.2f} KB\n创建时间: {}\n修改时间: {}", name,
                          size_kb, ctime(status.attr(interned("st_ctime"))),
                          ctime(status.attr(interned("st_mtime"))));
        },
        [&](py::error_already_set &) {
            return py::str(concat(interned("文件: "), attr("Path")(file_path).attr(interned("name"))));
        });
}

}  // namespace

}  // namespace ai::loading

namespace ai {

void register_loading(py::module_ &m) {
    def(m, "load_document", "根据文件扩展名加载文档的前N个字符", &loading::load_document,
        py::arg("file_path"), py::arg("max_chars") = 5000, py::arg("api_key") = "",
        py::arg("is_local") = false, py::arg("image_recognition_method") = "tesseract",
        py::arg("online_model") = py::none(), py::arg("api_base") = py::none(),
        py::arg("model_name") = py::none(), py::arg("moonshot_key") = py::none(),
        py::arg("doubao_info") = py::none());
    def(m, "get_file_metadata", "获取文件基本元数据信息", &loading::file_metadata, py::arg("file_path"));
}

}  // namespace ai
