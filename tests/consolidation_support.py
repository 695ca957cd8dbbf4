"""Category trees, a scripted model and the name rules in plain Python, for the
consolidation tests and benchmark."""

import copy
import random
from types import SimpleNamespace

from langchain_core.messages import AIMessage
from langchain_core.runnables import RunnableLambda


def tree_of(categories):
    """A tree from {category: {subcategory: [filename]}}, or from names alone: then each category has two files."""
    if not isinstance(categories, dict):
        categories = {name: {"s1": [f"{name}-1"], "s2": [f"{name}-2"]} for name in categories}
    return {
        "categories": {
            name: {"subcategories": {sub: {"files": [{"filename": f} for f in files]} for sub, files in subs.items()}}
            for name, subs in categories.items()
        },
        "unclassified": [{"filename": "broken.pdf"}],
        "processing_info": {},
    }


def outline(tree):
    """[(category, [subcategory])]: unlike dicts, it compares in order."""
    return [(name, list(node["subcategories"])) for name, node in tree["categories"].items()]


def entry_ids(tree):
    return sorted(id(e) for c in tree["categories"].values() for s in c["subcategories"].values() for e in s["files"])


def rebuilt(operation, tree, *args, **kwargs):
    """Runs an operation that makes a new tree, and checks what holds for all of them."""
    before = copy.deepcopy(tree)
    result = operation(tree, *args, **kwargs)
    assert tree == before
    assert list(result) == ["categories", "unclassified"]
    assert result["unclassified"] is tree["unclassified"]
    assert entry_ids(result) == entry_ids(tree)
    return result


class ScriptedModel(RunnableLambda):
    """Gives its answers in turn and then repeats the last; an error among them is raised."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.prompts = []
        super().__init__(self.answer)

    def answer(self, prompt):
        self.prompts.append(prompt)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer if isinstance(answer, SimpleNamespace) else AIMessage(content=answer)


def random_names(count, letters, lengths, seed=0):
    rng = random.Random(seed)
    names = {}
    while len(names) < count:
        names["".join(rng.choices(letters, k=rng.randint(*lengths)))] = None
    return list(names)


def reference_distance(first, second):
    row = list(range(len(second) + 1))
    for i, a in enumerate(first):
        previous, row = row, [i + 1]
        for j, b in enumerate(second):
            row.append(min(previous[j + 1] + 1, row[j] + 1, previous[j] + (a != b)))
    return row[-1]


def reference_merge(tree):
    names = sorted(tree["categories"], key=len)
    letters = {name: "".join(c.lower() for c in name if c.isalnum()) for name in names}

    def alike(first, second):
        a, b = letters[first], letters[second]
        if not a or not b:
            return first.lower() == second.lower()
        return a in b or b in a or len(a) > 3 and len(b) > 3 and (a[:3] == b[:3] or reference_distance(a, b) <= 3)

    targets = {}
    for index, name in enumerate(names):
        if name not in targets:
            targets.update({other: name for other in names[index:] if other not in targets and alike(name, other)})
    categories = {}
    for name, node in tree["categories"].items():
        merged = categories.setdefault(targets[name], {"subcategories": {}})["subcategories"]
        for sub, subnode in node["subcategories"].items():
            merged.setdefault(sub, {"files": []})["files"].extend(subnode["files"])
    return {"categories": categories, "unclassified": tree["unclassified"]}
