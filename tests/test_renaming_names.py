"""rename_file_by_content: the request, the answer checks and the fallbacks."""

import json
import pathlib

import pytest

from renaming_support import BODY, document, loaded, model, third_of_march  # noqa: F401

import lib.ai as ai
from conftest import TEST_KEY, make_model
from servers import reply

PROMPTS = json.loads(pathlib.Path(__file__).with_name("renaming_prompts.json").read_text(encoding="utf-8"))


def rename(path, llm, is_local=False, **options):
    return ai.rename_file_by_content(path, llm, TEST_KEY, is_local, **options)


@pytest.mark.parametrize(
    "name, date, form, rest, numbers",
    [
        ("2024-01-15_会议纪要", "2024-01-15", "YYYY-MM-DD", "会议纪要", ["2024", "01", "15"]),
        ("2024_01_15", "2024_01_15", "YYYY_MM_DD", "", ["2024", "01", "15"]),
        ("123456789", "12345678", "YYYYMMDD", "9", ["123456789"]),
        ("２０２４０１１５报告", "２０２４０１１５", "YYYYMMDD", "报告", ["２０２４０１１５"]),
        ("2024.01.15...plan", "2024.01.15", "YYYY.MM.DD", "plan", ["2024", "01", "15"]),
        ("15-01-2024 - minutes ", "15-01-2024", "DD-MM-YYYY", "minutes ", ["15", "01", "2024"]),
        ("_2024-01-15", None, None, "_2024-01-15", ["2024", "01", "15"]),
        ("2024-1-15 notes", None, None, "2024-1-15 notes", ["2024", "1", "15"]),
        ("", None, None, "", []),
    ],
)
def test_name_structure(log, name, date, form, rest, numbers):
    expected = [
        ("dates", [date] if date else []),
        ("numbers", numbers),
        ("has_date", bool(date)),
        ("date_prefix", date),
        ("remaining_text", rest),
    ] + ([("date_format", form)] if date else [])
    assert list(ai._extract_filename_structure(name).items()) == expected
    assert log.lines() == ([f"检测到日期前缀: {date} (格式: {form})"] if date else [])


@pytest.mark.parametrize(
    "path, options, expected",
    [
        ("scan.PDF", {}, "PDF文档_03031405.pdf"),
        ("scan.PDF", {"language": "english", "keep_extension": False}, "PDF文档_03031405"),
        ("scan.PDF", {"language": "English"}, "PDF_03031405.pdf"),
        ("a.xlsx", {}, "Excel表格_03031405.xlsx"),
        ("a.tiff", {}, "文件_03031405.tiff"),
        (r"C:\v1.2\notes", {"language": "English"}, "_03031405"),
    ],
)
@pytest.mark.parametrize("content", [None, " 123456789\n"])
def test_without_content_the_type_names_the_file(loaded, content, path, options, expected):
    loaded(content)
    llm = model("unused")
    assert rename(path, llm, **options) == expected
    assert llm.asked == []


@pytest.mark.parametrize(
    "name, stem",
    [("a_vqm(3).PDF", "a"), ("a_vqm.txt", "a"), ("a (1)(2).txt", "a (1)"), ("(2).txt", ""), ("a_vqm_b", "a_vqm_b")],
)
def test_one_copy_counter_is_hidden_from_the_model(loaded, name, stem):
    loaded(BODY)
    llm = model("预算")
    rename(name, llm)
    assert llm.asked[0][1].startswith(f"原始文件名：{stem}\n")


@pytest.mark.parametrize(
    "name, is_local, sent", [("a.DOCX", False, 1000), ("a.docx", True, 2600), ("a.pdf", False, 2600)]
)
def test_office_text_is_cut_for_remote_models(loaded, log, name, is_local, sent):
    loaded("¤" * 2600)
    llm = model("预算")
    rename(name, llm, is_local)
    assert llm.asked[0][1].count("¤") == sent
    assert any("原内容: 2600 字符，节省 1600 字符" in line for line in log.lines()) == (sent == 1000)


