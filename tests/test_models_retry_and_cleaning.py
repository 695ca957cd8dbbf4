"""Rate-limit retry and reply cleaning."""

import pytest

from conftest import TEST_KEY


class Flaky:
    """Raises the given errors in turn, then returns ``result``."""

    def __init__(self, *errors, result="ok"):
        self.errors = list(errors)
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.errors:
            raise self.errors.pop(0)
        return self.result


class Always:
    def __init__(self, error):
        self.error = error
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        raise self.error


# ---------------------------------------------------------------------------
# retry_on_rate_limit


def test_success_first_time_is_one_call_without_log(ai, log, sleeps):
    func = Flaky(result={"a": 1})
    assert ai.retry_on_rate_limit(func, 1, 2, key="v") == {"a": 1}
    assert func.calls == [((1, 2), {"key": "v"})]
    assert log.entries() == [] and sleeps == []


def test_three_rate_limits_then_success_waits_doubling_with_jitter(ai, log, sleeps):
    errors = [RuntimeError("Error code: 429 - Too Many Requests") for _ in range(3)]
    func = Flaky(*errors, result="fourth")
    assert ai.retry_on_rate_limit(func) == "fourth"
    assert len(func.calls) == 4
    assert [int(s) for s in sleeps] == [2, 4, 8]  # 2-3, 4-5 and 8-9 seconds
    warnings = log.lines("warning")
    assert len(warnings) == 6
    for i, delay in enumerate(sleeps):
        assert warnings[2 * i] == f"遇到速率限制错误，等待 {delay:.1f} 秒后重试 (尝试 {i + 1}/3)"
        assert warnings[2 * i + 1] == "错误详情: Error code: 429 - Too Many Requests"
    assert log.lines("error") == []


@pytest.mark.parametrize("text", ["Rate Limit reached", "QUOTA EXCEEDED for today", "too many requests", "HTTP 429"])
def test_rate_limit_that_never_ends_is_raised_after_the_retries(ai, log, sleeps, text):
    error = RuntimeError(text)
    func = Always(error)
    with pytest.raises(RuntimeError) as caught:
        ai.retry_on_rate_limit(func, max_retries=2, base_delay=0.5)
    assert caught.value is error
    assert func.calls == 3
    assert 0.5 <= sleeps[0] < 1.5 and 1.0 <= sleeps[1] < 2.0
    assert log.lines("error") == ["429错误重试 2 次后仍然失败，放弃处理"]


def test_other_errors_are_raised_at_once_without_log(ai, log, sleeps):
    error = ValueError("connection refused")
    func = Always(error)
    with pytest.raises(ValueError) as caught:
        ai.retry_on_rate_limit(func)
    assert caught.value is error and func.calls == 1
    assert log.entries() == [] and sleeps == []


def test_zero_retries_logs_count_zero(ai, log, sleeps):
    func = Always(RuntimeError("429"))
    with pytest.raises(RuntimeError):
        ai.retry_on_rate_limit(func, max_retries=0)
    assert func.calls == 1 and sleeps == []
    assert log.lines("error") == ["429错误重试 0 次后仍然失败，放弃处理"]


def test_negative_retries_make_no_call(ai, sleeps):
    func = Flaky()
    with pytest.raises(Exception, match="^重试逻辑异常$"):
        ai.retry_on_rate_limit(func, max_retries=-1)
    assert func.calls == []


