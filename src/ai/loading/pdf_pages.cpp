// A scanned PDF: its first pages, rendered and recognised one by one.

#include <algorithm>
#include <cmath>

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

// Also the divisor that shares the character limit among pages, see Page::max_chars.
constexpr long long most_pages = 3;
// PDF units are 1/72 inch, so 1.5 renders at 108 dots an inch: a page of 612 x 792 becomes about
// 918 x 1188 pixels.
constexpr double zoom = 1.5;
// A pixmap takes three bytes a pixel, and its PNG a copy: a page of 8,000 pt at
// the ordinary zoom would take gigabytes.
constexpr double most_pixels = 50e6;

// The ordinary zoom, or for a huge page the one that keeps its pixmap within
// most_pixels. The renderer rounds each side outwards, by up to two pixels, so
// (width * z + 2) * (height * z + 2) <= most_pixels is solved for z.
double zoom_for(double width, double height) {
    double area = width * height;
    // Written as a negation so that NaN is caught along with zero and negative areas. All of these
    // take the ordinary zoom, and the division below never sees a zero.
    if (!(area > 0) || !std::isfinite(area)) return zoom;
    double sides = width + height;
    // The positive root of area * z² + 2 * sides * z + 4 = most_pixels. For 8000 x 8000 it is
    // about 0.884: each side becomes some 7069 pixels, 7071 with the rounding, and 7071 squared is
    // just under 50 million.
    double largest = (std::sqrt(sides * sides + area * (most_pixels - 4)) - sides) / area;
    return std::min(zoom, largest);
}

// One rendered page on its way through the recognisers.
struct Page {
    // A reference, so the Load must outlive the page.
    const Load &load;
    long long number;
    py::str image_path;
    // Empty means "not recognised yet": `recognise` tests it to decide whether to go on to the
    // next recogniser.
    py::object text = py::str();
    py::object method = interned("未知");

    // Each page's share of the limit: 1000 gives 333, even when the PDF has fewer than three
    // pages. Python's floor division keeps a negative limit negative (-1 gives -1), where C++
    // division would turn it into 0.
    py::object max_chars() const { return call_method(load.settings.max_chars, "__floordiv__", most_pages); }
};

// Catches nothing: an ImportError sends `recognise` on to Tesseract, and any other error ends this
// page in read_page.
void try_host_service(Page &page) {
    py::tuple result = recognise_with_host(page.load, page.image_path, page.max_chars());
    page.text = result[0];
    page.method = result[1];
    if (truthy(page.text)) {
        log_info("PDF第{}页识别成功: {}", page.number, page.method);
    } else {
        log_warning("PDF第{}页所有OCR方法均失败", page.number);
    }
}

py::object read_with_tesseract(py::handle image_path) {
    LockGuard hold(attr("_PIL_LOCK"));
    py::object image = call_method(attr("Image"), "open", image_path);
    return closing(image, [&] {
        return call_method(attr("pytesseract"), "image_to_string", image, "lang"_a = "chi_sim+eng");
    });
}

// Runs when the settings name Tesseract, alone or with the other method, or when the model is
// local. Text and method are set together and only on success, so a failed try leaves the page as
// it was.
void try_tesseract(Page &page) {
    const LoaderSettings &settings = page.load.settings;
    if (!is_one_of(settings.image_recognition_method, {"tesseract", "both"}) && !truthy(settings.is_local))
        return;
    log_info("PDF第{}页优先使用Tesseract OCR（用户配置）", page.number);
    py::object text = read_with_tesseract(page.image_path);
    if (!longer_than(text, 5)) return;
    page.text = text;
    page.method = interned("Tesseract OCR (用户配置)");
    log_info("PDF第{}页使用Tesseract识别成功，内容长度: {} 字符", page.number, length(text));
}

// An ImportError from here means that the host has no such service, which `recognise` logs as
// information, not as a failure.
void try_multimodal(Page &page) {
    py::object service = import_from("lib.multimodal_ai", "multimodal_service");
    if (!truthy(call_method(service, "is_available"))) return;
    log_info("PDF第{}页尝试使用多模态AI", page.number);
    py::tuple answer =
        unpack(call_method(service, "recognize_image_smart", "image_path"_a = page.image_path,
                           "prompt"_a = "请详细识别这张图片中的所有文字内容，包括中文和英文。"),
               4);
    py::object success = answer[0], text = answer[1], cost = answer[2], provider = answer[3];
    // Success needs both the flag and more than a few characters; otherwise the page stays empty
    // and Moonshot gets its turn.
    if (!truthy(success) || !longer_than(text, 10))
        return log_info("PDF第{}页多模态AI识别失败或结果为空", page.number);
    page.text = text;
    page.method = format("多模态AI ({})", provider);
    log_info("PDF第{}页使用多模态AI识别成功，成本: ${:.4f}", page.number, cost);
}