def test_the_loader_gets_every_setting(loaded):
    calls = loaded(BODY)
    settings = dict(
        max_chars=7,
        image_recognition_method="llava",
        online_model="o",
        api_base="b",
        model_name="m",
        moonshot_key=TEST_KEY,
        doubao_info={},
    )
    rename("a.txt", model("预算"), True, **settings)
    assert calls == [(("a.txt",), {"api_key": TEST_KEY, "is_local": True, **settings})]


@pytest.mark.parametrize("language, texts", [("English", "English"), ("Chinese", "Chinese"), ("french", "Chinese")])
@pytest.mark.parametrize(
    "kind, name, rules",
    [
        ("image", "{x}.TIFF", ""),
        ("document", "{x}.txt", ""),
        ("rules", "{x}.png", " "),
        ("dated_rules", "2024-01-15_{x}.txt", "<RULES>"),
        ("force", "{x}.txt", ""),
    ],
)
def test_exact_prompts(loaded, language, texts, kind, name, rules):
    content = "{braces} " * 100
    loaded(content)
    llm = model("No change" if kind == "force" else "budget", "budget")
    rename(name, llm, custom_prompt=rules, language=language)
    shown = content[:500] if kind == "force" else content
    assert llm.asked[-1] == [text.replace("<CONTENT>", shown) for text in PROMPTS[texts][kind]]


@pytest.mark.parametrize(
    "name, rules, shown",
    [
        ("a.txt", "按 {日期}_{公司} 命名 {} } {{a}} {", "按 {日期}_{公司} 命名 {} } {{a}} {"),
        ("a.PDF", "{file_type}-{文件类型}-{content}-{content!r}", f"pdf-pdf-{BODY}-{{content!r}}"),
        ("a", "{file_type}-{文件类型}", "{file_type}-{文件类型}"),
    ],
)
def test_braces_in_rules_are_literal_but_for_the_placeholders(loaded, name, rules, shown):
    loaded(BODY)
    llm = model("预算")
    assert rename(name, llm, custom_prompt=rules, keep_extension=False) == "预算"
    assert f"━\n{shown}\n━" in llm.asked[0][0]


@pytest.mark.parametrize(
    "answers, language, expected",
    [
        (["<think>a.b\nNo change?</think>\n文件名：季度预算.docx\n理由：……"], "Chinese", "季度预算"),
        (["__a/b\\c：d，e, f,g h【i】__"], "Chinese", "a_b_c_d_e_f,g h_i"),
        (["a\tb\0c\rd\x7fe"], "Chinese", "a_b_c_d_e"),
        (["x" * 49 + "/yz"], "Chinese", "x" * 49 + "_"),
        (["NO CHANGE"], "English", "NO CHANGE"),
        (["unclear"], "Chinese", "unclear"),
        # Back at the old name, which the same-name rule replaces.
        (["unclear"], "English", "report_0303"),
        (["内容不清楚"], "Chinese", "report_0303"),
        ([""], "Chinese", "report_0303"),
        (["???"], "Chinese", "report_0303"),
        # The second question.
        (["无需更改", "预算会议.txt"], "Chinese", "预算会议"),
        (["No change", "ab"], "English", "report第三季度预"),
        (["保持原名", "NO CHANGE"], "Chinese", "report第三季度预"),
        (["No change", RuntimeError("down")], "English", "Renamed_report"),
        (["No change", RuntimeError("down")], "french", "重命名_report"),
    ],
)
def test_answers(document, answers, language, expected):
    llm = model(*answers)
    assert rename(document("report.TXT"), llm, language=language) == expected + ".txt"
    assert len(llm.asked) == len(answers)


