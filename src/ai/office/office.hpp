// Office document extraction: the text of Word, Excel and PowerPoint files,
// current and legacy, through a fixed chain of readers per format.
//
// Every extractor is a table of readers that `run_chain` walks: the first
// reader that yields an accepted text ends the call; a reader that fails is
// logged and passed over; when none yields text, the format's last resort
// answers. The extractors keep nothing between calls and take no lock.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/bridge/bridge.hpp"
#include "ai/records/refusal.hpp"

namespace ai::office {

void register_office();

void define_word();
void define_excel();
void define_powerpoint();

inline const Parameter file_path_parameter{"file_path", Kind::text};
inline const Parameter max_chars_parameter{"max_chars", Kind::integer, 5000};
inline const Parameter is_local_parameter{"is_local", Kind::flag, false};
inline const Parameter moonshot_key_parameter{"moonshot_key", Kind::text, ""};

// One call of an extractor, its arguments read once.
struct Extraction {
    Extraction(const Arguments &args, const char *format);

    py::object file_path;
    py::object max_chars;
    bool is_local;
    py::object moonshot_key;  // the empty text for a format that takes none
    const char *format;       // "DOC", "XLS", ...: the word of the log lines and the note

    // The first `max_chars` characters, by Python's slicing.
    py::str cut(py::handle text) const { return head(text, max_chars); }

    // How many characters of a text the cut keeps at most: a negative limit
    // counts from the end, which needs the whole text.
    std::size_t characters_kept() const;
};

struct Found {
    py::str text;
    py::str method;
};
using Outcome = std::optional<Found>;

// What a reader holds open (COM, an application, a document), released in the
// reverse order of opening: by the reader itself on its way to a result, or,
// after a failure, by the chain once the failure is logged and the error is
// gone. The error's traceback may hold the very objects that are released, and
// COM objects must be gone before COM is uninitialised.
class Opened {
  public:
    Opened() = default;
    ~Opened();
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    // `release` must own what it releases.
    void push(std::function<void()> release);

    // Releases everything now, newest first. The first error raises; what was
    // not released yet stays held.
    void release();

    // Releases everything, each release on its own and its errors ignored, so a
    // failed close does not keep the application from being quit.
    void release_quietly();

  private:
    std::vector<std::function<void()>> releases_;
};

struct Reader {
    Outcome (*read)(const Extraction &, Opened &);
    // The failure line: this text, then the error's message.
    const char *failure_prefix;
    LogLevel failure_level = log_debug;
    // Asked before the reader's guard, so its own errors reach the caller;
    // null for a reader that always runs.
    bool (*applies)(const Extraction &) = nullptr;
    // Logged before the reader's guard; may be null.
    const char *announcement = nullptr;
};

using LastResort = py::tuple (*)(const Extraction &);

py::tuple run_chain(const Extraction &extraction, std::span<const Reader> readers, LastResort last_resort);

// When a reader applies.
bool has_docx2txt(const Extraction &);
bool has_pandas(const Extraction &);
bool has_xlrd(const Extraction &);
bool com_available(const Extraction &);
bool moonshot_allowed(const Extraction &);

// The whole file through `recognize_image_with_moonshot`.
Outcome read_with_moonshot(const Extraction &extraction, Opened &);

// The last resort of a legacy format: the local-model note when the chat model
// is local, else `advice` with "处理建议".
py::tuple local_note_or(const Extraction &extraction, const Value &advice);

// Raises, as for a damaged file, when `file` (open for binary reading at its
// start, and left there) is a zip package that would cost more than a document
// can: a small file must not take the memory of the machine, and an abandoned
// load runs on. Refused are packages whose members packed tighter than 100:1
// unpack to more than 64 MiB in all, and packages whose parsed members unpack
// to more than 16 MiB in all, whatever their ratio: the markup, and any member
// that unpacks to more than twice its size. A file that is no zip package
// passes, for the reader to judge; with `only_packages`, for a reader that
// opens nothing but the package, zipfile's own error is raised. Returns
// nothing for a file that is no zip package.
enum class Package { document };

// What a package costs its readers, counted member by member: what unpacks
// to more than a hundred times its packed size, and what is parsed whole.
// `refuse` raises, as for a damaged file, once either is beyond its bound.
class PackageCost {
  public:
    void count(py::handle info, bool parsed_whole);
    void refuse() const;
    // How much more may be parsed whole.
    long long parsed_room() const;

