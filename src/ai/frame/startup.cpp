// Module start-up. The order below is the order in which a host sees it happen
// (its log lines and the libraries it loads), so it is kept step for step.

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

// `import library as bound_as`.
void bind_import(const char *library, const char *bound_as = nullptr) {
    set_attr(bound_as != nullptr ? bound_as : library, import(library));
}

// `from module import name_1, name_2, ...`.
void bind_from(const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) set_attr(name, import_from(module, name));
}

// Records in `flag` whether `bind` finds its libraries. Only an import error
// counts as "missing"; anything else a library raises while loading makes
// start-up fail, as a broken installation should.
bool probe(const char *flag, const std::function<void()> &bind) {
    bool found = on_error(
        PyExc_ImportError,
        [&] {
            bind();
            return true;
        },
        ignore_error);
    set_attr(flag, found);
    return found;
}

struct OptionalLibrary {
    const char *library;
    const char *bound_as;
    const char *flag;
    const char *loaded_line;   // info
    const char *missing_line;  // warning, or null for none
};

// The optional document libraries, probed in this order.
constexpr OptionalLibrary optional_libraries[] = {
    {"pandas", "pd", "HAS_PANDAS", "pandas 导入成功 - 支持高质量Excel文件处理",
     "pandas 未安装，Excel文件处理将使用基础方案"},
    {"docx2txt", "docx2txt", "HAS_DOCX2TXT", "docx2txt 导入成功 - 支持跨平台DOC文件处理",
     "docx2txt 未安装，DOC文件处理能力受限"},
    {"xlrd", "xlrd", "HAS_XLRD", "xlrd 导入成功 - 支持旧版XLS文件处理",
     "xlrd 未安装，旧版XLS文件处理能力受限"},
    {"extract_msg", "extract_msg", "HAS_EXTRACT_MSG", "extract-msg 导入成功 - 支持Outlook MSG文件处理",
     nullptr},
    {"odfpy", "odfpy", "HAS_ODFPY", "odfpy 导入成功 - 支持OpenDocument格式", nullptr},
    {"python_calamine", "python_calamine", "HAS_CALAMINE", "python-calamine 导入成功 - 高性能Excel处理",
     nullptr},
};

void probe_optional(const OptionalLibrary &library) {
    if (probe(library.flag, [&] { bind_import(library.library, library.bound_as); })) {
        log_info(library.loaded_line);
    } else if (library.missing_line != nullptr) {
        log_warning(library.missing_line);
    }
}

// Both names or neither: a host module offering only one of them gets the
// do-nothing pair.
void bind_crash_hooks() {
    auto hooks = {"write_crash_log", "log_operation"};
    if (probe("HAS_CRASH_HANDLER", [&] { bind_from("lib.crash_handler", hooks); })) return;
    for (const char *name : hooks) {
        def(name, nullptr, {{"args", Kind::rest}, {"kwargs", Kind::keywords}}, [](const Arguments &) {});
    }
}

// `which antiword`, run once. Its output goes to a pipe nobody reads (it is
// one short line), its exit status is the answer; any failure means "no".
void probe_antiword() {
    auto ask_which = [] {
        bind_import("subprocess");
        py::object subprocess = attr("subprocess");
        return equals(call_method(subprocess, "call", py::make_tuple("which", "antiword"),
                                  "stdout"_a = member(subprocess, "PIPE")),
                      0);
    };
    set_attr("HAS_ANTIWORD", on_ordinary_error(ask_which, ignore_error));
}

void probe_opencv() {
    bool found = probe("HAS_OPENCV", [] {
        bind_import("cv2");
        bind_import("numpy", "np");
    });
    log_info(found ? "OpenCV 导入成功 - 支持高级图片预处理" : "OpenCV 未安装，将使用基础图片处理功能");
}

}  // namespace

void start_up() {
    // Standard facilities and the names of the operations' declared types.
    bind_import("os");
    bind_from("pathlib", {"Path"});
    bind_import("sys");
    bind_import("traceback");
    bind_from("typing", {"Any", "Callable", "Dict", "List", "Literal", "Optional", "Tuple", "Union"});

    // The host logger is required; without it nothing can be reported.
    bind_from("logger", {"logger"});

    bind_import("re");
    bind_import("tempfile");
    bind_import("time");
    bind_import("threading");
    bind_from("concurrent.futures", {"ThreadPoolExecutor", "TimeoutError"});

    set_attr("_PIL_LOCK", new_lock());
    set_attr("_thread_local", call_method(attr("threading"), "local"));

    bind_crash_hooks();

    // pypdf is PyPDF2 under its current name; the old releases loop for ever on
    // some damaged files and cannot read AES or the GB CMaps.
    bind_import("pypdf", "PyPDF2");
    bind_import("docx");
    bind_import("pptx");
    bind_from("bs4", {"BeautifulSoup"});
    bind_import("openpyxl");
    bind_import("olefile");

    for (const OptionalLibrary &library : optional_libraries) probe_optional(library);

    probe_antiword();

    bind_from("langchain_openai", {"ChatOpenAI"});
    bind_from("langchain.prompts", {"ChatPromptTemplate"});
    bind_from("langchain.output_parsers", {"PydanticOutputParser"});
    bind_from("pydantic", {"BaseModel", "Field"});
    bind_from("langchain.schema", {"Document", "SystemMessage", "HumanMessage"});
    bind_from("PIL", {"Image", "ImageEnhance", "ImageFilter"});
    bind_import("pytesseract");
    bind_import("requests");
    bind_import("base64");

    probe_opencv();

    bind_from("langchain_community.llms", {"Ollama"});
    bind_from("langchain.callbacks.manager", {"CallbackManager"});
    bind_from("langchain.callbacks.streaming_stdout", {"StreamingStdOutCallbackHandler"});
    bind_import("json");
    bind_import("hashlib");
    bind_from("collections", {"defaultdict"});
    bind_from("queue", {"Queue"});
    bind_import("shutil");
    bind_from("concurrent.futures", {"as_completed", "ThreadPoolExecutor", "TimeoutError"});
    bind_import("logging");
    bind_import("signal");
    bind_import("gc");
    bind_import("random");

    set_attr("processed_count", 0);
    py::object literal = attr("Literal");
    set_attr("ImageRecognitionMethod",
             literal[py::make_tuple("tesseract", "llava", "both", "kimi", "deepseek")]);
    set_attr("LLMType", literal[py::make_tuple("openai", "ollama")]);
}

}  // namespace ai::frame