@pytest.mark.parametrize(
    "path, content, answers, language, expected",
    [
        # Ten characters are enough to ask the model.
        ("a.txt", "0123456789", ["预算"], "Chinese", "预算.txt"),
        # No word in the first hundred characters for the content-words name.
        ("report.txt", " " * 100 + BODY, ["No change", "ab"], "Chinese", "文档_report.txt"),
        ("abcdefghijkl.txt", " " * 100 + BODY, ["No change", "ab"], "English", "Document_abcdefghij.txt"),
        # Neither the answer nor the path has a name to fall back on.
        ("C:", BODY, [""], "Chinese", "重命名文件"),
        ("C:", BODY, ["..."], "English", "Renamed_File"),
    ],
)
def test_last_fallbacks(loaded, path, content, answers, language, expected):
    loaded(content)
    llm = model(*answers)
    assert rename(path, llm, language=language) == expected
    assert len(llm.asked) == len(answers)


def test_log_of_a_plain_run(loaded, log):
    loaded(BODY)
    rename(r"C:\docs\a_vqm(3).PDF", model(" <think>嗯</think>预算.pdf "))
    assert log.entries() == [
        ("info", "清理了文件名中的奇怪后缀: a_vqm(3).PDF -> a.pdf"),
        (
            "info",
            "从文件名中提取的结构化信息: {'dates': [], 'numbers': [], 'has_date': False, 'date_prefix': None, 'remaining_text': 'a'}",
        ),
        ("debug", f"[Rename] 文件内容片段: {BODY}..."),
        ("info", "[Rename] 原始响应: <think>嗯</think>预算.pdf"),
        ("info", "[Rename] 清理后的文件名: 预算.pdf"),
        ("info", "移除了点号及其后面的所有内容: 预算.pdf -> 预算"),
        ("info", "为文件 a_vqm(3).PDF 生成新文件名: 预算.pdf"),
    ]


@pytest.mark.parametrize(
    "name, answers, expected",
    [
        ("2024.01.15_会议.txt", ["2024.01.15_预算会议.docx"], "2024.01.15_预算会议.txt"),
        ("2024.01.15_会议.txt", ["无需更改", "预算_2024.01.15.txt"], "预算_2024.01.15.txt"),
        ("会议2024.1.5.txt", ["预算2024.1.5"], "预算2024.1.5.txt"),
        ("2024.01.15_会议.txt", ["预算v1.2_2024.01.15"], "预算v1.txt"),
        ("会议.txt", ["预算2024.01.15"], "预算2024.txt"),
    ],
)
def test_only_the_files_own_date_keeps_its_dots(document, name, answers, expected):
    assert rename(document(name), model(*answers), custom_prompt="保留日期") == expected


@pytest.mark.parametrize(
    "rules, language, modified, answer, expected",
    [
        ("加上修改日期", "Chinese", "2021-05-14 10:00:00", "x" * 60, "2021-05-14+" + "x" * 50),
        ("Add the DATE", "french", "2021.05.14", "预算", "2021.05.14+预算"),
        ("日期", "Chinese", "2021/05/14 10:00", "预算", "2021_05_14+预算"),
        ("日期", "Chinese", "2021/05/14 10:00", "2021/05/14预算", "2021_05_14预算"),
        ("日期", "Chinese", "2021-05-14", "预算20210514", "预算20210514"),
        ("日期", "English", "2021-05-14", "预算", "预算"),
        ("date", "Chinese", "2021-05-14", "预算", "预算"),
        ("日期", "Chinese", None, "预算", "预算"),
        ("日期", "Chinese", 1620950400, "预算", "文件_03031405.txt"),
    ],
)
def test_date_prefix(document, rules, language, modified, answer, expected):
    options = dict(custom_prompt=rules, language=language, file_metadata={"modified": modified})
    assert rename(document(), model(answer), keep_extension=False, **options) == expected


@pytest.mark.parametrize(
    "name, content, language, expected",
    [
        ("a(1).txt", "文件名：a\n\n的 a/b:c\0d.efgh", "Chinese", "a_b_c_d._0303.txt"),
        ("a.docx", "文件名：a\n\n的 是 和 在 有", "Chinese", "Word_0303.docx"),
        ("a.xlsx", "文件名：a\n\n的 是 和 在 有", "Chinese", "文件_0303.xlsx"),
        ("a.docx", "文件名：a\n\n的 是 和 在 有", "English", "File_0303.docx"),
    ],
)
def test_same_name_rule(loaded, name, content, language, expected):
    loaded(content)
    assert rename(name, model("a"), language=language) == expected


