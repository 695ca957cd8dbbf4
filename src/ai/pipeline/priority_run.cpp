// The custom-prompt-priority run: the host's entry that chooses between it and
// the standard run, the driver that proves the model settings and classifies
// every file on a thread pool, and the per-file processing of that pool.
//
// The driver's calling thread owns the tree: pool threads only classify, and
// every placement and progress report happens on the calling thread.

#include <memory>

#include "ai/pipeline/pipeline.hpp"

namespace ai::pipeline {

namespace {

struct PriorityRun {
    py::object is_local, confidence_threshold, reference_items, custom_prompt, image_recognition_method,
        llm_type, model_name, api_base, api_key, language, online_model, moonshot_key, doubao_info;
    py::object processed_files, processed_files_lock, thread_local_store;

    py::object thread_llm() {
        if (!py::hasattr(thread_local_store, "llm")) {
            thread_local_store.attr("llm") = attr("create_robust_llm")(
                "llm_type"_a = llm_type, "model_name"_a = model_name, "api_base"_a = api_base,
                "api_key"_a = api_key, "max_retries"_a = 3, "timeout"_a = 120);
            log_info(format("🔧 线程 {} 创建了独立的 LLM 实例",
                            attr("threading").attr("current_thread")().attr("name")));
        }
        return thread_local_store.attr("llm");
    }

    py::dict failure(py::handle file_info, py::handle error) {
        py::dict result;
        result["file_info"] = file_info;
        result["error"] = error;
        return result;
    }

