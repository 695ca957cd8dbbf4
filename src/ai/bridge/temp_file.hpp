#pragma once

#include "ai/bridge/python.hpp"

namespace ai {

// A new file `<prefix><8 hex digits><suffix>` in the system temporary
// directory: created exclusively (never an existing file, never through a
// link), readable by its owner only, and removed when its scope ends.
class TempFile {
  public:
    TempFile(const char *prefix, const char *suffix, py::handle content);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const py::str &path() const { return path_; }

    // Hands the file over: removing it is now the caller's business.
    py::str release();

  private:
    void remove() noexcept;

    py::str path_;
    bool owned_ = true;
};

}  // namespace ai
