"""XLSX and XLS extraction: pandas, openpyxl and xlrd on workbooks they or
LibreOffice wrote, Excel through a COM stand-in, the Moonshot step and the last
resorts."""

import datetime

import pytest

from office_support import (
    ABSENT,
    BUDGET_XLS,
    XLS_ADVICE,
    XLSX_ADVICE,
    com,  # noqa: F401
    local_note,
    make_xlsx,
)
from test_office_word import moonshot  # noqa: F401


@pytest.fixture
def no_pandas(ai, monkeypatch):
    monkeypatch.setattr(ai, "HAS_PANDAS", False)


def pandas_section(name, rows):
    import pandas as pd

    frame = pd.DataFrame(rows[1:], columns=rows[0])
    return f"工作表: {name}\n" + frame.fillna("").astype(str).to_string(index=False, max_rows=50)


def test_pandas_reads_the_first_five_sheets_and_fifty_rows_below_the_names(ai, log, tmp_path):
    long_sheet = [("编号", "名称")] + [(i, f"项目{i}") for i in range(80)]
    sheets = {"长表": long_sheet} | {f"S{i}": [("a", "b"), (i, "x")] for i in range(2, 8)}
    path = make_xlsx(tmp_path / "book.xlsx", sheets)
    text, method = ai.extract_xlsx_content(str(path), 100000)
    expected = [pandas_section("长表", long_sheet[:51])] + [
        pandas_section(f"S{i}", [("a", "b"), (i, "x")]) for i in range(2, 6)
    ]
    assert (text, method) == ("\n\n".join(expected), "pandas")
    assert "S6" not in text and log.entries() == []


def test_openpyxl_keeps_every_cell_of_a_row_and_the_header_of_a_blank_sheet(ai, log, tmp_path, no_pandas):
    path = make_xlsx(
        tmp_path / "book.xlsx",
        {"数据": [(None, "x", None), (" ", None, "  "), ("Total", 42, 1.5)], "空": []},
    )
    assert ai.extract_xlsx_content(str(path)) == (
        "工作表: 数据\n | x | \nTotal | 42 | 1.5\n\n\n工作表: 空\n",
        "openpyxl",
    )


def test_all_blank_sheets_give_pandas_nothing_and_openpyxl_the_headers(ai, log, tmp_path):
    path = make_xlsx(tmp_path / "blank.xlsx", {"一": [], "二": [("",)]})
    assert ai.extract_xlsx_content(str(path)) == ("工作表: 一\n\n\n工作表: 二\n", "openpyxl")


def test_a_sheet_row_limit_and_the_cut(ai, log, tmp_path, no_pandas):
    path = make_xlsx(tmp_path / "rows.xlsx", {"S": [(f"row{i}",) for i in range(80)]})
    text, _ = ai.extract_xlsx_content(str(path), 100000)
    assert text.count("\n") == 51 and "row49\n" in text and "row50" not in text
    assert ai.extract_xlsx_content(str(path), 10) == ("工作表: S\nrow", "openpyxl")


def test_a_damaged_workbook_ends_in_the_advice_after_each_failure(ai, log, tmp_path):
    path = tmp_path / "broken.xlsx"
    path.write_bytes(b"PK\x03\x04 not really a workbook")
    assert ai.extract_xlsx_content(str(path), 3) == (XLSX_ADVICE, "处理建议")
    assert [line.split(": ")[0] for line in log.lines()] == ["pandas处理XLSX失败", "openpyxl处理XLSX失败"]


# ---------------------------------------------------------------------------
# XLS


def test_an_xls_saved_by_libreoffice_is_read_by_pandas(ai, log):
    text, method = ai.extract_xls_content(str(BUDGET_XLS))
    assert method == "pandas"
    assert text.startswith("工作表: 预算 Budget\n") and "办公用品 Office supplies" in text
    # The second sheet holds only its column names, so pandas gives it no section.
    assert "说明 Notes" not in text


def test_xlrd_writes_dates_as_year_month_day_and_names_failed_sheets_by_position(ai, log, no_pandas, monkeypatch):
    assert ai.extract_xls_content(str(BUDGET_XLS)) == (
        "工作表: 预算 Budget\n项目 Item | 金额 Amount | 日期 Date\n办公用品 Office supplies | 1250.5 | 2024-3-7\n"
        "差旅 Travel | 8800.0 | 2024-11-20\n\n\n工作表: 说明 Notes\n本预算由财务部编制 Prepared by finance\n",
        "xlrd",
    )
    real_open = ai.xlrd.open_workbook

    def second_sheet_fails(*args, **kwargs):
        book = real_open(*args, **kwargs)
        real_sheet = book.sheet_by_index
        book.sheet_by_index = lambda index: real_sheet(index) if index != 1 else 1 / 0
        return book

    monkeypatch.setattr(ai.xlrd, "open_workbook", second_sheet_fails)
    text, method = ai.extract_xls_content(str(BUDGET_XLS))
    assert method == "xlrd" and "说明" not in text
    assert log.lines()[-1] == "xlrd处理工作表 1 失败: division by zero"


