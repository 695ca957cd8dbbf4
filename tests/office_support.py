"""What the Office extraction tests and benchmark share: the committed legacy
documents, builders of current-format ones, a stand-in for Windows COM that
records every call, and the readings of the raw-byte step in plain Python."""

import re
import struct
import sys
import weakref
from pathlib import Path

import pytest

DOCUMENTS = Path(__file__).resolve().parent / "documents"
REPORT_DOC = DOCUMENTS / "report.doc"
MEMO_DOC = DOCUMENTS / "memo.doc"
MEMO_TEXT = "Plain English memo about the budget review on Friday: caf\u00e9 notes \u2013 and \u201cquotes\u201d.\n"
BUDGET_XLS = DOCUMENTS / "budget.xls"
LAUNCH_PPT = DOCUMENTS / "launch.ppt"

REPORT_TEXT = (
    "季度销售报告 Quarterly Sales Report\n"
    "本季度华东区销售额同比增长百分之十八，新客户数量达到一百二十家。\n"
    "Revenue in the eastern region grew by eighteen percent over the same quarter last year.\n"
    "公司官网 company website\n"
    "区域 Region\n销售额 Sales\n\n华东 East\n1,280,000\n\n"
)
LAUNCH_TEXT = (
    "新产品发布会 Product Launch\n"
    "智能手表第二代正式发布，续航提升至十四天，支持血氧监测。\n"
    "市场计划 Market Plan\n"
    "First quarter: online channels in Shanghai, Beijing and Shenzhen, with retail partners.\n"
    "团队分工 Team Roles\n"
    "研发部负责固件升级，市场部负责发布会筹备与媒体沟通。"
)

DOC_ADVICE = (
    "DOC文件处理建议:\n1. 安装 docx2txt: pip install docx2txt\n"
    "2. Windows用户可安装pywin32: pip install pywin32 (需要Office)\n3. 或将DOC文件另存为DOCX格式以获得更好支持"
)
XLSX_ADVICE = (
    "XLSX文件处理建议:\n1. 推荐安装: pip install pandas (最佳Excel处理方案)\n"
    "2. 备用方案: pip install openpyxl\n3. Windows用户: pip install pywin32 (需要Excel)"
)
XLS_ADVICE = (
    "XLS文件处理建议:\n1. 推荐安装: pip install pandas (自动处理新旧Excel格式)\n"
    "2. 专门方案: pip install xlrd (旧版Excel专用)\n3. Windows用户: pip install pywin32 (需要Excel)"
)
PPTX_ADVICE = (
    "PPTX文件处理建议:\n1. 推荐安装: pip install python-pptx (标准PPTX处理库)\n"
    "2. Windows用户: pip install pywin32 (需要PowerPoint)\n3. 或将PPTX内容复制到文本文件中"
)
PPT_ADVICE = (
    " KB\n\n【推荐解决方案】\n\n🌟 最佳方案（推荐）：\n1. 配置 Moonshot API - 无需 PowerPoint，自动识别 PPT 内容\n"
    "   - 在设置中填写 Moonshot API 密钥\n   - 支持所有版本的 PPT/PPTX 文件\n   - 识别准确率最高\n\n"
    "🔧 替代方案：\n1. 安装 Microsoft PowerPoint（Office 2007 或更高版本）\n   - 然后运行: pip install pywin32\n   \n"
    "2. 将 PPT 转换为 PPTX 格式\n   - 使用 PowerPoint 另存为 .pptx 格式\n   - 或使用在线转换工具\n   \n"
    "3. 将内容导出为文本\n   - 在 PowerPoint 中复制所有内容到文本文件\n\n【说明】\n"
    "此 PPT 文件可能是 Office 2003 格式（.ppt），处理较为困难。\n强烈推荐使用 Moonshot API 或转换为 PPTX 格式。"
)


# The six extractors, in the loader's order of formats.
EXTRACTORS = [
    "extract_docx_content",
    "extract_doc_content",
    "extract_xlsx_content",
    "extract_xls_content",
    "extract_pptx_content",
    "extract_ppt_content",
]


def ppt_failure_text(name, size):
    return f"【PPT 文件识别失败】\n\n文件: {name}\n大小: {size}{PPT_ADVICE}"


def local_note(fmt, name):
    return f"这是一个 {fmt} 文件: {name}\n（本地模型无法读取老式 Office 文件内容，将使用文件名进行分类）"


# ---------------------------------------------------------------------------
# Builders of current-format documents


def make_docx(path, paragraphs=(), tables=()):
    import docx

    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    for rows in tables:
        table = document.add_table(rows=len(rows), cols=len(rows[0]))
        for row, cells in zip(table.rows, rows):
            for cell, text in zip(row.cells, cells):
                cell.text = text
    document.save(path)
    return path


def make_xlsx(path, sheets):
    """``sheets``: name to a list of rows."""
    import openpyxl

    workbook = openpyxl.Workbook()
    workbook.remove(workbook.active)
    for name, rows in sheets.items():
        sheet = workbook.create_sheet(name)
        for row in rows:
            sheet.append(list(row))
    workbook.save(path)
    return path


