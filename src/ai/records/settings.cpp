#include "ai/records/settings.hpp"

namespace ai {

namespace {

constexpr int default_max_chars = 5000;
constexpr const char *default_model = "gpt-3.5-turbo";

Parameters document_parameters() {
    return {{"filename", Kind::text_or_none, none},
            {"reference_items", Kind::dict_or_none, none},
            {"language", Kind::text, "Chinese"}};
}

}  // namespace

LoaderSettings LoaderSettings::from(const Arguments &args) {
    // A run may have no key; the loader takes only a text.
    py::object api_key = args.get("api_key", py::none());
    return {
        .max_chars = args.get("max_chars", default_max_chars),
        .api_key = api_key.is_none() ? py::str() : api_key,
        .is_local = args.get("is_local", false),
        .image_recognition_method = args.get("image_recognition_method", "tesseract"),
        .online_model = args.get("online_model", py::none()),
        .api_base = args.get("api_base", py::none()),
        .model_name = args.get("model_name", py::none()),
        .moonshot_key = args.get("moonshot_key", py::none()),
        .doubao_info = args.get("doubao_info", py::none()),
    };
}

Parameters LoaderSettings::leading_parameters() {
    return {{"max_chars", Kind::integer, default_max_chars},
            {"api_key", Kind::text, ""},
            {"is_local", Kind::flag, false},
            {"image_recognition_method", Kind::any, "tesseract"}};
}

Parameters LoaderSettings::service_parameters() {
    return {{"online_model", Kind::text_or_none, none},
            {"api_base", Kind::text_or_none, none},
            {"model_name", Kind::text_or_none, none},
            {"moonshot_key", Kind::text_or_none, none},
            {"doubao_info", Kind::dict_or_none, none}};
}

py::tuple LoaderSettings::positional() const { return py::tuple(call_method(keywords(), "values")); }

py::dict LoaderSettings::keywords() const {
    return make_dict({{"max_chars", max_chars},
                      {"api_key", api_key},
                      {"is_local", is_local},
                      {"image_recognition_method", image_recognition_method},
                      {"online_model", online_model},
                      {"api_base", api_base},
                      {"model_name", model_name},
                      {"moonshot_key", moonshot_key},
                      {"doubao_info", doubao_info}});
}

ModelSettings ModelSettings::from(const Arguments &args) {
    return {
        .llm_type = args.get("llm_type", "openai"),
        .model_name = args.get("model_name", default_model),
        .api_base = args.get("api_base", py::none()),
        .api_key = args.get("api_key", py::none()),
    };
}

Parameters ModelSettings::parameters() {
    return {{"llm_type", Kind::any, "openai"},
            {"model_name", Kind::text, default_model},
            {"api_base", Kind::text_or_none, none},
            {"api_key", Kind::text_or_none, none}};
}

py::dict ModelSettings::keywords() const {
    return make_dict(
        {{"llm_type", llm_type}, {"model_name", model_name}, {"api_base", api_base}, {"api_key", api_key}});
}

References References::from(py::handle reference_items) {
    if (!truthy(reference_items)) return {};
    return {.content = truthy(dict_get(reference_items, "content", true)),
            .filename = truthy(dict_get(reference_items, "filename")),
            .type = truthy(dict_get(reference_items, "type"))};
}

Parameters classification_parameters() {
    return Parameters{{"content", Kind::text}, {"llm"}, {"custom_prompt", Kind::text_or_none, none}} +
           document_parameters();
}

Parameters matching_parameters() {
    return Parameters{{"content", Kind::text},
                      {"existing_categories", Kind::list},
                      {"llm"},
                      {"custom_prompt", Kind::text, ""}} +
           document_parameters();
}

}  // namespace ai