def test_interrupts_pass_through_untouched(ai, log, sleeps):
    func = Always(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        ai.retry_on_rate_limit(func)
    assert func.calls == 1 and log.entries() == []


def test_retry_controls_never_reach_the_function_and_are_type_checked(ai, sleeps):
    func = Flaky()
    ai.retry_on_rate_limit(func, "x", max_retries=1, base_delay=0.1, other=3)
    assert func.calls == [(("x",), {"other": 3})]
    with pytest.raises(TypeError, match="max_retries"):
        ai.retry_on_rate_limit(func, max_retries=1.5)
    with pytest.raises(TypeError):
        ai.retry_on_rate_limit()
    assert ai.retry_on_rate_limit(func=func, x=1) == "ok" and func.calls[-1] == ((), {"x": 1})


def test_error_details_are_masked(ai, log, sleeps):
    func = Flaky(RuntimeError(f"429 Too Many Requests for key {TEST_KEY}"))
    # A key the module has been given is known to it from then on.
    ai.create_llm("custom", "m", "http://127.0.0.1:9/v1", TEST_KEY)
    ai.retry_on_rate_limit(func)
    details = [line for line in log.lines("warning") if line.startswith("错误详情: ")]
    assert details == ["错误详情: 429 Too Many Requests for key ***"]


# ---------------------------------------------------------------------------
# clean_llm_response


@pytest.mark.parametrize(
    "raw, cleaned",
    [
        ("", ""),
        ("   \n\t ", ""),
        ('<think>先想一想\n再想</think>\n"财务报表"', "财务报表"),
        ("<THINKING>upper case</THINKING>Finance", "Finance"),
        ('```json\n{"category": "A"}\n```', '{"category": "A"}'),
        ('{\n  "category": "A",\n  "confidence": 0.9\n}', '{\n  "category": "A",\n  "confidence": 0.9\n}'),
        ("1. 文件名：报告.pdf", "报告.pdf"),
        ("Result: Finance\nsecond line", "Finance"),
        ("RESULT: Finance", "Finance"),
        ("新文件名：文件名：A", "A"),
        ("the filename: x", "the filename: x"),
        ("Filename：X", "X"),
        ("note Filename:Y", "Y"),
        ("<think>never closed\nanswer", "<think>never closed"),
        ("```\nplain fenced\n```", "plain fenced"),
        ("```python\ncode\n```", "python"),
        ("'\"引号\"'", "引号"),
        ("- 工作文件", "工作文件"),
        ("* 学习资料", "学习资料"),
        ("• 项目资料", "项目资料"),
        ("**技术开发**", "技术开发**"),
        ("3) 商务资料", "商务资料"),
        ("2、个人文件", "个人文件"),
    ],
)
def test_cleaning(ai, raw, cleaned):
    assert ai.clean_llm_response(raw) == cleaned


@pytest.mark.parametrize(
    "raw, cleaned",
    [
        ("1. 财务", "财务"),
        ("2024年度报告", "2024年度报告"),
        ("3D设计", "3D设计"),
        ("1.5倍速视频", "1.5倍速视频"),
        ("2024-05 report", "2024-05 report"),
        ("10. 2024年度报告", "2024年度报告"),
        ("-财务", "财务"),
        ("1、2024年度报告", "2024年度报告"),
        ("1)3D设计", "3D设计"),
        ("2）合同", "合同"),
        ("1.财务", "财务"),
    ],
)
def test_numbering_is_stripped_only_where_it_is_a_marker(ai, raw, cleaned):
    assert ai.clean_llm_response(raw) == cleaned


@pytest.mark.parametrize("value", [None, 5, b"bytes"])
def test_cleaning_takes_text_only(ai, value):
    with pytest.raises(TypeError, match="response"):
        ai.clean_llm_response(value)


# ---------------------------------------------------------------------------
# The masking every service error text passes through before it is logged or
# returned


@pytest.mark.parametrize(
    "text, masked",
    [
        (f"Incorrect API key provided: {TEST_KEY}.", "Incorrect API key provided: ***."),
        ("Incorrect API key provided: sk-abcde***************wxyz.", "Incorrect API key provided: ***."),
        ("key zz-1234********************9876 refused", "key *** refused"),
        ("headers: Authorization: Bearer abc.def-ghi", "headers: Authorization: Bearer ***"),
        ("{'api_key': 'k9x8c7v6'}", "{'api_key': '***'}"),
        ("GET http://admin:pa55@host:8080/v1 failed", "GET http://***@host:8080/v1 failed"),
        ("Connection error.", "Connection error."),
        (
            "2024年度报告 3D设计 task-manager 429 Too Many Requests",
            "2024年度报告 3D设计 task-manager 429 Too Many Requests",
        ),
    ],
)
def test_masking(ai, text, masked):
    assert ai._mask_secrets(text) == masked


def test_masking_removes_the_keys_it_is_given(ai):
    assert ai._mask_secrets("echo: plainkey42 and plainkey42!", "plainkey42") == "echo: *** and ***!"
    assert ai._mask_secrets("the ollama model", "ollama") == "the ollama model"  # a placeholder, not a secret