def make_pptx(path, slides):
    """``slides``: for each slide a list of shapes, each a text or a table (a list of rows)."""
    import pptx
    from pptx.util import Inches

    presentation = pptx.Presentation()
    for shapes in slides:
        slide = presentation.slides.add_slide(presentation.slide_layouts[6])
        for index, shape in enumerate(shapes):
            top = Inches(0.5 + index * 1.2)
            if isinstance(shape, str):
                slide.shapes.add_textbox(Inches(0.5), top, Inches(8), Inches(1)).text_frame.text = shape
            else:
                rows, cols = len(shape), len(shape[0])
                table = slide.shapes.add_table(rows, cols, Inches(0.5), top, Inches(8), Inches(1)).table
                for r, row in enumerate(shape):
                    for c, text in enumerate(row):
                        table.cell(r, c).text = text
    presentation.save(path)
    return path


# ---------------------------------------------------------------------------
# A stand-in for pywin32: ``pythoncom`` and ``win32com.client`` that record
# every call, and Office applications whose documents the test scripts.


class ComWorld:
    def __init__(self):
        self.calls = []
        self.objects = weakref.WeakSet()
        self.alive_at_uninitialize = []
        self.fail = {}  # call name to the error it raises
        self.word_text = ""
        self.sheets = []  # (name, used range value); a value of ABSENT: no used range
        self.slides = []  # lists of shapes: a text, None (no text frame), or an exception for HasText
        self.other_presentations = 0
        self.open_presentations = 0
        self.security = 1

    def record(self, *call):
        self.calls.append(call)
        error = self.fail.get(call[0])
        if error is not None:
            # A new error each time, as COM raises them: one kept by the test would
            # keep its traceback, and the objects in it, alive.
            raise type(error)(*error.args)

    def names(self):
        return [call[0] for call in self.calls]

    def presentation_count(self):
        error = self.fail.get("Presentations.Count")
        if error is not None:
            raise type(error)(*error.args)
        return self.other_presentations + self.open_presentations

    def install(self, monkeypatch, ai):
        import types

        pythoncom = types.ModuleType("pythoncom")
        pythoncom.CoInitialize = lambda: self.record("CoInitialize")

        def uninitialize():
            self.alive_at_uninitialize.append(sorted(type(o).__name__ for o in self.objects))
            self.record("CoUninitialize")

        pythoncom.CoUninitialize = uninitialize
        client = types.ModuleType("win32com.client")
        client.Dispatch = lambda progid: self.record("Dispatch", progid) or self.application(progid)
        client.DispatchEx = lambda progid: self.record("DispatchEx", progid) or self.application(progid)
        package = types.ModuleType("win32com")
        package.client = client
        monkeypatch.setitem(sys.modules, "pythoncom", pythoncom)
        monkeypatch.setitem(sys.modules, "win32com", package)
        monkeypatch.setitem(sys.modules, "win32com.client", client)
        monkeypatch.setattr(ai, "HAS_WIN32COM", True)
        return self

    def application(self, progid):
        kind = {"Word.Application": Word, "Excel.Application": Excel, "PowerPoint.Application": PowerPoint}[progid]
        return kind(self)


ABSENT = object()


class Com:
    """A COM object: counted while alive, its settings recorded."""

    def __init__(self, world):
        object.__setattr__(self, "world", world)
        world.objects.add(self)

    def __setattr__(self, name, value):
        self.world.record("set", type(self).__name__, name, value)
        object.__setattr__(self, name, value)


class Collection(Com):
    def __init__(self, world, items=(), opener=None, count=None):
        super().__init__(world)
        object.__setattr__(self, "_items", list(items))
        object.__setattr__(self, "_opener", opener)
        object.__setattr__(self, "_count", count)

    def Open(self, *args, **kwargs):
        self.world.record("Open", *args, kwargs)
        return self._opener()

    @property
    def Count(self):
        return self._count() if self._count else len(self._items)

    def __iter__(self):
        for index, item in enumerate(self._items):
            self.world.record("fetch", index)
            yield item() if callable(item) else item

    def __call__(self, index):
        self.world.record("item", index)
        item = self._items[index - 1]
        return item() if callable(item) else item


class Word(Com):
    def __init__(self, world):
        super().__init__(world)
        object.__setattr__(self, "Documents", Collection(world, opener=lambda: WordDocument(world)))

    def Quit(self):
        self.world.record("Quit")


class WordDocument(Com):
    @property
    def Content(self):
        self.world.record("Content")
        return Text(self.world, self.world.word_text)

    def Close(self, **kwargs):
        self.world.record("Close", kwargs)


class Text(Com):
    def __init__(self, world, text):
        super().__init__(world)
        object.__setattr__(self, "Text", text)


class Excel(Com):
    def __init__(self, world):
        super().__init__(world)
        object.__setattr__(self, "Workbooks", Collection(world, opener=lambda: Workbook(world)))

    def Quit(self):
        self.world.record("Quit")


