/*
 * Declares the parameters that the run drivers have in common and the settings read back from
 * them. Each driver joins run_parameters and vision_key_parameters into its own signature, and
 * later looks values up by the names given here, so a rename must reach those look-ups too.
 */
#include "ai/pipeline/run_settings.hpp"

namespace ai::pipeline {

ClassificationSettings ClassificationSettings::from(const Arguments &args) {
    return {args["custom_prompt"], args["reference_items"], args["language"]};
}

// The order is part of the contract, since the priority entry passes its values on by position. A
// parameter inserted here shifts them in all the drivers alike.
Parameters run_parameters() {
    return Parameters{{"files_to_process", Kind::list},
                      {"output_base_dir", Kind::text},
                      {"is_local", Kind::flag, false},
                      {"confidence_threshold", Kind::real, 0.8},
                      {"match_existing", Kind::flag, false},
                      {"reference_items", Kind::dict_or_none, none},
                      {"custom_prompt", Kind::text_or_none, none},
                      {"image_recognition_method", Kind::any, "tesseract"}} +
           ModelSettings::parameters() +
           Parameters{{"max_workers", Kind::integer, 4},      {"tesseract_path", Kind::text_or_none, none},
                      {"progress_callback", Kind::any, none}, {"enable_aggregation", Kind::flag, true},
                      {"max_categories", Kind::integer, 8},   {"enable_deduplication", Kind::flag, false},
                      {"language", Kind::text, "Chinese"}};
}

Parameters vision_key_parameters() {
    return {{"moonshot_key", Kind::text_or_none, none}, {"doubao_info", Kind::dict_or_none, none}};
}

py::object load_guarded(py::handle file_path, const LoaderSettings &settings, int timeout) {
    // The loader's keywords must not repeat the three named here; Python refuses a keyword that is
    // given twice.
    return attr("load_document_with_timeout")("file_path"_a = file_path, "timeout"_a = timeout,
                                              "use_dynamic_timeout"_a = true, **settings.keywords());
}

}  // namespace ai::pipeline
