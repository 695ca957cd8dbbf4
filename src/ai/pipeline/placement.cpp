/*
 * Fills the tree of a standard run from several threads. settle takes the lock, ignores a record
 * that is already settled, and sends the others on to be skipped, placed or listed; close takes
 * the same lock and lists what is left. place and list_unclassified take no lock of their own and
 * must be called with it held.
 */
#include "ai/pipeline/placement.hpp"

#include "ai/pipeline/file_result.hpp"
#include "ai/records/records.hpp"
#include "ai/records/tree.hpp"

namespace ai::pipeline {

// `settled_` takes its size from `records_`, which is declared earlier and therefore already
// built.
Placement::Placement(py::handle records)
    : records_(Value(records)), tree_(tree::empty()), settled_(records_.size()) {}

// A record counts as settled before its line is logged: the logger may raise.
void Placement::settle(size_t index, py::handle result) {
    // The record stays unsettled, so close later lists it as unfinished.
    if (!truthy(result)) return log_warning("处理文件时返回了空结果");
    LockGuard hold(lock_);
    if (settled_[index]) return;
    if (truthy(dict_get(result, "skip"))) {
        settled_[index] = true;
        log_debug("跳过文件 {}: {}", records_[index]["file"], dict_get(result, "reason", "未知原因"));
    } else if (contains(result, "classification")) {
        // A default that stands in for a service that never answered places
        // nothing: the file is listed with the service's error.
        if (auto reason = unanswered_reason(result["classification"]))
            return list_unclassified(index, *reason);
        // If this raises, for instance over a missing field, the record is not yet marked and
        // close still lists it.
        place(index, as_file_classification(result["classification"]));
    } else {
        list_unclassified(index, dict_get(result, "error", "未知错误"));
    }
}

void Placement::list_unclassified(size_t index, const Value &error) {
    py::dict entry = unclassified_entry(records_[index], error);
    tree::add_unclassified(tree_, entry);
    settled_[index] = true;
    log_info("处理文件 {} 时出错: {}", entry["filename"], entry["error"]);
}

void Placement::place(size_t index, py::handle classification) {
    py::str category = tree::directory_name(member(classification, "category"));
    py::str subcategory = tree::directory_name(member(classification, "subcategory"));
    // Tested after directory_name has done its work, so a name that it leaves without content also
    // falls under `general`.
    if (!has_content(subcategory)) {
        subcategory = interned("general");
        log_info("子类别名称为空，已标准化为'general'");
    }
    py::dict entry = placed_entry(records_[index], member(classification, "confidence"));
    tree::place(tree_, category, subcategory, entry);
    settled_[index] = true;
    log_info("已将文件 {} 分类到 {}/{} 类别 (置信度: {:.2f})", entry["filename"], category, subcategory,
             entry["confidence"]);
}

py::dict Placement::close() {
    LockGuard hold(lock_);
    for (size_t index = 0; index < settled_.size(); ++index) {
        if (settled_[index]) continue;
        // The mark is what turns a late settle away, since settle returns at a settled index.
        settled_[index] = true;
        tree::add_unclassified(tree_, unclassified_entry(records_[index], "文件处理未完成：运行已结束"));
    }
    return tree_;
}

}  // namespace ai::pipeline