class Workbook(Com):
    @property
    def Sheets(self):
        return Collection(self.world, [lambda spec=spec: Sheet(self.world, *spec) for spec in self.world.sheets])

    def Close(self, **kwargs):
        self.world.record("Close", kwargs)


class Sheet(Com):
    def __init__(self, world, name, value):
        super().__init__(world)
        object.__setattr__(self, "Name", name)
        object.__setattr__(self, "_value", value)

    @property
    def UsedRange(self):
        if isinstance(self._value, Exception):
            raise type(self._value)(*self._value.args)
        return None if self._value is ABSENT else Range(self.world, self._value)


class Range(Com):
    def __init__(self, world, value):
        super().__init__(world)
        object.__setattr__(self, "Value", value)


class PowerPoint(Com):
    def __init__(self, world):
        super().__init__(world)
        object.__setattr__(
            self,
            "Presentations",
            Collection(
                world,
                opener=lambda: Presentation(world),
                count=world.presentation_count,
            ),
        )

    @property
    def AutomationSecurity(self):
        return self.world.security

    def __setattr__(self, name, value):
        self.world.record("set", "PowerPoint", name, value)
        if name == "AutomationSecurity":
            self.world.security = value

    def Quit(self):
        self.world.record("Quit")


class Presentation(Com):
    def __init__(self, world):
        super().__init__(world)
        world.open_presentations += 1
        object.__setattr__(
            self, "Slides", Collection(world, [lambda s=shapes: Slide(world, s) for shapes in world.slides])
        )

    def Close(self):
        self.world.record("Close")
        self.world.open_presentations -= 1


class Slide(Com):
    def __init__(self, world, shapes):
        super().__init__(world)
        if isinstance(shapes, Exception):
            raise type(shapes)(*shapes.args)
        object.__setattr__(self, "Shapes", Collection(world, [Shape(world, spec) for spec in shapes]))


class Shape(Com):
    def __init__(self, world, spec):
        super().__init__(world)
        object.__setattr__(self, "_spec", spec)

    @property
    def TextFrame(self):
        if self._spec is None:
            raise AttributeError("TextFrame")
        return Frame(self.world, self._spec)


class Frame(Com):
    def __init__(self, world, spec):
        super().__init__(world)
        object.__setattr__(self, "_spec", spec)

    @property
    def HasText(self):
        if isinstance(self._spec, Exception):
            raise type(self._spec)(*self._spec.args)
        return -1 if self._spec else 0

    @property
    def TextRange(self):
        return Text(self.world, self._spec)


@pytest.fixture
def com(ai, monkeypatch):
    return ComWorld().install(monkeypatch, ai)


# ---------------------------------------------------------------------------
# The raw-byte step in plain Python: the scan as the rule states it, and the
# stored text of compound files.

DOC_PATTERN = "[a-zA-Z\u4e00-\u9fff][a-zA-Z0-9\u4e00-\u9fff\\s\\.,;!?]{5,}"
PPT_PATTERN = '[a-zA-Z\u4e00-\u9fff][a-zA-Z0-9\u4e00-\u9fff\\s\\.,;!?：；。，、？！""（）()]{15,}'
SCANNED_PREFIX = 32 * 1024 * 1024


def reference_scan(data, kind, max_chars=5000):
    """(text, method) of the raw scan of a file that is no compound file, or None."""
    data = data[:SCANNED_PREFIX]
    if kind == "doc":
        for encoding in ("utf-8", "gbk", "utf-16le", "latin1"):
            matches = re.findall(DOC_PATTERN, data.decode(encoding, errors="ignore"))
            if len(matches) > 3:
                joined = " ".join(matches[:20])
                if len(joined.strip()) > 50:
                    return joined[:max_chars], f"文本提取({encoding})"
        return None
    for encoding in ("utf-16le", "utf-8", "gbk", "latin1"):
        matches = re.findall(PPT_PATTERN, data.decode(encoding, errors="ignore"))
        if len(matches) > 3:
            cleaned = [re.sub(r"\s+", " ", m).strip() for m in matches[:30]]
            cleaned = [m for m in cleaned if len(m) > 20]
            if cleaned:
                joined = "\n\n".join(cleaned)
                if len(joined.strip()) > 100:
                    return joined[:max_chars], f"文本提取({encoding})"
    return None


CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
CP1252 = {b: bytes([b]).decode("cp1252") for b in range(0x80, 0xA0) if b not in (0x81, 0x8D, 0x8F, 0x90, 0x9D)}


def _readable(text):
    return CONTROLS.sub("\n", text)