def test_rate_limits_are_waited_out_then_end_in_the_last_resort(document, sleeps):
    limit = RuntimeError("429 Too Many Requests")
    path = document("report.TXT")
    assert rename(path, model(limit, limit, "预算")) == "预算.txt"
    assert rename(path, model(limit), language="English", keep_extension=False) == "File_03031405.TXT"
    assert [int(seconds) for seconds in sleeps] == [2, 4, 2, 4, 8]


def test_interrupts_and_wrong_types_reach_the_caller(document):
    with pytest.raises(KeyboardInterrupt):
        rename(document(), model("No change", KeyboardInterrupt()))
    with pytest.raises(TypeError, match="custom_prompt"):
        rename(document(), model("预算"), custom_prompt=None)


def test_an_ollama_models_plain_text_is_its_answer(document, ollama_server):
    ollama_server.script(reply.text("无需更改"), reply.text("<think>想一想。</think>\n预算会议"))
    llm = ai.create_llm("ollama", "qwen")
    llm.base_url = ollama_server.base_url
    assert rename(document(), llm, True) == "预算会议.txt"


def test_a_name_that_is_not_unicode_still_reaches_the_service(loaded, chat_server):
    loaded("文件名：a\udcff\n\n" + BODY)
    chat_server.default = reply.text("预算")
    assert rename("a\udcff.txt", make_model(chat_server)) == "预算.txt"


def served(chat_server, answer):
    """The model of a loopback service that answers every request with ``answer``."""
    chat_server.default = reply.text(answer)
    return make_model(chat_server)


THINKING = "<think>The notes are about a budget meeting; a short name will do.</think>\n"


@pytest.mark.parametrize(
    "answer",
    [
        "CON",
        "nul.txt",
        "Aux",
        "prn.",
        "com1",
        "COM9.docx",
        "LPT1 .txt",
        "lpt9",
        "COM¹",
        "CONIN$",
        "conout$.log",
        "CON：",
        "文件名：NUL",
        THINKING + "Filename: CON.txt",
        "“aux”",
    ],
)
@pytest.mark.parametrize("keep_extension", [True, False])
def test_a_device_name_is_no_answer(document, chat_server, log, answer, keep_extension):
    name = rename(document("report.TXT"), served(chat_server, answer), keep_extension=keep_extension)
    assert name == "report_0303" + (".txt" if keep_extension else "")
    assert "清理后文件名为空，使用原始文件名: report" in log.lines()


@pytest.mark.parametrize(
    "file, answer, expected",
    [
        ("report.txt", "预" * 49 + " 会议纪要", "预" * 49),
        ("report.txt", "Budget notes ...", "Budget notes"),
        ("report.txt", "预算会议 . ", "预算会议"),
        # The file's own dotted date survives the cut at the dot, the 50th character being its dot.
        ("2024.01.15_会议.txt", "会" * 45 + "2024.01.15", "会" * 45 + "2024"),
        ("2024.01.15_会议.txt", "预算 2024.01.", "预算 2024"),
    ],
)
@pytest.mark.parametrize("keep_extension", [True, False])
def test_a_name_never_ends_in_a_blank_or_a_dot(document, chat_server, file, answer, expected, keep_extension):
    name = rename(document(file), served(chat_server, answer), keep_extension=keep_extension)
    assert name == expected + (".txt" if keep_extension else "")


