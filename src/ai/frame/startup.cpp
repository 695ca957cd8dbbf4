// Module start-up: the libraries the module works with, the optional-library
// flags, the process-wide locks and counters, the crash-log hooks, the debug
// trace line and the COM probe.
//
// The order below is the order in which a host sees start-up happen (its log
// lines and the libraries it loads), so it is kept step for step.

#include "ai/areas.hpp"

namespace ai {

namespace {

void bind(py::module_ &m, const char *name, py::handle value) { m.attr(name) = value; }

// `import library as bound_as`.
void bind_import(py::module_ &m, const char *library, const char *bound_as = nullptr) {
    bind(m, bound_as != nullptr ? bound_as : library, import(library));
}

// `from module import name_1, name_2, ...`.
void bind_from(py::module_ &m, const char *module_name, std::initializer_list<const char *> names) {
    for (const char *name : names) bind(m, name, import_from(module_name, name));
}

struct OptionalLibrary {
    const char *library;
    const char *bound_as;
    const char *flag;
    const char *loaded_line;   // info
    const char *missing_line;  // warning, or null for none
};

// The optional document libraries, probed in this order. Only an import error
// counts as "missing"; anything else a library raises while loading makes
// start-up fail, as a broken installation should.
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

void probe_optional(py::module_ &m, const OptionalLibrary &library) {
    try {
        bind_import(m, library.library, library.bound_as);
    } catch (py::error_already_set &error) {
        if (!is_import_error(error)) throw;
        bind(m, library.flag, py::bool_(false));
        if (library.missing_line != nullptr) log_warning(library.missing_line);
        return;
    }
    bind(m, library.flag, py::bool_(true));
    log_info(library.loaded_line);
}

void bind_crash_hooks(py::module_ &m) {
    try {
        // Both names or neither: a host module offering only one of them
        // gets the do-nothing pair.
        py::object write_crash_log = import_from("lib.crash_handler", "write_crash_log");
        py::object log_operation = import_from("lib.crash_handler", "log_operation");
        bind(m, "write_crash_log", write_crash_log);
        bind(m, "log_operation", log_operation);
        bind(m, "HAS_CRASH_HANDLER", py::bool_(true));
    } catch (py::error_already_set &error) {
        if (!is_import_error(error)) throw;
        bind(m, "HAS_CRASH_HANDLER", py::bool_(false));
        for (const char *name : {"write_crash_log", "log_operation"}) {
            bind(m, name, function(name, "", [](const py::args &, const py::kwargs &) {}));
        }
    }
}

// `which antiword`, run once. Its output goes to a pipe nobody reads (it is
// one short line), its exit status is the answer; any failure means "no".
void probe_antiword(py::module_ &m) {
    bool found = on_ordinary_error(
        [&] {
            py::module_ subprocess = import("subprocess");
            bind(m, "subprocess", subprocess);
            py::object status = subprocess.attr("call")(py::make_tuple("which", "antiword"),
                                                        "stdout"_a = subprocess.attr("PIPE"));
            return status.equal(py::int_(0));
        },
        [](py::error_already_set &) { return false; });
    bind(m, "HAS_ANTIWORD", py::bool_(found));
}

void probe_opencv(py::module_ &m) {
    try {
        bind_import(m, "cv2");
        bind_import(m, "numpy", "np");
    } catch (py::error_already_set &error) {
        if (!is_import_error(error)) throw;
        bind(m, "HAS_OPENCV", py::bool_(false));
        log_info("OpenCV 未安装，将使用基础图片处理功能");
        return;
    }
    bind(m, "HAS_OPENCV", py::bool_(true));
    log_info("OpenCV 导入成功 - 支持高级图片预处理");
}

// A lock's interface that never blocks and guards nothing: model calls take no
// process-wide lock, but callers written against a lock keep working.
void define_noop_lock(py::module_ &m) {
    py::object cls = make_class("_NoOpLock", "空操作锁 - 保持接口兼容但不阻塞");
    add_method(
        cls, "acquire", nullptr, [](py::object, py::object) { return true; },
        py::arg("timeout") = py::none());
    add_method(cls, "release", nullptr, [](py::object) {});
    add_method(cls, "__enter__", nullptr, [](py::object self) { return self; });
    add_method(cls, "__exit__", nullptr, [](py::object, const py::args &) {});
    bind(m, "_NoOpLock", cls);
    bind(m, "_LLM_GLOBAL_LOCK", cls());
}

void define_debug_log(py::module_ &m) {
    def(
        m, "_debug_log_llm", "LLM 调试日志",
        [](py::object msg) {
            require_str(msg, "msg");
            log_info(format("[LLM-DEBUG][Thread-{}] {}", current_thread_ident(), msg));
        },
        py::arg("msg"));
}

// COM automation is probed on first use, not at import: loading pywin32 is
// slow and only the legacy Office routes need it. Concurrent first calls may
// each probe; they all store the same answer.
void define_com_probe(py::module_ &m) {
    bind(m, "HAS_WIN32COM", py::none());
    def(m, "_check_win32com", "延迟检测 win32com 是否可用", [] {
        if (attr_or_none("HAS_WIN32COM").is_none()) {
            bool available = true;
            try {
                import("win32com.client");
                import("pythoncom");
            } catch (py::error_already_set &error) {
                if (!is_import_error(error)) throw;
                available = false;
            }
            set_attr("HAS_WIN32COM", py::bool_(available));
        }
        return attr("HAS_WIN32COM");
    });
}

}  // namespace

void register_frame_startup(py::module_ &m) {
    // Standard facilities and the names of the operations' declared types.
    bind_import(m, "os");
    bind_from(m, "pathlib", {"Path"});
    bind_import(m, "sys");
    bind_import(m, "traceback");
    bind_from(m, "typing", {"Any", "Callable", "Dict", "List", "Literal", "Optional", "Tuple", "Union"});

    // The host logger is required; without it nothing can be reported.
    bind_from(m, "logger", {"logger"});

    bind_import(m, "re");
    bind_import(m, "tempfile");
    bind_import(m, "time");
    bind_import(m, "threading");
    bind_from(m, "concurrent.futures", {"ThreadPoolExecutor", "TimeoutError"});

    bind(m, "_PIL_LOCK", m.attr("threading").attr("Lock")());
    define_noop_lock(m);
    bind(m, "_thread_local", m.attr("threading").attr("local")());
    define_debug_log(m);

    bind_crash_hooks(m);

    bind_import(m, "PyPDF2");
    bind_import(m, "docx");
    bind_import(m, "pptx");
    bind_from(m, "bs4", {"BeautifulSoup"});
    bind_import(m, "openpyxl");

    for (const OptionalLibrary &library : optional_libraries) probe_optional(m, library);

    define_com_probe(m);
    probe_antiword(m);

    bind_from(m, "langchain_openai", {"ChatOpenAI"});
    bind_from(m, "langchain.prompts", {"ChatPromptTemplate"});
    bind_from(m, "langchain.output_parsers", {"PydanticOutputParser"});
    bind_from(m, "pydantic", {"BaseModel", "Field"});
    bind_from(m, "langchain.schema", {"Document", "SystemMessage", "HumanMessage"});
    bind_from(m, "PIL", {"Image", "ImageEnhance", "ImageFilter"});
    bind_import(m, "pytesseract");
    bind_import(m, "requests");
    bind_import(m, "base64");

    probe_opencv(m);

    bind_from(m, "langchain_community.llms", {"Ollama"});
    bind_from(m, "langchain.callbacks.manager", {"CallbackManager"});
    bind_from(m, "langchain.callbacks.streaming_stdout", {"StreamingStdOutCallbackHandler"});
    bind_import(m, "json");
    bind_import(m, "hashlib");
    bind_from(m, "collections", {"defaultdict"});
    bind_from(m, "queue", {"Queue"});
    bind_import(m, "shutil");
    bind_from(m, "concurrent.futures", {"as_completed", "ThreadPoolExecutor", "TimeoutError"});
    bind_import(m, "logging");
    bind_import(m, "signal");
    bind_import(m, "gc");

    bind(m, "processed_count", py::int_(0));
    py::object literal = m.attr("Literal");
    bind(m, "ImageRecognitionMethod",
         literal[py::make_tuple("tesseract", "llava", "both", "kimi", "deepseek")]);
    bind(m, "LLMType", literal[py::make_tuple("openai", "ollama")]);
}

}  // namespace ai