def reference_word_text(path):
    import olefile

    with olefile.OleFileIO(str(path)) as ole:
        fib = ole.openstream("WordDocument").read()
        flags = struct.unpack_from("<H", fib, 0x0A)[0]
        table = ole.openstream("1Table" if flags & 0x0200 else "0Table").read()
    fc_clx, lcb_clx = struct.unpack_from("<II", fib, 0x01A2)
    clx = table[fc_clx : fc_clx + lcb_clx]
    at = 0
    while clx[at] == 1:
        at += 3 + struct.unpack_from("<H", clx, at + 1)[0]
    size = struct.unpack_from("<I", clx, at + 1)[0]
    plc = clx[at + 5 : at + 5 + size]
    count = (size - 4) // 12
    cps = struct.unpack_from(f"<{count + 1}I", plc)
    text = []
    for index in range(count):
        fc = struct.unpack_from("<I", plc, 4 * (count + 1) + 8 * index + 2)[0]
        length = cps[index + 1] - cps[index]
        if fc & 0x40000000:
            start = (fc & 0x3FFFFFFF) // 2
            text.append("".join(CP1252.get(b, chr(b)) for b in fib[start : start + length]))
        else:
            start = fc & 0x3FFFFFFF
            text.append(fib[start : start + 2 * length].decode("utf-16le", errors="ignore"))
    kept, depth = [], []
    for c in "".join(text):
        if c == "\x13":
            depth.append(True)
        elif c == "\x14":
            depth[-1:] = [False] * len(depth[-1:])
        elif c == "\x15":
            depth[-1:] = []
        elif True not in depth:
            kept.append(c)
    return _readable("".join(kept))


def reference_slide_text(path):
    import olefile

    with olefile.OleFileIO(str(path)) as ole:
        data = ole.openstream("PowerPoint Document").read()
    at, fragments, ends = 0, [], []
    while True:
        while ends and at >= ends[-1]:
            ends.pop()
        limit = ends[-1] if ends else len(data)
        if at + 8 > limit:
            if not ends:
                break
            at = limit
            continue
        head, kind, size = struct.unpack_from("<HHI", data, at)
        # A record ends with its container at the latest.
        end = min(at + 8 + size, limit)
        if head & 0x0F == 0x0F:
            if kind in (0x03F8, 0x03F0, 0x0FC9):
                at = end
            else:
                ends.append(end)
                at += 8
            continue
        body = data[at + 8 : end]
        if kind in (0x0FA0, 0x0FA8):
            fragment = _readable(body.decode("utf-16le" if kind == 0x0FA0 else "latin1", errors="ignore"))
            if fragment.strip(" \n\t"):
                fragments.append(fragment)
        at = end
    return "\n".join(fragments)


def _piece_table(fib, table):
    fc_clx, lcb_clx = struct.unpack_from("<II", fib, 0x01A2)
    at = fc_clx
    while table[at] == 1:
        at += 3 + struct.unpack_from("<H", table, at + 1)[0]
    size = struct.unpack_from("<I", table, at + 1)[0]
    return at + 5, (size - 4) // 12


def compressed_copy(source, target):
    """The document with every piece stored in 8 bits (Windows-1252), as Word
    stores text that needs no more."""
    import shutil

    import olefile

    shutil.copy(source, target)
    with olefile.OleFileIO(str(target), write_mode=True) as ole:
        fib = bytearray(ole.openstream("WordDocument").read())
        name = "1Table" if struct.unpack_from("<H", fib, 0x0A)[0] & 0x0200 else "0Table"
        table = bytearray(ole.openstream(name).read())
        plc, count = _piece_table(fib, table)
        cps = struct.unpack_from(f"<{count + 1}I", table, plc)
        for index in range(count):
            at = plc + 4 * (count + 1) + 8 * index + 2
            fc = struct.unpack_from("<I", table, at)[0] & 0x3FFFFFFF
            length = cps[index + 1] - cps[index]
            narrow = fib[fc : fc + 2 * length].decode("utf-16le").encode("cp1252")
            fib[fc : fc + length] = narrow
            struct.pack_into("<I", table, at, (2 * fc) | 0x40000000)
        ole.write_stream("WordDocument", bytes(fib))
        ole.write_stream(name, bytes(table))
    return target


# ---------------------------------------------------------------------------
# Legacy files made at test time: a compound file holding a BIFF8 workbook or
# a Word 97 document, as small as their readers accept.

ENDOFCHAIN, FREESECT, FATSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFF


def _directory_entry(name, kind, child, right, start, size):
    raw = name.encode("utf-16-le") + b"\0\0"
    return (
        raw.ljust(64, b"\0")
        + struct.pack("<HBB", len(raw), kind, 1)
        + struct.pack("<III", NOSTREAM, right, child)
        + b"\0" * 36
        + struct.pack("<IQ", start, size)
    )


# An unused directory slot: no name, no siblings.
UNUSED_ENTRY = b"\0" * 68 + struct.pack("<III", NOSTREAM, NOSTREAM, NOSTREAM) + b"\0" * 48