@pytest.mark.parametrize(
    "answer, expected",
    [
        # Sent as JSON escapes, as a service sends what is no valid UTF-8.
        ("预算\ud800会议", "预算_会议"),
        ("\udcff季度预算", "季度预算"),
        (THINKING + "预算会议\udfff.txt", "预算会议"),
        # Invisible and direction characters.
        ("\u202egpj.txt", "gpj"),
        ("预算\u200b会议", "预算会议"),
        ("\ufeff预算会议", "预算会议"),
        ("Bud\u00adget", "Budget"),
        ("预算\u2028会议\u2029纪要", "预算会议纪要"),
        ("\u2066预算\u2069 \u200e", "预算"),
        # Typographic quotation marks and backticks, as " and ' are.
        ("“季度预算会议纪要”.txt", "季度预算会议纪要"),
        ("「预算会议」", "预算会议"),
        ("‘Budget’", "Budget"),
        ("`budget_notes.txt`", "budget_notes"),
        ("«Budget»", "Budget"),
        (THINKING + "文件名：“预算会议”", "预算会议"),
        # A quote inside the name stays, as ' does.
        ("Don’t forget", "Don’t forget"),
    ],
)
def test_what_no_file_system_stores_or_shows_is_cleaned_away(document, chat_server, answer, expected):
    assert rename(document("report.txt"), served(chat_server, answer)) == expected + ".txt"


@pytest.mark.parametrize(
    "spelling",
    [
        lambda key: f"预算_{key}",
        lambda key: f"{key}.txt",
        lambda key: THINKING + f"Filename: {key.upper()}",
        lambda key: f"“{key}”",
        lambda key: f"密钥{json.dumps(key)[1:-1]}",
        lambda key: f"预算 {key[:14]}",
    ],
)
def test_a_key_that_the_model_repeats_is_no_name(tmp_path, chat_server, log, spelling):
    key = f"w{next(_numbers)}Qz\\\\8hush.k3y"
    # The name of one letter leaves the key as the first word for the same-name rule.
    path = tmp_path / "a.txt"
    path.write_text(f"{key}\n\n服务配置 接口密钥", encoding="utf-8")
    name = ai.rename_file_by_content(str(path), served(chat_server, spelling(key)), key, False)
    assert name == "服务配置_0303.txt"
    assert key.lower()[:12] not in str(log.lines()).lower()


_numbers = iter(range(100, 10**6))


@pytest.mark.parametrize(
    "answer, expected",
    [
        # A pair round a term of the name belongs to the name.
        ("“十四五”规划纲要解读", "“十四五”规划纲要解读"),
        ("「新規事業」提案書", "「新規事業」提案書"),
        ("『源氏物語』講義ノート", "『源氏物語』講義ノート"),
        ("项目计划书《第一版》“终稿”", "项目计划书《第一版》“终稿”"),
        ("“甲方”与“乙方”合同", "“甲方”与“乙方”合同"),
        ("“甲方”与“乙方”", "“甲方”与“乙方”"),
        ("‘Q3’ Budget Review", "‘Q3’ Budget Review"),
        ("Notes on `make`", "Notes on `make`"),
        ("'Q3' Budget Review", "'Q3' Budget Review"),
        ("'十四五'规划纲要", "'十四五'规划纲要"),
        ('"十四五"规划纲要', "十四五_规划纲要"),
        (THINKING + "文件名：「新規事業」提案書.docx", "「新規事業」提案書"),
        # A pair round the whole answer, or round all of it but the extension, comes off.
        ("“十四五规划纲要解读”", "十四五规划纲要解读"),
        ("「『新規事業』提案書」", "『新規事業』提案書"),
        ("『源氏物語』", "源氏物語"),
        ("“‘Budget’”.txt", "Budget"),
        ("`notes.md`", "notes"),
        (THINKING + "Filename: “Q3 Budget Review”", "Q3 Budget Review"),
        ("'Director's Report'", "Director's Report"),
        ("‘Don’t forget’", "Don’t forget"),
        # What the pair enclosed is cleaned as a whole answer is.
        ('"1. 季度报告"', "季度报告"),
        ("'文件名：季度报告'", "季度报告"),
        # A mark without its partner at the other end stays, where no rule replaces it.
        ("“十四五规划", "“十四五规划"),
        ("新規事業」", "新規事業」"),
        ("Students'", "Students'"),
    ],
)
def test_quotes_come_off_only_as_a_pair_round_the_whole_answer(document, chat_server, answer, expected):
    assert rename(document("report.txt"), served(chat_server, answer)) == expected + ".txt"


