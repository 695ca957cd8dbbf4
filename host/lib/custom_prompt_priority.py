"""Stand-in for the host's ``lib.custom_prompt_priority``.

``classify_with_custom_prompt_priority`` records each call's keyword arguments
in ``calls`` and answers ``result`` (a mapping-like record with ``category``,
``subcategory`` and ``confidence``), or raises ``error`` when one is set.
"""

from types import SimpleNamespace

calls = []
result = SimpleNamespace(category="自定义分类", subcategory="按规则", confidence=0.95)
error = None


def classify_with_custom_prompt_priority(**kwargs):
    calls.append(kwargs)
    if error is not None:
        raise error
    return result