def test_an_undecodable_date_keeps_its_number(ai, log, no_pandas, monkeypatch):
    def fails(value, datemode):
        raise ai.xlrd.xldate.XLDateAmbiguous(value)

    monkeypatch.setattr(ai.xlrd, "xldate_as_tuple", fails)
    text, _ = ai.extract_xls_content(str(BUDGET_XLS))
    assert "| 45358.0\n" in text
    assert datetime.date(1899, 12, 30) + datetime.timedelta(days=45358) == datetime.date(2024, 3, 7)


@pytest.mark.parametrize(
    "is_local, key, expected, moonshot_called",
    [
        (False, "", (XLS_ADVICE, "处理建议"), False),
        (True, "ms-key", (local_note("XLS", "data.xls"), "本地模型跳过"), False),
        (False, "ms-key", ("识别结果识别结果识别结果识别结果识别", "Moonshot API"), True),
    ],
)
def test_an_xls_no_reader_can_open(ai, log, tmp_path, moonshot, is_local, key, expected, moonshot_called):
    path = tmp_path / "data.xls"
    path.write_bytes(b"\xd0\xcf\x11\xe0 damaged")
    assert ai.extract_xls_content(str(path), 18, is_local, key) == expected
    assert len(moonshot.calls) == moonshot_called
    levels = [line.split(": ")[0] for line in log.lines()]
    assert levels[:2] == ["pandas处理XLS失败", "xlrd处理XLS失败"]


def test_without_pandas_and_xlrd_the_readers_are_skipped_silently(ai, log, tmp_path, monkeypatch, no_pandas):
    monkeypatch.setattr(ai, "HAS_XLRD", False)
    assert ai.extract_xls_content(str(BUDGET_XLS)) == (XLS_ADVICE, "处理建议")
    assert log.entries() == []


# ---------------------------------------------------------------------------
# Excel through COM


def test_excel_reads_used_ranges_and_tries_five_sheets_at_most(ai, log, com, no_pandas, tmp_path):
    path = tmp_path / "e.xlsx"
    path.write_bytes(b"not a package")
    com.sheets = [
        ("两列", (("a", None), (None, None), ("b", 2))),
        ("一列", (("x",), (None,))),
        ("单元格", 42),
        ("空单元格", None),
        ("无区域", ABSENT),
        ("第六", (("never read",),)),
    ]
    text, method = ai.extract_xlsx_content(str(path))
    assert (text, method) == (
        "工作表: 两列\na | \n | \nb | 2\n\n\n工作表: 一列\nx\n\n\n工作表: 单元格\n42\n\n\n工作表: 空单元格\n",
        "win32com",
    )
    assert com.calls == [
        ("CoInitialize",),
        ("DispatchEx", "Excel.Application"),
        ("set", "Excel", "Visible", False),
        ("set", "Excel", "AutomationSecurity", 3),
        ("Open", str(path), {"ReadOnly": True}),
        *[("fetch", index) for index in range(5)],
        ("Close", {"SaveChanges": False}),
        ("Quit",),
        ("CoUninitialize",),
    ]
    assert com.alive_at_uninitialize == [[]]


@pytest.mark.parametrize(
    "function, sheet_line, step_line",
    [
        ("extract_xlsx_content", "win32com处理工作表失败: ", "win32com处理XLSX失败: "),
        ("extract_xls_content", "win32com处理XLS工作表失败: ", "win32com处理XLS失败: "),
    ],
)
def test_excel_failures_cost_a_sheet_or_the_step(
    ai, log, com, no_pandas, monkeypatch, tmp_path, function, sheet_line, step_line
):
    monkeypatch.setattr(ai, "HAS_XLRD", False)
    path = tmp_path / "e.xls"
    path.write_bytes(b"not a package")
    com.sheets = [("坏", OSError("range gone")), ("好", (("ok", "fine"),))]
    assert getattr(ai, function)(str(path)) == ("工作表: 好\nok | fine\n", "win32com")
    assert (sheet_line + "range gone") in log.lines()
    log.clear()
    com.calls.clear()
    com.fail["Open"] = OSError("cannot open")
    assert getattr(ai, function)(str(path))[1] == "处理建议"
    assert com.names()[-2:] == ["Quit", "CoUninitialize"]
    assert (step_line + "cannot open") in log.lines()


@pytest.mark.parametrize("function, path", [("extract_xlsx_content", None), ("extract_xls_content", BUDGET_XLS)])
def test_a_limit_of_nothing_still_takes_the_first_reader(ai, log, tmp_path, function, path):
    path = path or make_xlsx(tmp_path / "a.xlsx", {"S": [("a", "b"), (1, 2)], "T": [("c",), (3,)]})
    assert getattr(ai, function)(str(path), 0) == ("", "pandas")
