"""Stand-in for the host's built-in local model.

``create_local_llm`` returns the object set in ``model`` (the tests put a
scripted chat model there); ``test_builtin_model`` answers ``test_result``.
"""

model = None
test_result = (True, "内置模型可用")
created = []


def create_local_llm(temperature=0.1):
    created.append(temperature)
    if model is None:
        raise RuntimeError("内置模型未加载")
    return model


def test_builtin_model():
    return test_result