    py::object process_file(py::object file_info) {
        require_dict(file_info, "file_info");
        py::object file_path = file_info["file_path"];
        py::object file_name = file_info["file"];
        return on_ordinary_error(
            [&]() -> py::object {
                // Keyed on the full path: a record listed twice is refused
                // once, distinct files that share a name are each classified.
                {
                    LockGuard hold(processed_files_lock);
                    if (PySet_Contains(processed_files.ptr(), file_path.ptr()) == 1) {
                        return failure(file_info, py::str("文件已被处理"));
                    }
                }
                py::object content = py::str("");
                on_ordinary_error(
                    [&] {
                        py::object docs = attr("load_document_with_timeout")(
                            "file_path"_a = file_path, "max_chars"_a = 5000, "api_key"_a = api_key,
                            "is_local"_a = is_local, "image_recognition_method"_a = image_recognition_method,
                            "timeout"_a = 120, "use_dynamic_timeout"_a = true,
                            "online_model"_a = online_model, "api_base"_a = api_base,
                            "model_name"_a = model_name, "moonshot_key"_a = moonshot_key,
                            "doubao_info"_a = doubao_info);
                        if (truthy(docs)) content = docs[py::int_(0)].attr("page_content");
                    },
                    [&](py::error_already_set &) {
                        log_warning(format("加载文件内容失败，仅使用文件名: {}", file_name));
                        content = py::str("");
                    });

                py::object model = thread_llm();
                py::object filename = attr("Path")(file_path).attr("name");
                py::object classification = attr("classify_document_with_custom_prompt_priority")(
                    "content"_a = content, "llm"_a = model, "custom_prompt"_a = custom_prompt,
                    "filename"_a = filename, "reference_items"_a = reference_items, "language"_a = language);

                bool accepted = truthy(classification) &&
                                py::object(classification.attr("confidence")) >= confidence_threshold;
                if (accepted) {
                    {
                        LockGuard hold(processed_files_lock);
                        if (PySet_Add(processed_files.ptr(), file_path.ptr()) < 0)
                            throw py::error_already_set();
                    }
                    py::dict result;
                    result["file_info"] = file_info;
                    result["classification"] = classification;
                    result["content"] = content[py::slice(0, 500, 1)];
                    result["custom_prompt_used"] = true;
                    log_info(format("🎯 自定义提示词分类完成: {} -> {} (置信度: {:.2f})", file_name,
                                    classification.attr("category"), classification.attr("confidence")));
                    return result;
                }
                py::object confidence =
                    truthy(classification) ? classification.attr("confidence") : py::object(py::int_(0));
                log_warning(format("自定义提示词分类置信度不足: {} (置信度: {:.2f})", file_name, confidence));
                return failure(file_info, format("分类置信度不足 ({:.2f})", confidence));
            },
            [&](py::error_already_set &error) -> py::object {
                py::str text = error_text(error);
                log_error(format("自定义提示词处理文件失败: {} - {}", file_name, text));
                return failure(file_info, text);
            });
    }
};

py::dict unclassified_entry(py::handle file_info, py::handle error) {
    py::dict entry;
    entry["original_path"] = dict_get(file_info, "file_path", py::none());
    entry["filename"] = dict_get(file_info, "file", py::str("unknown"));
    entry["error"] = error;
    return entry;
}

void place_classified(py::handle tree, py::handle results_lock, py::handle result) {
    py::object file_info = result["file_info"];
    py::object classification = classification_record(result["classification"]);
    py::object category = classification.attr("category");
    py::object subcategory = classification.attr("subcategory");
    if (!truthy(subcategory)) subcategory = py::str("general");
    py::object file_path = file_info["file_path"];
    py::object file_name = file_info["file"];
    category = sanitize_name(category);
    subcategory = sanitize_name(subcategory);

    py::dict entry;
    entry["original_path"] = file_path;
    entry["filename"] = file_name;
    entry["confidence"] = classification.attr("confidence");
    entry["custom_prompt_used"] = dict_get(result, "custom_prompt_used", py::bool_(false));
    LockGuard hold(py::reinterpret_borrow<py::object>(results_lock));
    add_to_tree(tree, category, subcategory, entry);
}

void place_unclassified(py::handle tree, py::handle results_lock, py::handle file_info, py::handle error) {
    LockGuard hold(py::reinterpret_borrow<py::object>(results_lock));
    tree["unclassified"].attr("append")(unclassified_entry(file_info, error));
}

py::object process_directory_with_priority(py::args args) {
    // Parameters, in order (positions fixed by the entry that calls this).
    enum {
        files_to_process,
        output_base_dir,
        is_local,
        confidence_threshold,
        match_existing,
        reference_items,
        custom_prompt,
        image_recognition_method,
        llm_type,
        model_name,
        api_base,
        api_key,
        max_workers,
        tesseract_path,
        progress_callback,
        enable_aggregation,
        max_categories,
        enable_deduplication,
        language,
        online_model,
        moonshot_key,
        doubao_info,
        parameter_count
    };
    auto arg = [&](int index) -> py::object { return args[static_cast<size_t>(index)]; };

    log_info(format("🎯 自定义提示词优先级模式 - 使用用户配置的LLM类型: {}", arg(llm_type)));
    bool probe_failed = on_ordinary_error(
        [&] {
            log_info(format("🎯 API地址: {}", arg(api_base)));
            log_info(format("🎯 模型名称: {}", arg(model_name)));
            attr("create_llm")("llm_type"_a = arg(llm_type), "model_name"_a = arg(model_name),
                               "api_base"_a = arg(api_base), "api_key"_a = arg(api_key));
            log_info(format("🎯 自定义提示词优先级模式LLM创建成功: {}/{}", arg(llm_type), arg(model_name)));
            return false;
        },
        [](py::error_already_set &error) {
            log_error(format("🎯 自定义提示词优先级模式LLM创建失败: {}", error_text(error)));
            return true;
        });
    if (probe_failed) {
        log_info("回退到标准分类处理方式");
        py::object process_directory = import_from("lib.ai", "process_directory");
        py::list fallback_args;
        for (int index = 0; index < parameter_count; ++index) {
            if (index != online_model) fallback_args.append(arg(index));
        }
        return process_directory(*fallback_args);
    }

    auto run = std::make_shared<PriorityRun>();
    run->is_local = arg(is_local);
    run->confidence_threshold = arg(confidence_threshold);
    run->reference_items = arg(reference_items);
    run->custom_prompt = arg(custom_prompt);
    run->image_recognition_method = arg(image_recognition_method);
    run->llm_type = arg(llm_type);
    run->model_name = arg(model_name);
    run->api_base = arg(api_base);
    run->api_key = arg(api_key);
    run->language = arg(language);
    run->online_model = arg(online_model);
    run->moonshot_key = arg(moonshot_key);
    run->doubao_info = arg(doubao_info);
    run->processed_files = py::set();
    py::object lock_type = attr("threading").attr("Lock");
    run->processed_files_lock = lock_type();
    run->thread_local_store = attr("threading").attr("local")();

    py::dict organized_files;
    organized_files["categories"] = py::dict();
    organized_files["unclassified"] = py::list();
    py::object results_lock = lock_type();

    py::object records = arg(files_to_process);
    long long total = static_cast<long long>(py::len(records));
    log_info(format("🎯 开始使用自定义提示词优先级处理 {} 个文件", total));
    long long done = 0;
    py::object effective_workers = arg(max_workers);
    log_info(format("🚀 使用 {} 线程并行处理文件", effective_workers));

    py::object progress = arg(progress_callback);
    auto report = [&](bool with_line) {
        if (!truthy(progress)) return;
        on_ordinary_error(
            [&] {
                progress(done);
                if (with_line) {
                    long long percent = static_cast<long long>(static_cast<double>(done) / total * 100);
                    log_info(format("🎯 进度更新: {}/{} ({}%)", done, total, percent));
                }
            },
            [](py::error_already_set &error) { log_error(format("进度回调出错: {}", error_text(error))); });
    };

    py::object pool = attr("ThreadPoolExecutor")("max_workers"_a = effective_workers);
    try {
        py::cpp_function task(
            [run](py::object file_info) { return run->process_file(std::move(file_info)); });
        py::dict future_to_file;
        for (py::handle record : records) future_to_file[pool.attr("submit")(task, record)] = record;

        for (py::handle future : attr("as_completed")(future_to_file)) {
            py::object file_info = future_to_file[future];
            py::object result;
            try {
                result = future.attr("result")("timeout"_a = 90);
            } catch (py::error_already_set &error) {
                if (!is_ordinary(error)) throw;
                py::object name = PyDict_Check(file_info.ptr())
                                      ? dict_get(file_info, "file", py::str("unknown"))
                                      : py::object(py::str("unknown"));
                if (error.matches(PyExc_TimeoutError)) {
                    log_warning(format("文件处理超时，快速跳过: {}", name));
                    future.attr("cancel")();
                } else {
                    log_error(format("处理文件时出现异常 {}: {}", name, error_text(error)));
                }
                ++done;
                report(false);
                // A task that raised still leaves its file in the result.
                if (PyDict_Check(file_info.ptr())) {
                    place_unclassified(organized_files, results_lock, file_info,
                                       format("处理异常: {}", error_text(error)));
                }
                continue;
            }
            ++done;
            report(true);
            if (!result.contains("error") && result.contains("classification")) {
                on_ordinary_error([&] { place_classified(organized_files, results_lock, result); },
                                  [&](py::error_already_set &error) {
                                      place_unclassified(organized_files, results_lock, file_info,
                                                         format("处理异常: {}", error_text(error)));
                                  });
            } else {
                place_unclassified(organized_files, results_lock, file_info,
                                   dict_get(result, "error", py::str("未知错误")));
            }
        }
    } catch (py::error_already_set &) {
        pool.attr("shutdown")("wait"_a = true);
        throw;
    }
    pool.attr("shutdown")("wait"_a = true);

    py::object categories = organized_files["categories"];
    log_info(format("🎯 自定义提示词优先级处理完成: {} 个分类", py::len(categories)));
    long long classified = 0;
    for (auto category : py::reinterpret_borrow<py::dict>(categories)) {
        for (auto subcategory : py::reinterpret_borrow<py::dict>(category.second["subcategories"])) {
            classified += static_cast<long long>(py::len(subcategory.second["files"]));
        }
    }
    py::dict info;
    info["mode"] = "custom_prompt_priority";
    info["custom_prompt"] = arg(custom_prompt);
    info["total_files"] = total;
    info["classified_files"] = classified;
    info["unclassified_files"] = py::len(organized_files["unclassified"]);
    organized_files["processing_info"] = info;
    return organized_files;
}

// Shared type checks of the two priority functions.
void check_run_arguments(const py::args &a, bool entry) {
    auto at = [&](int index) { return py::handle(a[static_cast<size_t>(index)]); };
    require_list(at(0), "files_to_process");
    require_str(at(1), "output_base_dir");
    require_real(at(3), "confidence_threshold");
    require_dict(at(5), "reference_items", Absent::allowed);
    require_str(at(6), "custom_prompt", entry ? Absent::allowed : Absent::refused);
    if (!entry) {
        require_str(at(7), "image_recognition_method");
        require_str(at(8), "llm_type");
    }
    require_str(at(9), "model_name");
    require_str(at(10), "api_base", Absent::allowed);
    require_str(at(11), "api_key", Absent::allowed);
    require_int(at(12), "max_workers");
    require_str(at(13), "tesseract_path", Absent::allowed);
    require_int(at(16), "max_categories");
    require_str(at(18), "language");
}

}  // namespace

void define_priority_run(py::module_ &m) {
    def(
        m, "_process_directory_with_priority", "",
        [](py::object files_to_process, py::object output_base_dir, py::object is_local,
           py::object confidence_threshold, py::object match_existing, py::object reference_items,
           py::object custom_prompt, py::object image_recognition_method, py::object llm_type,
           py::object model_name, py::object api_base, py::object api_key, py::object max_workers,
           py::object tesseract_path, py::object progress_callback, py::object enable_aggregation,
           py::object max_categories, py::object enable_deduplication, py::object language,
           py::object online_model, py::object moonshot_key, py::object doubao_info) {
            py::args args = py::reinterpret_steal<py::args>(
                py::make_tuple(files_to_process, output_base_dir, is_local, confidence_threshold,
                               match_existing, reference_items, custom_prompt, image_recognition_method,
                               llm_type, model_name, api_base, api_key, max_workers, tesseract_path,
                               progress_callback, enable_aggregation, max_categories, enable_deduplication,
                               language, online_model, moonshot_key, doubao_info)
                    .release());
            check_run_arguments(args, false);
            require_str(online_model, "online_model", Absent::allowed);
            require_str(moonshot_key, "moonshot_key", Absent::allowed);
            require_dict(doubao_info, "doubao_info", Absent::allowed);
            py::list converted(args);
            converted[3] = py::float_(require_real(confidence_threshold, "confidence_threshold"));
            return process_directory_with_priority(
                py::reinterpret_steal<py::args>(py::tuple(converted).release()));
        },
        py::arg("files_to_process"), py::arg("output_base_dir"), py::arg("is_local"),
        py::arg("confidence_threshold"), py::arg("match_existing"), py::arg("reference_items"),
        py::arg("custom_prompt"), py::arg("image_recognition_method"), py::arg("llm_type"),
        py::arg("model_name"), py::arg("api_base"), py::arg("api_key"), py::arg("max_workers"),
        py::arg("tesseract_path"), py::arg("progress_callback"), py::arg("enable_aggregation"),
        py::arg("max_categories"), py::arg("enable_deduplication"), py::arg("language"),
        py::arg("online_model") = py::none(), py::arg("moonshot_key") = py::none(),
        py::arg("doubao_info") = py::none());

    def(
        m, "process_directory_with_custom_prompt_priority", "",
        [](py::object files_to_process, py::object output_base_dir, py::object is_local,
           py::object confidence_threshold, py::object match_existing, py::object reference_items,
           py::object custom_prompt, py::object image_recognition_method, py::object llm_type,
           py::object model_name, py::object api_base, py::object api_key, py::object max_workers,
           py::object tesseract_path, py::object progress_callback, py::object enable_aggregation,
           py::object max_categories, py::object enable_deduplication, py::object language,
           py::object enable_custom_prompt_priority, py::object online_model, py::object moonshot_key,
           py::object doubao_info) {
            py::list values;
            for (py::handle value :
                 {files_to_process, output_base_dir, is_local, confidence_threshold, match_existing,
                  reference_items, custom_prompt, image_recognition_method, llm_type, model_name, api_base,
                  api_key, max_workers, tesseract_path, progress_callback, enable_aggregation, max_categories,
                  enable_deduplication, language}) {
                values.append(value);
            }
            check_run_arguments(py::reinterpret_steal<py::args>(py::tuple(values).release()), true);
            require_dict(doubao_info, "doubao_info", Absent::allowed);
            require_str(online_model, "online_model", Absent::allowed);
            require_str(moonshot_key, "moonshot_key", Absent::allowed);
            values[3] = py::float_(require_real(confidence_threshold, "confidence_threshold"));

            bool priority = truthy(enable_custom_prompt_priority) && !custom_prompt.is_none() &&
                            py::len(custom_prompt) > 0 && py::len(custom_prompt.attr("strip")()) > 0;
            if (priority) {
                log_info(format("🎯 启用自定义提示词优先级模式: {}", custom_prompt));
                values.append(online_model);
                values.append(moonshot_key);
                values.append(doubao_info);
                return attr("_process_directory_with_priority")(*values);
            }
            log_info("📋 使用标准分类模式");
            values.append(moonshot_key);
            values.append(doubao_info);
            return attr("process_directory")(*values);
        },
        py::arg("files_to_process"), py::arg("output_base_dir"), py::arg("is_local") = false,
        py::arg("confidence_threshold") = 0.8, py::arg("match_existing") = false,
        py::arg("reference_items") = py::none(), py::arg("custom_prompt") = py::none(),
        py::arg("image_recognition_method") = "tesseract", py::arg("llm_type") = "openai",
        py::arg("model_name") = "gpt-3.5-turbo", py::arg("api_base") = py::none(),
        py::arg("api_key") = py::none(), py::arg("max_workers") = 4, py::arg("tesseract_path") = py::none(),
        py::arg("progress_callback") = py::none(), py::arg("enable_aggregation") = true,
        py::arg("max_categories") = 8, py::arg("enable_deduplication") = false,
        py::arg("language") = "Chinese", py::arg("enable_custom_prompt_priority") = true,
        py::arg("online_model") = py::none(), py::arg("moonshot_key") = py::none(),
        py::arg("doubao_info") = py::none());
}

}  // namespace ai::pipeline