void try_moonshot(Page &page) {
    log_info("PDF第{}页尝试使用Moonshot API作为备用", page.number);
    log_info("🔑 使用Moonshot Key: 已提供");
    // Unlike the Office route's fixed limit, this passes the page's share.
    py::object text = attr("recognize_image_with_moonshot")(
        page.image_path, page.load.settings.file_parse_key(), page.max_chars());
    if (!longer_than(text, 10)) return log_warning("⚠️ PDF第{}页Moonshot API返回内容为空或过短", page.number);
    page.text = text;
    page.method = interned("Moonshot API (备用方案)");
    log_info("✅ PDF第{}页使用Moonshot API识别成功，内容长度: {} 字符", page.number, length(text));
}

// The host's service comes first, and Tesseract stands in only when that service cannot be
// imported, not when it finds no text. What is still empty then may go to the remote services,
// each guarded separately so that one's error does not stop the next.
void recognise(Page &page) {
    on_error(
        PyExc_ImportError, [&] { try_host_service(page); },
        [&](const Error &) {
            log_info("OCR优化器不可用，使用原有逻辑处理PDF第{}页", page.number);
            on_ordinary_error([&] { try_tesseract(page); },
                              [&](const Error &error) {
                                  log_warning("PDF第{}页使用Tesseract失败: {}", page.number, error.text());
                              });
        });

    // The remote services are for a user of an online model only.
    if (truthy(page.text) || truthy(page.load.settings.is_local) || !truthy(page.load.settings.api_key))
        return;
    on_ordinary_error([&] { try_multimodal(page); },
                      [&](const Error &error) {
                          if (error.matches(PyExc_ImportError))
                              return log_info("PDF第{}页多模态AI服务未配置", page.number);
                          log_warning("PDF第{}页多模态AI识别失败: {}", page.number, error.text());
                      });
    // Moonshot is asked only when the multimodal service gave nothing.
    if (truthy(page.text)) return;
    on_ordinary_error([&] { try_moonshot(page); },
                      [&](const Error &error) {
                          log_error("❌ PDF第{}页使用Moonshot API失败: {}", page.number, error.text());
                      });
}

// Windows cannot delete a file that a recogniser has left open, so what they
// dropped is collected first.
void remove_page_image(const py::str &path) {
    // Errors are logged and dropped, so a file that cannot be deleted does not cost the text
    // already read from it.
    on_ordinary_error(
        [&] {
            if (!truthy(os_path("exists", path))) return;
            call_method(attr("gc"), "collect");
            sleep(0.1);
            call_method(attr("os"), "remove", path);
            log_debug("成功删除临时文件: {}", path);
        },
        [&](const Error &error) {
            if (error.matches(PyExc_PermissionError))
                return log_warning("无法删除临时文件 {}，可能被其他进程占用", path);
            log_warning("清理临时文件失败: {}", error.text());
        });
}

// Reads one document, once: blocks_ gathers a block a page and is never emptied, so a second read
// would repeat them.
class PageReader {
  public:
    explicit PageReader(const Load &load) : load_(load) {}

    // A text that has been accepted is the result even when logging it fails.
    std::optional<py::str> read() {
        // recover_from may still accept the blocks gathered before the error, so accepted_ is
        // looked at only afterwards.
        on_ordinary_error([&] { read_document(); }, [&](const Error &error) { recover_from(error); });
        return accepted_;
    }

  private:
    // MuPDF takes a file name as UTF-8, which a name with a lone surrogate
    // cannot be written in; such a file is handed over in memory, as pypdf
    // reads every file anyway.
    py::object open_document(py::handle fitz) {
        const py::object &path = load_.file_path;
        if (!has_lone_surrogate(path)) return call_method(fitz, "open", path);
        // A stream has no file name to tell its format by, hence the explicit type.
        return call_method(fitz, "open", "stream"_a = read_bytes(path), "filetype"_a = "pdf");
    }

