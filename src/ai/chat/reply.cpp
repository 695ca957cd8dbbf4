/*
 * Turns a model's reply into plain text and picks a JSON object out of such a text. `reply_text`
 * flattens content blocks, lets `without_reasoning` cut and then strips. `find_object` takes the
 * spans that `follow_object` saw closing and has Python's json judge them in order of preference.
 * Positions are code point indices, so one found in a `CodePoints` also cuts the Python text
 * through `slice`.
 */
#include "ai/chat/reply.hpp"

#include <vector>

namespace ai::chat {

namespace {

using Index = py::ssize_t;

// A dict without a "type" counts as text; blocks of other types are left out. The pieces are
// joined with nothing between them.
py::str text_of_blocks(py::handle blocks) {
    py::list texts;
    for (py::handle block : blocks) {
        if (is_text(block)) {
            texts.append(block);
        } else if (PyDict_Check(block.ptr()) &&
                   is_one_of(dict_get(block, "type", "text"), {"text", "output_text"})) {
            texts.append(dict_get(block, "text", ""));
        }
    }
    return join("", texts);
}

// Where the tag at `at` ends, or 0 when none of `tags` stands there.
Index tag_end(const CodePoints &text, Index at, std::initializer_list<std::string_view> tags) {
    for (std::string_view tag : tags) {
        if (text.has_at(at, tag)) return at + static_cast<Index>(tag.size());
    }
    return 0;
}

Index opening_tag_end(const CodePoints &text, Index at) {
    return tag_end(text, at, {"<think>", "<thinking>"});
}

struct Candidate {
    Index start, end;
    bool fenced;
};

// Follows what begins like a JSON object to its closing brace, just closely
// enough to give up at once on prose; the decoder has the last word. Returns
// whether it closed, and leaves `at` where the search goes on: after a failure
// at the last opening brace passed, so no character is read more than twice.
bool follow_object(const CodePoints &text, Index &at) {
    const Index start = at;
    // For `{{"a": 1}}` the walk from 0 fails at the second brace, which is noted here first; the
    // search resumes at 1 and finds the span from 1 to 9.
    Index last_brace = start;
    int depth = 0;
    // As if after a colon, so that the opening brace itself passes the test for a brace that
    // begins a value.
    char32_t previous = ':';
    for (; at < text.size(); ++at) {
        char32_t c = text[at];
        if (is_space(c)) continue;
        if (c == '{') last_brace = at;
        bool fits = previous == '"'   ? is_among(c, U":,}]")
                    : previous == '{' ? is_among(c, U"\"}")
                    : c == '{'        ? is_among(previous, U":,[")
                                      : is_ascii_alnum(c) || is_among(c, U"\"[]}:,+-.");
        if (!fits) break;
        previous = c;
        if (c == '"') {
            // Braces in a string do not change the depth but are still noted, since the string may
            // turn out never to close. A backslash skips the character after it, so an escaped
            // quote does not end the string.
            for (++at; at < text.size() && text[at] != '"'; at += text[at] == '\\' ? 2 : 1) {
                if (text[at] == '{') last_brace = at;
            }
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            ++at;
            return true;
        }
    }
    if (last_brace > start) at = last_brace;
    return false;
}

std::vector<Candidate> object_candidates(const CodePoints &text) {
    std::vector<Candidate> candidates;
    for (Index at = 0; (at = text.skip(at, [](char32_t c) { return c != '{'; })) < text.size();) {
        Index start = at;
        if (!follow_object(text, at)) continue;
        Index lead_end = text.skip_back(start, is_space);
        candidates.push_back(
            {start, at, text.has_at(lead_end - 7, "```json") || text.has_at(lead_end - 3, "```")});
    }
    // Stable, so that text order holds among the fenced and among the bare ones.
    std::ranges::stable_partition(candidates, &Candidate::fenced);
    return candidates;
}

bool has_one_of(const py::dict &object, std::initializer_list<const char *> keys) {
    for (auto entry : object) {
        if (is_one_of(lower(entry.first), keys)) return true;
    }
    // Without keys to look for, an object counts whatever it holds, even an empty one.
    return keys.size() == 0;
}

// Not strict: models put raw line breaks into strings.
py::object decode(py::handle text) { return call_method(attr("json"), "loads", text, "strict"_a = false); }

}  // namespace

py::str reply_text(py::handle reply) {
    py::object content =
        is_text(reply) || PyList_Check(reply.ptr()) ? Value(reply) : member(reply, "content");
    if (PyList_Check(content.ptr())) content = text_of_blocks(content);
    py::str answer = strip(without_reasoning(content));
    // An unclosed opening tag survives `without_reasoning`, and after the strip it stands at 0 if
    // the reply began with it. One that follows other text stays in the answer.
    return opening_tag_end(CodePoints(answer), 0) > 0 ? py::str() : answer;
}

py::str required_answer(py::handle reply) {
    py::str answer = reply_text(reply);
    if (length(answer) == 0) raise(PyExc_ValueError, "LLM的回答为空");
    return answer;
}

py::str without_reasoning(py::handle text) {
    CodePoints points(text);
    py::list kept;
    Index kept_from = 0;
    std::optional<Index> opened;
    for (Index at = 0; at < points.size(); ++at) {
        if (points[at] != '<') continue;
        // A second opening tag inside a block is ignored, so the cut begins at the first. In
        // `a<think>b</think>c` it runs from 1 to 17 and leaves `ac`.
        if (!opened && opening_tag_end(points, at) > 0) opened = at;
        Index end = tag_end(points, at, {"</think>", "</thinking>"});
        if (end == 0) continue;
        if (opened) {
            kept.append(slice(text, kept_from, *opened));
        } else {
            // A lone closing tag also discards what earlier blocks had left in `kept`.
            kept = py::list();
        }
        opened.reset();
        kept_from = end;
    }
    kept.append(slice(text, kept_from));
    return join("", kept);
}

py::str without_fence(py::handle text) {
    py::object opening = re_search("(?i)```json", text);
    if (opening.is_none()) opening = re_search("```", text);
    if (opening.is_none()) return Value(text);
    // Without a closing fence `partition` gives the whole rest as its first part, so a reply that
    // was cut off still yields its inside.
    py::tuple inside_and_rest = call_method(slice(text, call_method(opening, "end")), "partition", "```");
    return strip(inside_and_rest[0]);
}

std::optional<py::dict> find_object(py::handle text, std::initializer_list<const char *> keys) {
    for (const Candidate &candidate : object_candidates(CodePoints(text))) {
        auto object = on_ordinary_error(
            [&]() -> std::optional<py::dict> { return decode(slice(text, candidate.start, candidate.end)); },
            ignore_error);
        if (object && has_one_of(*object, keys)) return object;
    }
    return std::nullopt;
}

py::dict decode_object(py::handle text, std::initializer_list<const char *> keys) {
    if (auto object = find_object(text, keys)) return *object;
    if (auto object = find_object(text)) return *object;
    // For `[1, 2]` no candidate exists, decoding succeeds and the ValueError shows the list; for
    // prose the decoder raises first.
    raise(PyExc_ValueError, format("JSON不是对象: {!r}", decode(without_fence(text))));
}

}  // namespace ai::chat