  private:
    long long tight_ = 0;
    long long parsed_ = 0;
};

// Raises, as for a damaged file, for a file too costly to read: the loader
// then keeps it on the machine for a local model.
[[noreturn]] void refuse_as_too_costly(const char *reason);

// A member's name, lower-cased; whether it is markup, which is parsed whole.
std::string member_name(py::handle info);
bool is_markup(const std::string &name);
// "压缩包中要整体解析的成员解压后超过 16 MiB，按损坏文件处理"
extern const char *const parsed_refusal;
std::optional<long long> refuse_costly_package(py::handle file, Package kind, bool only_packages = false);

// A workbook package as its readers read it: `file` itself, or for a large
// package one rebuilt in memory from the rows that the readers read (raising,
// as for a damaged file, where even that would cost too much); and how many
// columns the widest of its worksheets has in those rows (exact from 703
// columns on). Nothing for a file that is no zip package; `file` is left at
// its start.
struct WorkbookPackage {
    py::object file;
    long long widest;
};
std::optional<WorkbookPackage> workbook_package(py::object &file);

// `body(file)` with the regular file at `path` open for binary reading. The
// readers' libraries read through this one object, which is closed when the
// reader ends, on failure too: a library that fails halfway leaves its own
// handles to the garbage collector, and on Windows an open file cannot be
// moved. Anything but a regular file is refused as it is opened.
template <class Body>
auto with_file(py::handle path, Body &&body) -> decltype(body(std::declval<py::object &>())) {
    py::object file = open_regular_file(path);
    return closing(file, [&] { return body(file); });
}

// "工作表: <name>\n" and the sheets' sections joined, as the sheet readers make them.
py::str sheet_header(py::handle name);
Outcome workbook_text(const Extraction &extraction, const py::list &sections, const char *method);

// Whether the sections, joined, already hold every character that the cut
// keeps: a later sheet could not change the text, so it is not read.
bool fills_cut(const Extraction &extraction, const py::list &sections);

// " | ".join(cell texts), None giving the empty text.
py::str row_line(py::handle cells);

// COM initialised on the calling thread; returns `win32com.client`.
py::object initialise_com(Opened &opened);

// COM initialised and `progid` started in an instance of its own, invisible,
// with macros disabled; it is quit when released.
py::object start_own_instance(Opened &opened, const char *progid);

void disable_macros(py::handle application);

Outcome read_with_excel(const Extraction &extraction, Opened &opened, const char *sheet_failure);

struct PowerPointTexts {
    const char *count_line;    // null: no line about the count
    const char *success_line;  // with the number of blocks
    const char *empty_line;    // null: nothing is logged for a presentation without text
};
Outcome read_with_powerpoint(const Extraction &extraction, Opened &opened, const PowerPointTexts &texts);

// A table of python-docx or python-pptx, a line a row: the cells that hold
// text, stripped and joined with " | ".
void add_table_rows(py::handle table, py::list &lines);

// "幻灯片 <n>:\n" and the slide's lines; the blocks joined with "\n\n" and cut.
py::str slide_block(py::ssize_t number, const py::list &lines);

// The text that a legacy Word or PowerPoint file stores, or the runs of
// readable text in its raw bytes.
Outcome read_doc_raw_text(const Extraction &extraction, Opened &);
Outcome read_ppt_raw_text(const Extraction &extraction, Opened &);

}  // namespace ai::office
