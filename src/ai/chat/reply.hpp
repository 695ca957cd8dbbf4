// Reading a model's reply, of whatever kind the model is. All in linear time.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::chat {

// The answer in a reply, stripped: the text of a message, of its list of
// content blocks or of the plain `str` that the Ollama kind gives, without its
// reasoning. A reply that was cut off while still reasoning holds no answer and
// gives the empty text. Raises for a reply that carries no text at all.
py::str reply_text(py::handle reply);

// The same answer, for a caller to whom a reply without one is a failed
// request: raises ValueError "LLM的回答为空" when `reply_text` is empty.
py::str required_answer(py::handle reply);

// The text without its <think> and <thinking> blocks, in any case, and without
// everything before a lone closing tag (some chat templates open the block in
// the prompt). An opening tag that is never closed stays.
py::str without_reasoning(py::handle text);

// What stands inside the first ```json fence (in any case), or else inside the
// first fence, stripped; a text without a fence as it is.
py::str without_fence(py::handle text);

// The JSON object in a text: bare, in a fence or in prose. Of several, one in a
// fence goes first, then the earliest. With `keys` (lower case), only an object
// that has one of them, in any case, counts.
std::optional<py::dict> find_object(py::handle text, std::initializer_list<const char *> keys = {});

// Likewise, but an object with one of `keys` is only preferred, and a text
// without any object raises: the decoder's own error, or a ValueError.
py::dict decode_object(py::handle text, std::initializer_list<const char *> keys = {});

}  // namespace ai::chat
