// Folders and duplicates: scanning a tree of folders, classifying them by name,
// moving or copying them into a category tree, and content de-duplication.
//
// `move_or_copy_folders` is the only code of the module that moves a user's
// data: whatever fails, every byte stays where the result says it is.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::folders {

void register_folders();

void define_hashing();
void define_duplicates();
void define_keeper();
void define_scan();
void define_classification();
void define_classification_run();
void define_transfer();

// The path of a file record: its `file_path`, or else its `path`, or else "".
py::object record_path(py::handle record);

}  // namespace ai::folders
