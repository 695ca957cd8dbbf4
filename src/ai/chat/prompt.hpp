// Building a prompt and sending it. Whatever is sent through here is valid
// Unicode, also when it quotes a file name that is not.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::chat {

// Template text that stands for `text` itself: its braces name no variable.
// Text from a user or a file enters a template only through this, or as the
// value of a variable.
py::str literal(const Value &text);

// A `ChatPromptTemplate` of a system and a user message, both template text.
py::object prompt(const Value &system, const Value &user);

// `(prompt | llm).invoke(variables)`: the model's reply, to be read with `reply_text`.
py::object ask(py::handle prompt, py::handle llm, const py::dict &variables);

// A system and a user message, both plain text.
py::list messages(const Value &system, const Value &user);

// `llm.invoke(input)`, with a plain text or with `messages`.
py::object ask(py::handle llm, py::handle input);

}  // namespace ai::chat
