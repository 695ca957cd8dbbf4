#include "ai/chat/prompt.hpp"

namespace ai::chat {

namespace {

py::object for_the_wire(py::handle value) {
    return is_text(value) ? Value(valid_unicode(value)) : Value(value);
}

}  // namespace

py::str literal(const Value &text) { return replace(replace(text, "{", "{{"), "}", "}}"); }

// A template is not changed by formatting it, and every file of a run asks for
// the same few: each is made once for its class and texts.
py::object prompt(const Value &system, const Value &user) {
    // Guarded by the GIL, and leaked: templates may outlive the module.
    static py::handle made;
    if (!made) made = py::dict().release();
    auto templates = py::reinterpret_borrow<py::dict>(made);
    py::object maker = attr("ChatPromptTemplate");
    py::tuple key = py::make_tuple(maker, system, user);
    py::object kept = dict_get(templates, key);
    if (!kept.is_none()) return kept;
    py::object made_now = call_method(maker, "from_messages",
                                      make_list({py::make_tuple("system", valid_unicode(system)),
                                                 py::make_tuple("user", valid_unicode(user))}));
    // Prompts that quote a file's name differ for each file: the store is
    // emptied before it grows past this.
    constexpr py::ssize_t kept_at_most = 64;
    if (length(templates) >= kept_at_most) templates.clear();
    templates[key] = made_now;
    return made_now;
}

// The model gets the very prompt value that `(prompt | llm).invoke` would hand
// it. Formatting it directly spares the chain's and the template's own
// callback runs, which serialise the whole template for every request.
py::object ask(py::handle prompt, py::handle llm, const py::dict &variables) {
    py::dict sent;
    for (auto [name, value] : variables) sent[name] = for_the_wire(value);
    if (!py::hasattr(llm, "invoke")) return call_method(prompt | llm, "invoke", sent);
    return call_method(llm, "invoke", member(prompt, "format_prompt")(**sent));
}

py::list messages(const Value &system, const Value &user) {
    return make_list({attr("SystemMessage")("content"_a = valid_unicode(system)),
                      attr("HumanMessage")("content"_a = valid_unicode(user))});
}

py::object ask(py::handle llm, py::handle input) { return call_method(llm, "invoke", for_the_wire(input)); }

}  // namespace ai::chat
