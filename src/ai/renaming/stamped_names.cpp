/*
 * Makes names of the form word, underscore, local time, without asking a model. The word comes
 * from the file type or from the content, and the time has minutes except in `different_name`,
 * which stamps only month and day. `type_based_name` and `different_name` add the extension if the
 * request keeps it.
 */
#include "ai/renaming/stamped_names.hpp"

#include "ai/records/language.hpp"
#include "ai/renaming/clean_up.hpp"

namespace ai::renaming {

namespace {

constexpr TextPair any_file{"文件", "File"};
constexpr const char *to_the_minute = "%m%d%H%M";
constexpr const char *to_the_day = "%m%d";

struct TypeWords {
    const char *extension;
    const char *full = any_file.chinese;   // in a type-based name
    const char *brief = any_file.chinese;  // in place of a key word
};

// Extensions are compared in lower case with their dot. A row without a third entry falls back to
// "文件" as its brief word: ".bmp" is "图片" in a type-based name but "文件" in place of a key word.
constexpr TypeWords type_names[] = {
    {".jpg", "照片", "照片"},
    {".jpeg", "照片", "照片"},
    {".png", "图片", "图片"},
    {".gif", "动图", "动图"},
    {".webp", "图片", "图片"},
    {".bmp", "图片"},
    {".pdf", "PDF文档", "PDF"},
    {".doc", "Word文档", "Word"},
    {".docx", "Word文档", "Word"},
    {".xls", "Excel表格"},
    {".xlsx", "Excel表格"},
    {".ppt", "PPT演示", "PPT"},
    {".pptx", "PPT演示", "PPT"},
    {".mp4", "视频"},
    {".avi", "视频"},
    {".mov", "视频"},
    {".mp3", "音频"},
    {".wav", "音频"},
};

TypeWords type_words(const FileName &file) {
    for (const TypeWords &words : type_names) {
        if (equals(file.extension, words.extension)) return words;
    }
    // An unknown extension gets the default "文件" for both words.
    return {""};
}

py::str stamped(const Value &word, const char *pattern) {
    py::object time = attr("time");
    return concat(word, "_", call_method(time, "strftime", pattern, call_method(time, "localtime", now())));
}

// Words of one character, which all the Chinese stop words are, say nothing;
// a key that the file holds must not name it.
py::str key_word(const Request &request) {
    // Requires content; the optional is read without a test.
    py::object text = call_method(*request.content, "removeprefix", "文件名：");
    for (py::handle word : split(head(text, 50), py::none())) {
        // The whole word is checked for a key before it is cut to 8 characters, since a cut key
        // might no longer be recognised.
        if (length(word) > 1 && !shows_a_known_key(py::str(word)))
            return with_valid_characters(head(word, 8));
    }
    return interned(is_english(request.language) ? any_file.english : type_words(request.file).brief);
}

}  // namespace

py::str type_based_name(const Request &request) {
    py::str word = interned(type_words(request.file).full);
    // On May 14 at 12:30 a PDF becomes "PDF_05141230.pdf" in English and "PDF文档_05141230.pdf" in
    // Chinese.
    if (is_english(request.language)) word = call_method(request.file.type(), "upper");
    py::str name = request.with_extension(stamped(word, to_the_minute));
    log_info("生成基于类型的文件名: {}", name);
    return name;
}

py::str different_name(const Request &request) {
    log_info("检测到新文件名与原文件名相同，强制生成不同的文件名");
    py::str name = request.with_extension(stamped(key_word(request), to_the_day));
    log_info("强制生成的新文件名: {}", name);
    return name;
}

// Needs no `Request`, so it can still name a file when gathering one has failed.
py::str last_resort_name(const FileName &file, py::handle language) {
    return concat(stamped(any_file.in(language), to_the_minute), file.suffix);
}

}  // namespace ai::renaming
