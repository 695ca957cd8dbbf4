"""What every function of the module has in common: its signature, the errors
of a wrong call, and tracebacks that reach the failing frame."""

import copy
import inspect
import pickle
import traceback

import pytest

from conftest import TEST_KEY


def functions(ai):
    return {name: value for name, value in vars(ai).items() if type(value) is type(ai.load_document)}


def python_twin(name, function):
    """A plain Python function with the same signature."""
    scope = {}
    exec(f"def {name}{inspect.signature(function)}: pass", scope)
    return scope[name]


def refusal(function, args, kwargs):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    return str(caught.value)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("test_custom_api", "(api_base, api_key, model_name='gpt-3.5-turbo')"),
        ("retry_on_rate_limit", "(func, *args, max_retries=3, base_delay=2, **kwargs)"),
        ("WatchdogTimer", "(timeout, callback=None)"),
        (
            "safe_classify_document",
            "(content, llm, custom_prompt=None, filename=None, reference_items=None, language='Chinese')",
        ),
    ],
)
def test_signatures(ai, name, signature):
    assert str(inspect.signature(getattr(ai, name))) == signature


def test_a_wrong_call_is_refused_in_the_interpreters_words_and_shows_no_value(ai):
    checked = 0
    for name, function in functions(ai).items():
        twin = python_twin(name, function)
        names = list(inspect.signature(function).parameters)
        calls = [((), {}), ((TEST_KEY,), {}), ((TEST_KEY,) * 30, {}), ((), {"api_kye": TEST_KEY})]
        calls += [((TEST_KEY,), {first: TEST_KEY}) for first in names[:1]]
        for args, kwargs in calls:
            try:
                twin(*args, **kwargs)
            except TypeError as expected:
                assert refusal(function, args, kwargs) == str(expected)
                checked += 1
    assert checked > 100


def test_functions_behave_like_python_functions(ai):
    assert pickle.loads(pickle.dumps(ai.load_document)) is ai.load_document
    assert copy.deepcopy(ai.safe_classify_document) is ai.safe_classify_document
    assert str(inspect.signature(ai.WatchdogTimer(1).start)) == "()"
    assert refusal(ai.WatchdogTimer, (), {}) == (
        "WatchdogTimer.__init__() missing 1 required positional argument: 'timeout'"
    )
    assert refusal(ai.create_llm, (), {"temperature": TEST_KEY}) == (
        "Argument 'temperature' has incorrect type (expected float, got str)"
    )


@pytest.mark.parametrize("through", ["guard", "retry", "guarded classifier"])
def test_an_error_that_is_raised_again_keeps_its_failing_frames(ai, monkeypatch, through):
    def deep_inside():
        raise ValueError("broken")

    def operation(*args):
        deep_inside()

    monkeypatch.setattr(ai, "classify_document", operation)
    call = {
        "guard": ai.timeout_decorator(5)(operation),
        "retry": lambda: ai.retry_on_rate_limit(operation),
        "guarded classifier": lambda: ai.safe_classify_document("text", None),
    }[through]
    with pytest.raises(ValueError) as caught:
        call()
    assert [frame.name for frame in traceback.extract_tb(caught.tb)][-2:] == ["operation", "deep_inside"]
