/*
 * Builds the result dictionaries for success and failure through one helper, so both have the same
 * five keys, and turns progress into a whole percentage.
 */
#include "ai/renaming/result.hpp"

#include "ai/renaming/file_name.hpp"

namespace ai::renaming {

namespace {

py::dict record(py::handle path, py::handle old_name, py::handle new_name, const char *status,
                py::handle error) {
    return make_dict({{"original_path", path},
                      {"original_filename", old_name},
                      {"new_filename", new_name},
                      {"status", status},
                      {"error", error}});
}

}  // namespace

py::dict success_record(py::handle path, py::handle new_filename) {
    return record(path, FileName::of(path).whole, new_filename, "success", py::none());
}

py::dict error_record(py::handle path, const Value &message) {
    // Splitting the path may itself raise, and an error report must not fail on the path it
    // reports.
    py::str name =
        on_ordinary_error([&] { return FileName::of(path).whole; }, [](const Error &) { return py::str(); });
    return record(path, name, name, "error", message);
}

py::object percentage(const Value &done, const Value &total) {
    // PyLong_FromDouble drops the fraction and raises on infinity or NaN, so callers must rule out
    // a total of zero.
    return owned(PyLong_FromDouble(real_value(done) / real_value(total) * 100));
}

}  // namespace ai::renaming