    void read_document() {
        // Imported here so that a missing library reaches recover_from as an ImportError.
        py::object fitz = import("fitz");
        log_info("使用PyMuPDF将PDF转换为图片进行OCR识别: {}", load_.file_path);
        py::object document = open_document(fitz);
        closing(document, [&] {
            long long count = std::min(int_value(member(document, "page_count")), most_pages);
            for (long long index = 0; index < count; ++index) {
                log_info("正在处理PDF第{}页...", index + 1);
                py::object page = document[py::int_(index)];
                py::object bounds = member(page, "rect");
                double scale =
                    zoom_for(real_value(member(bounds, "width")), real_value(member(bounds, "height")));
                // The pixmap is handed over as a temporary, with no reference kept here, so that
                // read_page can free it early.
                read_page(index + 1, call_method(page, "get_pixmap",
                                                 "matrix"_a = call_method(fitz, "Matrix", scale, scale)));
            }
        });
        if (blocks_.empty()) return log_error("使用PyMuPDF处理PDF后所有页面都未能识别出文本");
        accept(method_);
    }

    // Each page that ends without an unusual error leaves a block: its text, a placeholder or the
    // error. One bad page thus does not stop those after it, and the reader of the result sees
    // which page failed.
    void read_page(long long number, py::object pixmap) {
        // Declared outside read_image so that the clean-up still sees the file when recognition
        // fails. It stays empty if the PNG could not be made.
        std::optional<TempFile> image;
        auto add_block = [&](const Value &text) {
            blocks_.append(format("--- PDF第{}页 ---\n{}", number, text));
        };
        auto read_image = [&] {
            // The exchange drops the last reference to the pixmap once the PNG is made, so its
            // memory is not held through the slow recognition.
            image.emplace("pdf_page_", ".png",
                          call_method(std::exchange(pixmap, py::none()), "tobytes", "png"));
            Page page{load_, number, image->path()};
            finally([&] { recognise(page); }, [&] { last_page_method_ = page.method; });
            if (truthy(page.text)) {
                add_block(strip(page.text));
                method_ = format("PyMuPDF+{}", page.method);
            } else {
                log_warning("PDF第{}页未能识别出任何文本", number);
                add_block("[无法识别文本内容]");
            }
        };
        auto note_failure = [&](const Error &error) {
            log_error("处理PDF第{}页时出错: {}", number, error.text());
            add_block(format("[处理页面时出错: {}]", error.text()));
        };
        finally([&] { on_ordinary_error(read_image, note_failure); },
                [&] {
                    // Deletion goes through remove_page_image, which collects open handles first
                    // and logs a refusal.
                    if (image) remove_page_image(image->release());
                });
    }

    // The limit is applied again to the joined blocks, because the page headings and separators
    // count too and the shares did not allow for them.
    void accept(py::handle method) {
        accepted_ = head(join("\n\n", blocks_), load_.settings.max_chars);
        log_info("PDF文件识别完成 - 文件路径: {}, 识别方式: {}, 识别内容: {}", load_.file_path, method,
                 preview(*accepted_));
    }

    // The pages read before a clean-up that the system refused are kept.
    void recover_from(const Error &error) {
        // Nothing is accepted, so the PDF route goes on to its information text.
        if (error.matches(PyExc_ImportError)) {
            log_warning("PyMuPDF库未安装，无法处理图片型PDF。请运行: pip install PyMuPDF");
            log_info("PyMuPDF是pdf2image+poppler的更好替代方案");
            return;
        }
        log_error("使用PyMuPDF处理PDF失败: {}", error.text());
        // The refusal is recognised by the words of its message, whatever the error's type, so the
        // comparison is made in lower case.
        if (!contains_any(lower(error.text()),
                          {"permission denied", "access is denied", "operation not permitted"})) {
            return;
        }
        log_warning("检测到文件权限问题，可能是临时文件清理时的权限限制");
        for (const char *line : {"建议解决方案:", "• 确保程序有足够的文件操作权限",
                                 "• 关闭可能占用临时文件的其他程序", "• 重新运行程序"}) {
            log_info(line);
        }
        if (!blocks_.empty()) accept(format("PyMuPDF+{} (忽略清理错误)", last_page_method_));
    }

    const Load &load_;
    // In page order, headings included.
    py::list blocks_;
    py::object method_ = interned("PyPDF2");  // of the last page that gave text
    // Set even when recognition raised or found nothing, unlike method_; it names the method if
    // the blocks are accepted after an error.
    py::object last_page_method_ = interned("OCR");
    std::optional<py::str> accepted_;
};

}  // namespace

// The reader is a temporary that lives until read() returns, and `load` outlives it.
std::optional<py::str> recognise_pdf_pages(const Load &load) { return PageReader(load).read(); }

}  // namespace ai::loading
