// The PDF route: the text layer of the first pages; for scanned PDFs the
// first pages rendered and recognised one by one; then an information text
// about the file, and last a failure text. Every outcome is one Document.

#include <optional>

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

constexpr const char *page_prompt = "请详细识别这张图片中的所有文字内容，包括中文和英文。";

struct PdfState {
    bool extracted = false;  // a stage accepted its text
    py::object accepted;     // that text, already cut
    py::object recognition_method = interned("PyPDF2");
    py::object ocr_results;              // page blocks so far; null before the page stage opens the file
    py::object page_recognition_method;  // of the page handled last; null before the first page
    py::object page_text = interned("");
};

// ---------------------------------------------------------------------------
// Text layer

std::optional<py::list> text_layer(const Load &load, PdfState &state) {
    py::object reader = attr("PyPDF2").attr(interned("PdfReader"))(load.file_path);
    py::object pages = reader.attr(interned("pages"));
    py::ssize_t total_pages = static_cast<py::ssize_t>(py::len(pages));
    py::ssize_t pages_to_read = total_pages < 5 ? total_pages : 5;
    log_info(format("📖 PDF共 {} 页，读取前 {} 页", total_pages, pages_to_read));

    py::object text = interned("");
    for (py::ssize_t index = 0; index < pages_to_read; ++index) {
        py::object page_text = pages[py::int_(index)].attr(interned("extract_text"))();
        if (truthy(page_text)) text = concat(concat(text, page_text), interned("\n\n"));
    }

    py::ssize_t stripped = stripped_length(text);
    if (stripped > 50) {
        state.extracted = true;
        text = head(text, load.max_chars);
        state.accepted = text;
        log_info("✅ PDF文件识别完成 - 识别方式: PyPDF2（本地提取，零token消耗）");
        log_info(format("📝 识别内容: {}", preview(text)));
        return make_docs(load, text);
    }
    log_warning(
        format("⚠️ PyPDF2提取的文本内容过少（{} 字符），这是一个图片型/扫描型PDF",
               stripped));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Page images
//
// Each page image is a new file of our own: created exclusively (never an
// existing file, never through a link), readable by the owner only, named
// pdf_page_<8 hex digits>.png in the temporary directory.

py::object write_page_image(py::handle pixmap, py::object &temp_img_path) {
    py::module_ os = attr("os");
    py::object uuid_hex = import("uuid").attr(interned("uuid4"))().attr(interned("hex"));
    py::str name = format("pdf_page_{}.png", head(uuid_hex, py::int_(8)));
    py::object path = os.attr(interned("path"))
                          .attr(interned("join"))(attr("tempfile").attr(interned("gettempdir"))(), name);
    py::bytes png = pixmap.attr(interned("tobytes"))("png");

    long long flags = int_value(os.attr(interned("O_WRONLY"))) | int_value(os.attr(interned("O_CREAT"))) |
                      int_value(os.attr(interned("O_EXCL")));
    for (const char *extra : {"O_NOFOLLOW", "O_BINARY", "O_CLOEXEC"}) {
        if (py::hasattr(os, extra)) flags |= int_value(os.attr(extra));
    }
    py::object fd = os.attr(interned("open"))(path, flags, 0600);
    // Ours from here on: the clean-up may remove it.
    temp_img_path = path;
    py::object file = on_ordinary_error([&] { return import("io").attr(interned("open"))(fd, "wb"); },
                                        [&](py::error_already_set &error) -> py::object {
                                            os.attr(interned("close"))(fd);
                                            throw error;
                                        });
    on_ordinary_error([&] { file.attr(interned("write"))(png); },
                      [&](py::error_already_set &error) {
                          file.attr(interned("close"))();
                          throw error;
                      });
    file.attr(interned("close"))();
    return path;
}

void remove_page_image(const py::object &temp_img_path) {
    if (temp_img_path.is_none()) return;
    on_ordinary_error(
        [&] {
            if (!truthy(attr("os").attr(interned("path")).attr(interned("exists"))(temp_img_path))) return;
            attr("gc").attr(interned("collect"))();
            sleep(0.1);
            attr("os").attr(interned("remove"))(temp_img_path);
            log_debug(format("成功删除临时文件: {}", temp_img_path));
        },
        [&](py::error_already_set &error) {
            if (error.matches(PyExc_PermissionError)) {
                log_warning(format("无法删除临时文件 {}，可能被其他进程占用", temp_img_path));
            } else {
                log_warning(format("清理临时文件失败: {}", error_text(error)));
            }
        });
}

// ---------------------------------------------------------------------------
// Recognising one page

bool longer_than(py::handle text, py::ssize_t count) { return truthy(text) && stripped_length(text) > count; }

void recognise_page(const Load &load, PdfState &state, long long number, py::handle image_path) {
    py::object third = floor_divide(load.max_chars, py::int_(3));

    // Host OCR service; when it is missing, local Tesseract.
    bool ocr_missing = false;
    on_ordinary_error(
        [&] {
            py::object optimizer = import_from("lib.ocr_optimizer", "ocr_optimizer");
            py::object result = optimizer.attr(interned("recognize_image_with_priority"))(
                "image_path"_a = image_path, "max_chars"_a = third, "api_key"_a = load.file_parse_key,
                "is_local"_a = load.is_local, "image_recognition_method"_a = load.image_recognition_method,
                "online_model"_a = load.online_model, "api_base"_a = load.api_base,
                "model_name"_a = load.model_name);
            py::tuple pair = unpack(result, 2);
            state.page_text = pair[0];
            state.page_recognition_method = pair[1];
            if (truthy(state.page_text)) {
                log_info(format("PDF第{}页识别成功: {}", number, state.page_recognition_method));
            } else {
                log_warning(format("PDF第{}页所有OCR方法均失败", number));
            }
        },
        [&](py::error_already_set &error) {
            if (!is_import_error(error)) throw error;
            ocr_missing = true;
        });

    if (ocr_missing) {
        log_info(format("OCR优化器不可用，使用原有逻辑处理PDF第{}页", number));
        on_ordinary_error(
            [&] {
                py::object method = load.image_recognition_method;
                bool wanted = method.equal(interned("tesseract")) || method.equal(interned("both")) ||
                              truthy(load.is_local);
                if (!wanted) return;
                log_info(format("PDF第{}页优先使用Tesseract OCR（用户配置）", number));
                py::object text;
                {
                    LockHold hold(attr("_PIL_LOCK"));
                    py::object image = attr("Image").attr(interned("open"))(image_path);
                    text = on_ordinary_error(
                        [&] {
                            return attr("pytesseract")
                                .attr(interned("image_to_string"))(image, "lang"_a = "chi_sim+eng");
                        },
                        [&](py::error_already_set &error) -> py::object {
                            image.attr(interned("close"))();
                            throw error;
                        });
                    image.attr(interned("close"))();
                }
                if (longer_than(text, 5)) {
                    state.page_text = text;
                    state.page_recognition_method = interned("Tesseract OCR (用户配置)");
                    log_info(
                        format("PDF第{}页使用Tesseract识别成功，内容长度: {} 字符", number, py::len(text)));
                }
            },
            [&](py::error_already_set &error) {
                log_warning(format("PDF第{}页使用Tesseract失败: {}", number, error_text(error)));
            });
    }

    // Remote services, for a user of an online model only.
    if (truthy(state.page_text) || truthy(load.is_local) || !truthy(load.api_key)) return;

    on_ordinary_error(
        [&] {
            py::object service = import_from("lib.multimodal_ai", "multimodal_service");
            if (!truthy(service.attr(interned("is_available"))())) return;
            log_info(format("PDF第{}页尝试使用多模态AI", number));
            py::tuple answer = unpack(service.attr(interned("recognize_image_smart"))(
                                          "image_path"_a = image_path, "prompt"_a = page_prompt),
                                      4);
            py::object success = answer[0], text = answer[1], cost = answer[2], provider = answer[3];
            if (truthy(success) && longer_than(text, 10)) {
                state.page_text = text;
                state.page_recognition_method = format("多模态AI ({})", provider);
                log_info(format("PDF第{}页使用多模态AI识别成功，成本: ${:.4f}", number, cost));
            } else {
                log_info(format("PDF第{}页多模态AI识别失败或结果为空", number));
            }
        },
        [&](py::error_already_set &error) {
            if (is_import_error(error)) {
                log_info(format("PDF第{}页多模态AI服务未配置", number));
            } else {
                log_warning(format("PDF第{}页多模态AI识别失败: {}", number, error_text(error)));
            }
        });

    if (truthy(state.page_text) || !truthy(load.file_parse_key)) return;
    on_ordinary_error(
        [&] {
            log_info(format("PDF第{}页尝试使用Moonshot API作为备用", number));
            log_info("🔑 使用Moonshot Key: 已提供");
            py::object text = attr("recognize_image_with_moonshot")(image_path, load.file_parse_key, third);
            if (longer_than(text, 10)) {
                state.page_text = text;
                state.page_recognition_method = interned("Moonshot API (备用方案)");
                log_info(
                    format("✅ PDF第{}页使用Moonshot API识别成功，内容长度: {} 字符", number, py::len(text)));
            } else {
                log_warning(format("⚠️ PDF第{}页Moonshot API返回内容为空或过短", number));
            }
        },
        [&](py::error_already_set &error) {
            log_error(format("❌ PDF第{}页使用Moonshot API失败: {}", number, error_text(error)));
        });
}

// One rendered page: its image file, its recognition and its block. The
// image is removed whatever happens, an interrupt included.
void process_page(const Load &load, PdfState &state, long long number, py::object &pixmap) {
    py::object temp_img_path = py::none();
    py::list blocks = py::reinterpret_borrow<py::list>(state.ocr_results);
    auto guarded = [&] {
        on_ordinary_error(
            [&] {
                py::object image_path = write_page_image(pixmap, temp_img_path);
                pixmap = py::none();
                state.page_text = interned("");
                state.page_recognition_method = interned("未知");
                recognise_page(load, state, number, image_path);
                if (truthy(state.page_text)) {
                    blocks.append(
                        format("--- PDF第{}页 ---\n{}", number, state.page_text.attr(interned("strip"))()));
                    state.recognition_method = format("PyMuPDF+{}", state.page_recognition_method);
                } else {
                    log_warning(format("PDF第{}页未能识别出任何文本", number));
                    blocks.append(format("--- PDF第{}页 ---\n[无法识别文本内容]", number));
                }
            },
            [&](py::error_already_set &error) {
                py::str message = error_text(error);
                log_error(format("处理PDF第{}页时出错: {}", number, message));
                blocks.append(format("--- PDF第{}页 ---\n[处理页面时出错: {}]", number, message));
            });
    };
    try {
        guarded();
    } catch (py::error_already_set &) {
        pixmap = py::none();
        remove_page_image(temp_img_path);
        throw;
    } catch (py::builtin_exception &) {
        pixmap = py::none();
        remove_page_image(temp_img_path);
        throw;
    }
    pixmap = py::none();
    remove_page_image(temp_img_path);
}

// The page stage: none when the document has no page.
std::optional<py::list> page_stage(const Load &load, PdfState &state) {
    py::module_ fitz = import("fitz");
    log_info(format("使用PyMuPDF将PDF转换为图片进行OCR识别: {}", load.file_path));
    py::object document = fitz.attr(interned("open"))(load.file_path);
    state.ocr_results = py::list();

    auto pages = [&] {
        long long page_count = int_value(document.attr(interned("page_count")));
        long long pages_to_render = page_count < 3 ? page_count : 3;
        for (long long index = 0; index < pages_to_render; ++index) {
            long long number = index + 1;
            log_info(format("正在处理PDF第{}页...", number));
            py::object page = document[py::int_(index)];
            py::object pixmap =
                page.attr(interned("get_pixmap"))("matrix"_a = fitz.attr(interned("Matrix"))(1.5, 1.5));
            process_page(load, state, number, pixmap);
        }
    };
    // The document is closed on the way out of a failed stage too, so the
    // file is not held until the collector finds it.
    on_ordinary_error(pages, [&](py::error_already_set &error) {
        on_ordinary_error([&] { document.attr(interned("close"))(); }, [](py::error_already_set &) {});
        throw error;
    });
    document.attr(interned("close"))();

    py::list blocks = py::reinterpret_borrow<py::list>(state.ocr_results);
    if (py::len(blocks) == 0) {
        log_error("使用PyMuPDF处理PDF后所有页面都未能识别出文本");
        return std::nullopt;
    }
    py::object text = head(interned("\n\n").attr(interned("join"))(blocks), load.max_chars);
    state.extracted = true;
    state.accepted = text;
    log_info(format("PDF文件识别完成 - 文件路径: {}, 识别方式: {}, 识别内容: {}", load.file_path,
                    state.recognition_method, preview(text)));
    return make_docs(load, text);
}

// What a failed page stage leaves: the pages read before a clean-up that the
// system refused, or nothing.
std::optional<py::list> after_page_stage_error(const Load &load, PdfState &state,
                                               py::error_already_set &error) {
    py::str message = error_text(error);
    log_error(concat(interned("使用PyMuPDF处理PDF失败: "), message));
    py::object lowered = message.attr(interned("lower"))();
    bool permission = false;
    for (const char *phrase : {"permission denied", "access is denied", "operation not permitted"}) {
        if (lowered.contains(py::str(phrase))) permission = true;
    }
    if (!permission) return std::nullopt;

    log_warning("检测到文件权限问题，可能是临时文件清理时的权限限制");
    for (const char *line : {"建议解决方案:", "• 确保程序有足够的文件操作权限",
                             "• 关闭可能占用临时文件的其他程序", "• 重新运行程序"}) {
        log_info(line);
    }
    if (!state.ocr_results || !truthy(state.ocr_results)) return std::nullopt;
    py::object text = head(interned("\n\n").attr(interned("join"))(state.ocr_results), load.max_chars);
    py::object method = state.page_recognition_method ? state.page_recognition_method : interned("OCR");
    state.recognition_method = format("PyMuPDF+{}", method);
    log_info(format("PDF文件识别完成 - 文件路径: {}, 识别方式: {} (忽略清理错误), 识别内容: {}",
                    load.file_path, state.recognition_method, preview(text)));
    return make_docs(load, text);
}

py::list information_text(const Load &load) {
    return on_ordinary_error(
        [&] {
            py::object reader = attr("PyPDF2").attr(interned("PdfReader"))(load.file_path);
            py::ssize_t page_count = static_cast<py::ssize_t>(py::len(reader.attr(interned("pages"))));
            py::object status = attr("os").attr(interned("stat"))(load.file_path);
            py::object size_kb = true_divide(status.attr(interned("st_size")), py::int_(1024));
            py::object ctime = attr("time").attr(interned("ctime"));
            py::str text = format(
                "PDF文件基本信息:\n文件名: {}{}\n页数: {}\n大小: {:.2f} KB\n创建时间: {}\n修改时间: {}"
                "\n\n🔧 无法提取内容，建议解决方案:\n1. 确保PyMuPDF已安装: pip install PyMuPDF\n2. "
                "如果是加密PDF，请先解密\n"
                "3. 检查PDF文件是否完整且未损坏\n4. 尝试用其他PDF阅读器打开查看内容",
                load.file_name, load.file_extension, page_count, size_kb,
                ctime(status.attr(interned("st_ctime"))), ctime(status.attr(interned("st_mtime"))));
            log_info(
                format("PDF文件识别失败 - 文件路径: {}, 识别方式: 基本信息提取+安装指导", load.file_path));
            return make_docs(load, text);
        },
        [&](py::error_already_set &error) {
            py::str message = error_text(error);
            py::object text = concat(
                concat(interned("无法提取PDF内容："), message),
                py::str("\n\n这可能是一个损坏的PDF文件或需要特殊工具处理的图片型PDF。\n\n🔧 建议解决方案:\n"
                        "1. 检查PDF文件是否完整且未损坏\n2. 安装PyMuPDF: pip install PyMuPDF "
                        "(推荐，无需poppler)\n"
                        "3. 如果是加密PDF，请先解密\n4. 尝试用其他PDF阅读器打开查看内容"));
            log_info(format("PDF文件识别失败 - 文件路径: {}, 识别方式: 最终失败+错误指导, 错误信息: {}",
                            load.file_path, message));
            return make_docs(load, text);
        });
}

}  // namespace

py::list pdf_route(const Load &load) {
    PdfState state;
    log_info(concat(interned("📄 开始处理PDF文件: "), load.file_path));

    std::optional<py::list> docs =
        on_ordinary_error([&] { return text_layer(load, state); },
                          [&](py::error_already_set &error) -> std::optional<py::list> {
                              log_error(concat(interned("使用PyPDF2处理PDF文件失败: "), error_text(error)));
                              return std::nullopt;
                          });
    if (docs) return *docs;

    if (!state.extracted) {
        docs = on_ordinary_error(
            [&] { return page_stage(load, state); },
            [&](py::error_already_set &error) -> std::optional<py::list> {
                if (is_import_error(error)) {
                    log_warning("PyMuPDF库未安装，无法处理图片型PDF。请运行: pip install PyMuPDF");
                    log_info("PyMuPDF是pdf2image+poppler的更好替代方案");
                    return std::nullopt;
                }
                return after_page_stage_error(load, state, error);
            });
        if (docs) return *docs;
    }

    if (!state.extracted) return information_text(load);

    // A stage accepted its text and then failed on the way out (its log
    // lines, building the document): the text it accepted is the result.
    return make_docs(load, state.accepted);
}

}  // namespace ai::loading