@pytest.mark.parametrize(
    "answer, expected",
    [
        # Joiners inside a word are its spelling.
        ("بودجه\u200cی سه\u200cماهه", "بودجه\u200cی سه\u200cماهه"),
        ("家庭照片👨\u200d👩\u200d👧", "家庭照片👨\u200d👩\u200d👧"),
        ("🏳\ufe0f\u200d🌈 活动", "🏳\ufe0f\u200d🌈 活动"),
        ("क्\u200dष रिपोर्ट", "क्\u200dष रिपोर्ट"),
        # At either end, or beside a blank or a separator, they show nothing.
        ("\u200c预算会议\u200d", "预算会议"),
        ("预算\u200c 会议", "预算 会议"),
        ("预算 \u200d会议", "预算 会议"),
        ("预算\u200c_会议", "预算_会议"),
        ("预算/\u200d会议", "预算_会议"),
        ("预算\u200d.docx", "预算"),
        ("\u200d_预算", "预算"),
        ("预算\u200c\u200d会议", "预算会议"),
        ("文件名：\u200c预算会议", "预算会议"),
        # The cut at 50 characters leaves no joiner at the end.
        ("预" * 49 + "\u200c算", "预" * 49),
    ],
)
def test_joiners_stay_only_between_the_characters_they_join(document, chat_server, answer, expected):
    assert rename(document("report.txt"), served(chat_server, answer)) == expected + ".txt"


# A user's placeholder key, and names and content that hold the same letters
# inside longer words and numbers.
@pytest.mark.parametrize(
    "key, file, answer, expected",
    [
        ("sk-1234", "TASK-1234_周报.txt", "TASK-1234_周报", "TASK-123_0303.txt"),
        ("sk-1234", "TASK-1234_周报.txt", "TASK-1234_第三季度周报", "TASK-1234_第三季度周报.txt"),
        ("sk-1234", "TASK-1234_周报.txt", "???", "TASK-123_0303.txt"),
        ("98765432", "客户13898765432.txt", "客户13898765432回访记录", "客户13898765432回访记录.txt"),
        ("password", "passwords.txt", "mypassword123说明", "mypassword123说明.txt"),
        ("token-abc123", "a.txt", "xtoken-abc123y notes", "xtoken-abc123y notes.txt"),
        # Where it stands as a word of its own, it is a key, and no name.
        ("sk-1234", "周报.txt", "sk-1234_周报", "周报_0303.txt"),
        ("password", "周报.txt", "Password 说明", "周报_0303.txt"),
    ],
)
def test_a_short_key_is_no_key_inside_a_longer_word(tmp_path, chat_server, log, key, file, answer, expected):
    path = tmp_path / file
    path.write_text("TASK-1234_周报 第三季度 采购安排", encoding="utf-8")
    chat_server.default = reply.text(THINKING + answer)
    name = ai.rename_file_by_content(str(path), make_model(chat_server), key, False)
    assert name == expected
    assert f"为文件 {file} 生成新文件名: {expected}" in log.lines()


def test_files_that_hold_a_short_keys_letters_keep_names_of_their_own_in_a_batch(tmp_path, chat_server, log):
    paths = []
    for number in range(3):
        path = tmp_path / f"TASK-1234_周报{number}.txt"
        path.write_text(f"{BODY} <{number}>", encoding="utf-8")
        paths.append(str(path))

    def answer(request):
        number = request.messages[1]["content"].split("<")[1][0]
        return reply.text(THINKING + f"TASK-1234_第{number}周周报")

    chat_server.handler = answer
    records = ai.rename_files_batch(paths, make_model(chat_server), "sk-1234", False, max_workers=3)
    assert [record["new_filename"] for record in records] == [f"TASK-1234_第{n}周周报.txt" for n in range(3)]
    assert all(record["status"] == "success" for record in records)
    assert "开始重命名文件 (1/3): TASK-1234_周报0.txt" in log.lines()