def compound_file(streams):
    """A compound file (version 3, 512-byte sectors) holding ``streams``, a dict
    of name to bytes, each padded to at least 4096 bytes so that none lives in
    the mini stream."""
    names = list(streams)
    datas = [streams[n] + b"\0" * max(0, 4096 - len(streams[n])) for n in names]
    sectors, starts = [], []
    fat = []
    for data in datas:
        count = -(-len(data) // 512)
        starts.append(len(sectors))
        for i in range(count):
            sectors.append(data[512 * i : 512 * (i + 1)].ljust(512, b"\0"))
            fat.append(len(sectors) if i < count - 1 else ENDOFCHAIN)
    entries = 1 + len(names)
    dir_count = -(-entries // 4)
    dir_start = len(sectors)
    for i in range(dir_count):
        fat.append(dir_start + i + 1 if i < dir_count - 1 else ENDOFCHAIN)

    # The streams hang off the root as a chain of right siblings: a valid
    # (degenerate) red-black tree once every node is black.
    directory = _directory_entry("Root Entry", 5, 1 if names else NOSTREAM, NOSTREAM, ENDOFCHAIN, 0)
    for index, (name, data) in enumerate(zip(names, datas)):
        right = index + 2 if index + 1 < len(names) else NOSTREAM
        directory += _directory_entry(name, 2, NOSTREAM, right, starts[index], len(data))
    directory += UNUSED_ENTRY * (4 * dir_count - entries)
    for i in range(dir_count):
        sectors.append(directory[512 * i : 512 * (i + 1)])
    fat_count = 1
    while len(fat) + fat_count > 128 * fat_count:
        fat_count += 1
    fat_start = len(sectors)
    fat += [FATSECT] * fat_count
    fat += [FREESECT] * (128 * fat_count - len(fat))
    assert fat_count <= 109
    for i in range(fat_count):
        sectors.append(struct.pack("<128I", *fat[128 * i : 128 * (i + 1)]))
    difat = [fat_start + i for i in range(fat_count)] + [FREESECT] * (109 - fat_count)
    header = (
        bytes.fromhex("D0CF11E0A1B11AE1")
        + b"\0" * 16
        + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
        + b"\0" * 6
        + struct.pack("<IIIIIIIII", 0, fat_count, dir_start, 0, 4096, ENDOFCHAIN, 0, ENDOFCHAIN, 0)
        + struct.pack("<109I", *difat)
    )
    return header + b"".join(sectors)


def _record(kind, data=b""):
    return struct.pack("<HH", kind, len(data)) + data


def _label(row, col, text):
    raw = text.encode("utf-16-le")
    return _record(0x0204, struct.pack("<HHHHB", row, col, 15, len(text), 1) + raw)


def make_xls(sheets):
    """A BIFF8 workbook: ``sheets`` is a list of (name, cells), cells being
    (row, column, text)."""

    def bof(kind):
        return _record(0x0809, struct.pack("<HHHHII", 0x0600, kind, 0x0DBB, 0x07CC, 0, 0x06))

    def boundsheet(offset, name):
        raw = name.encode("utf-16-le")
        return _record(0x0085, struct.pack("<IBBBB", offset, 0, 0, len(name), 1) + raw)

    bodies = []
    for _, cells in sheets:
        rows = max((r for r, _, _ in cells), default=0) + 1
        cols = max((c for _, c, _ in cells), default=0) + 1
        body = bof(0x10) + _record(0x0200, struct.pack("<IIHHH", 0, rows, 0, cols, 0))
        body += b"".join(_label(r, c, t) for r, c, t in cells) + _record(0x000A)
        bodies.append(body)
    globals_size = len(bof(5)) + sum(len(boundsheet(0, n)) for n, _ in sheets) + len(_record(0x000A))
    offset, stream = globals_size, bof(5)
    for (name, _), body in zip(sheets, bodies):
        stream += boundsheet(offset, name)
        offset += len(body)
    stream += _record(0x000A) + b"".join(bodies)
    return compound_file({"Workbook": stream})


def make_doc(stretch, pieces):
    """A Word 97 document whose WordDocument stream holds ``stretch`` (stored
    in 16 bits) and whose piece table lists ``pieces``, pairs of (offset,
    length) in characters into it, one after another."""
    fib = bytearray(0x200)
    struct.pack_into("<HH", fib, 0, 0xA5EC, 0x00C1)
    struct.pack_into("<H", fib, 0x0A, 0x0200)  # the table is in 1Table
    at = 32
    struct.pack_into("<H", fib, at, 14)
    at += 2 + 28
    struct.pack_into("<H", fib, at, 22)
    at += 2 + 88
    struct.pack_into("<H", fib, at, 93)
    clx_field = at + 2 + 8 * 33
    text = stretch.encode("utf-16-le")
    base = len(fib)
    document = bytes(fib) + text
    cps, descriptors, cp = [0], b"", 0
    for offset, length in pieces:
        cp = (cp + length) % (1 << 32)  # a long table wraps round
        cps.append(cp)
        descriptors += struct.pack("<HIH", 0, base + 2 * offset, 0)
    plc = struct.pack(f"<{len(cps)}I", *cps) + descriptors
    table = b"\x02" + struct.pack("<I", len(plc)) + plc
    document = bytearray(document)
    struct.pack_into("<II", document, clx_field, 0, len(table))
    return compound_file({"WordDocument": bytes(document), "1Table": table})


# ---------------------------------------------------------------------------
# DOC and PPT files laid out as Office and LibreOffice write them: the class
# names, the property sets, the small streams in the mini stream, the
# allocation table at the front and the directory after the streams (or, as
# Word often does, before them). What a reader must not mistake for text is
# there: the directory's names, the class names, the properties, font names.

CLASS_NAMES = {"doc": ("Microsoft Word-Dokument", "MSWordDoc", "Word.Document.8"), "ppt": ("MS PowerPoint 97",)}


def _comp_obj(names):
    data = b"\x01\x00\xfe\xff\x03\x0a\x00\x00\xff\xff\xff\xff" + bytes(range(16))
    for name in names:
        raw = name.encode("latin1") + b"\0"
        data += struct.pack("<I", len(raw)) + raw
    return data + b"\x71\xb2\x39\xf4" + b"\0" * 12


def _summary(properties):
    """A property set (SummaryInformation) of ANSI texts, by property id."""
    body = b""
    offsets = []
    for pid, text in properties.items():
        raw = text.encode("latin1") + b"\0"
        raw += b"\0" * (-len(raw) % 4)
        offsets.append((pid, 8 + 8 * len(properties) + len(body)))
        body += struct.pack("<II", 0x1E, len(raw)) + raw
    section = b"".join(struct.pack("<II", pid, off) for pid, off in offsets) + body
    section = struct.pack("<II", 8 + len(section), len(properties)) + section
    fmtid = bytes.fromhex("E0859FF2F94F6810AB9108002B27B3D9")
    return (
        struct.pack("<HHI", 0xFFFE, 0, 0x00020006)
        + b"\0" * 16
        + struct.pack("<I", 1)
        + fmtid
        + struct.pack("<I", 48)
        + section
    )


SUMMARY = {2: "Quarterly planning", 4: "Caolan Writer", 7: "Normal.dotm", 18: "Microsoft Office Word"}


def office_compound(streams, directory_first=False):
    """A compound file (version 3) of ``streams`` (name to bytes, in order)."""
    small = [n for n in streams if len(streams[n]) < 4096]
    big = [n for n in streams if len(streams[n]) >= 4096]
    mini, mini_fat, mini_start = b"", [], {}
    for name in small:
        data = streams[name] + b"\0" * (-len(streams[name]) % 64)
        count = max(1, len(data) // 64)
        data = data.ljust(64 * count, b"\0")
        first = len(mini) // 64
        mini_start[name] = first if streams[name] else ENDOFCHAIN
        mini_fat += [first + i + 1 for i in range(count - 1)] + [ENDOFCHAIN]
        mini += data
    mini_fat_bytes = struct.pack(f"<{len(mini_fat)}I", *mini_fat) if mini_fat else b""
    mini_fat_bytes += struct.pack("<I", FREESECT) * (-len(mini_fat) % 128)
    dir_count = -(-(1 + len(streams)) // 4)
    runs = [("minifat", mini_fat_bytes), ("mini", mini)] + [(n, streams[n]) for n in big]
    runs.insert(0 if directory_first else len(runs), ("directory", None))
    sizes = {key: dir_count if key == "directory" else -(-len(data) // 512) for key, data in runs}
    body = sum(sizes.values())
    fat_count, difat_count = 1, 0
    while body + fat_count + difat_count > 128 * fat_count:
        fat_count += 1
        difat_count = -(-max(0, fat_count - 109) // 127)
    fat = [FATSECT] * fat_count + [0xFFFFFFFC] * difat_count
    start = {}
    for key, _ in runs:
        start[key] = len(fat) if sizes[key] else ENDOFCHAIN
        fat += [len(fat) + i + 1 for i in range(sizes[key] - 1)] + ([ENDOFCHAIN] if sizes[key] else [])
    fat += [FREESECT] * (128 * fat_count - len(fat))

    names = list(streams)
    directory = _directory_entry("Root Entry", 5, 1 if names else NOSTREAM, NOSTREAM, start["mini"], len(mini))
    for index, name in enumerate(names):
        right = index + 2 if index + 1 < len(names) else NOSTREAM
        first = mini_start[name] if name in mini_start else start[name]
        directory += _directory_entry(name, 2, NOSTREAM, right, first, len(streams[name]))
    directory += UNUSED_ENTRY * (4 * dir_count - 1 - len(names))
    sectors = [struct.pack("<128I", *fat[128 * i : 128 * (i + 1)]) for i in range(fat_count)]
    # The allocation table's sectors past the header's 109 are listed in DIFAT sectors.
    rest = list(range(109, fat_count))
    for i in range(difat_count):
        listed = rest[127 * i : 127 * (i + 1)]
        following = fat_count + i + 1 if i + 1 < difat_count else ENDOFCHAIN
        sectors.append(struct.pack("<128I", *(listed + [FREESECT] * (127 - len(listed))), following))
    for key, data in runs:
        data = directory if key == "directory" else data
        sectors += [data[512 * i : 512 * (i + 1)].ljust(512, b"\0") for i in range(sizes[key])]
    difat = list(range(min(fat_count, 109))) + [FREESECT] * (109 - min(fat_count, 109))
    header = (
        bytes.fromhex("D0CF11E0A1B11AE1")
        + b"\0" * 16
        + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
        + b"\0" * 6
        + struct.pack(
            "<IIIIIIIII",
            0,
            fat_count,
            start["directory"],
            0,
            4096,
            start["minifat"],
            sizes["minifat"],
            fat_count if difat_count else ENDOFCHAIN,
            difat_count,
        )
        + struct.pack("<109I", *difat)
    )
    return header + b"".join(sectors)


WORD_TEXT_AT = 0x800


def word_file(pieces, directory_first=False, tail=0):
    """A Word 97 document saved whole, as Word and LibreOffice save it: the
    text from 0x800 on, ``pieces`` being (text, eight_bits) stored one after
    another, the header's first and last text bytes and character count set,
    formatting pages after the text (``tail`` more bytes of them) and the
    style and font names before the piece table in 1Table."""
    fib = bytearray(WORD_TEXT_AT)
    struct.pack_into("<HH", fib, 0, 0xA5EC, 0x00C1)
    struct.pack_into("<H", fib, 0x0A, 0x0200)
    struct.pack_into("<H", fib, 32, 14)
    struct.pack_into("<H", fib, 62, 22)
    struct.pack_into("<H", fib, 152, 93)
    stored, cps, descriptors, cp = b"", [0], b"", 0
    for text, eight_bits in pieces:
        at = WORD_TEXT_AT + len(stored)
        raw = text.encode("cp1252") if eight_bits else text.encode("utf-16-le")
        stored += raw
        cp += len(text)
        cps.append(cp)
        descriptors += struct.pack("<HIH", 0, (2 * at) | 0x40000000 if eight_bits else at, 0)
    struct.pack_into("<II", fib, 0x18, WORD_TEXT_AT, WORD_TEXT_AT + len(stored))
    struct.pack_into("<I", fib, 64 + 4 * 3, cp)
    plc = struct.pack(f"<{len(cps)}I", *cps) + descriptors
    names = "".join(f"\0{name}\0" for name in ("Normal", "Default Paragraph Font", "Times New Roman", "Arial"))
    styles = names.encode("utf-16-le") * 4
    clx = b"\x02" + struct.pack("<I", len(plc)) + plc
    struct.pack_into("<II", fib, 0x01A2, len(styles), len(clx))
    formatting = bytes((i * 37) & 0xFF for i in range(512 + tail))
    document = bytes(fib) + stored + b"\0" * (-len(stored) % 512) + formatting
    return office_compound(
        {
            "\x01CompObj": _comp_obj(CLASS_NAMES["doc"]),
            "\x05SummaryInformation": _summary(SUMMARY),
            "WordDocument": document,
            "1Table": styles + clx,
        },
        directory_first,
    )


def ppt_record(kind, body=b"", head=0):
    return struct.pack("<HHI", head, kind, len(body)) + body


def ppt_container(kind, *children):
    return ppt_record(kind, b"".join(children), 0x000F)


def _text_atom(text):
    try:
        return ppt_record(0x0FA8, text.encode("latin1"))
    except UnicodeEncodeError:
        return ppt_record(0x0FA0, text.encode("utf-16-le"))


def shape_texts(texts, extra=b""):
    boxes = [ppt_container(0xF004, ppt_container(0xF00D, ppt_record(0x0F9F, b"\0" * 4), _text_atom(t))) for t in texts]
    return ppt_container(0x040C, ppt_container(0xF002, ppt_container(0xF003, *boxes, extra)))


def slide_record(texts, extra=b""):
    """One slide container with a text box per text; ``extra`` is appended inside the slide."""
    return ppt_container(0x03EE, ppt_record(0x03EF, b"\0" * 24, 0x0002), shape_texts(texts), extra)


def slides_file(slides, directory_first=False, notes="Speaker notes that are no slide text at all."):
    """A PowerPoint 97 document: the document container (its atom, the fonts,
    the slide list), a master, then each slide (``slides``: a list of lists of
    texts, or of ready slide records) and its notes."""
    fonts = ppt_container(
        0x07D5,
        *(ppt_record(0x0FB7, name.encode("utf-16-le").ljust(68, b"\0")) for name in ("Times New Roman", "Arial")),
    )
    document = ppt_container(
        0x03E8,
        ppt_record(0x03E9, b"\0" * 40, 0x0001),
        ppt_container(0x03F2, fonts),
        ppt_container(0x0FF0, *(ppt_record(0x03F3, b"\0" * 20) for _ in slides)),
        ppt_record(0x03EA),
    )
    master = ppt_container(
        0x03F8, ppt_record(0x03EF, b"\0" * 24, 0x0002), shape_texts(["Click to edit Master title style"])
    )
    parts = [document, master]
    notes_record = ppt_container(0x03F0, ppt_record(0x03F1, b"\0" * 8), shape_texts([notes]))
    for slide in slides:
        parts += [slide if isinstance(slide, bytes) else slide_record(slide), notes_record]
    parts += [ppt_record(0x1772, b"\0" * 16), ppt_record(0x0FF5, b"\0" * 28)]
    stream = b"".join(parts)
    current_user = ppt_record(0x0FF6, b"\x14\0\0\0" + b"\0" * 16 + b"\x06\0" + b"python")
    return office_compound(
        {
            "\x01CompObj": _comp_obj(CLASS_NAMES["ppt"]),
            "Current User": current_user,
            "PowerPoint Document": stream,
            "\x05SummaryInformation": _summary({**SUMMARY, 18: "Microsoft Office PowerPoint"}),
        },
        directory_first,
    )


def _continued(kind, data, limit=8224):
    """A record whose data runs on in CONTINUE records; each piece of a long
    string that runs on starts with its flags again (0: one byte a character)."""
    first, rest = data[:limit], data[limit:]
    records = _record(kind, first)
    while rest:
        piece, rest = rest[: limit - 1], rest[limit - 1 :]
        records += _record(0x003C, b"\x00" + piece)
    return records


def make_shared_string_xls(text, rows, columns, name="表"):
    """A BIFF8 workbook of one sheet whose ``rows`` x ``columns`` cells all
    show the one shared string ``text`` (Latin-1, up to 32,767 characters)."""

    def bof(kind):
        return _record(0x0809, struct.pack("<HHHHII", 0x0600, kind, 0x0DBB, 0x07CC, 0, 0x06))

    raw = name.encode("utf-16-le")
    sst = _continued(0x00FC, struct.pack("<IIHB", rows * columns, 1, len(text), 0) + text.encode("latin-1"))
    cells = b"".join(
        _record(0x00FD, struct.pack("<HHHI", row, column, 15, 0)) for row in range(rows) for column in range(columns)
    )
    body = bof(0x10) + _record(0x0200, struct.pack("<IIHHH", 0, rows, 0, columns, 0)) + cells + _record(0x000A)
    head = bof(5) + sst
    sheet_entry = lambda offset: _record(0x0085, struct.pack("<IBBBB", offset, 0, 0, len(name), 1) + raw)  # noqa: E731
    offset = len(head) + len(sheet_entry(0)) + len(_record(0x000A))
    return compound_file({"Workbook": head + sheet_entry(offset) + _record(0x000A) + body})


def _column_name(number):
    letters = ""
    while number:
        number, rest = divmod(number - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


SHEET_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def make_raw_xlsx(path, sheet_rows, strings=(), dimension=None, name="表"):
    """A workbook written member by member, as exporters write them: one sheet
    whose ``sheet_rows`` (an iterable of bytes, each one row element) may be
    many, with the size ``dimension`` ("A1:C50") stated or none, and the
    shared strings ``strings``. Streams to disk, so a sheet of any length
    costs little to make."""
    import zipfile

    relations = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    package = "http://schemas.openxmlformats.org/package/2006"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        target.writestr(
            "[Content_Types].xml",
            f'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="{package}/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            '<Override PartName="/xl/sharedStrings.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
            "</Types>",
        )
        target.writestr(
            "_rels/.rels",
            f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{package}/relationships">'
            f'<Relationship Id="rId1" Type="{relations}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        )
        target.writestr(
            "xl/workbook.xml",
            f'<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="{SHEET_MAIN}" xmlns:r="{relations}">'
            f'<sheets><sheet name="{name}" sheetId="1" r:id="rId1"/></sheets></workbook>',
        )
        target.writestr(
            "xl/_rels/workbook.xml.rels",
            f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{package}/relationships">'
            f'<Relationship Id="rId1" Type="{relations}/worksheet" Target="worksheets/sheet1.xml"/>'
            f'<Relationship Id="rId2" Type="{relations}/sharedStrings" Target="sharedStrings.xml"/>'
            "</Relationships>",
        )
        with target.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{SHEET_MAIN}">'.encode())
            if dimension:
                sheet.write(f'<dimension ref="{dimension}"/>'.encode())
            sheet.write(b"<sheetData>")
            for row in sheet_rows:
                sheet.write(row)
            sheet.write(b"</sheetData></worksheet>")
        with target.open("xl/sharedStrings.xml", "w", force_zip64=True) as table:
            table.write(f'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{SHEET_MAIN}">'.encode())
            for text in strings:
                table.write(b"<si><t>" + text.replace("&", "&amp;").replace("<", "&lt;").encode() + b"</t></si>")
            table.write(b"</sst>")
    return path


def shared_row(number, indexes):
    """A row element whose cells show the shared strings ``indexes``, from column A."""
    cells = "".join(
        f'<c r="{_column_name(column)}{number}" t="s"><v>{index}</v></c>' for column, index in enumerate(indexes, 1)
    )
    return f'<row r="{number}">{cells}</row>'.encode()
