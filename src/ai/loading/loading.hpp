// Document loading: one bounded text for a file, by a route chosen by its suffix.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::loading {

void register_loading();

void define_loader();
void define_metadata();

// One call of load_document.
struct Load {
    py::object file_path;
    py::str file_name;       // the final component without its last suffix
    py::str file_extension;  // that suffix, dot included, lower-cased
    LoaderSettings settings;
};

// Each route gives the file's text, or the fallback text that stands for it.
py::str office_route(const Load &load);
py::str image_route(const Load &load);
py::str video_route(const Load &load);
py::str text_route(const Load &load);
py::str pdf_route(const Load &load);
py::str html_route(const Load &load);

// At most `max_chars` characters of a text file (all when that is negative),
// counted after newline translation.
py::str read_text(py::handle path, const Value &max_chars);

// The (text, method) pair of the host's OCR service for one picture. Raises
// ImportError when the host has none.
py::tuple recognise_with_host(const Load &load, py::handle image_path, py::handle max_chars,
                              const py::dict &more_keywords = py::dict());

// The text of a scanned PDF's first pages, or nothing.
std::optional<py::str> recognise_pdf_pages(const Load &load);

// A file's size and times, as three lines.
py::str size_and_times(py::handle path);

}  // namespace ai::loading
