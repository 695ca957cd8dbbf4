"""Demo host for lib.ai: organises a directory of sample documents.

It imports the module the way the desktop application does (the reference
host modules first on the path, then ``import lib.ai``), writes a small set of
sample documents (text, HTML, DOCX, XLSX, a PDF with a text layer and an image
with text in it), hands them to ``process_directory`` and prints the progress
and the resulting category tree.

By default the chat model is a stand-in served on loopback: an
OpenAI-compatible endpoint that answers each classification request from
keywords in the document. Use ``--endpoint`` (OpenAI-compatible) or
``--ollama`` for a real model; the key is read from the environment variable
named by ``--key-env`` and never printed.
"""

import argparse
import importlib.metadata
import json
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "tests"))

FLAGS = [
    "HAS_CRASH_HANDLER",
    "HAS_PANDAS",
    "HAS_DOCX2TXT",
    "HAS_XLRD",
    "HAS_EXTRACT_MSG",
    "HAS_ODFPY",
    "HAS_CALAMINE",
    "HAS_OPENCV",
    "HAS_ANTIWORD",
    "HAS_WIN32COM",
]

# (keywords, category, subcategory) for the stand-in model.
STAND_IN_RULES = [
    (("合同", "协议", "甲方", "contract"), "法律文件", "合同协议"),
    (("发票", "报销", "金额", "预算", "invoice", "budget"), "财务资料", "票据报表"),
    (("会议", "纪要", "meeting"), "工作文档", "会议纪要"),
    (("简历", "工作经历", "resume"), "人事资料", "简历"),
    (("论文", "研究", "摘要", "research"), "学术资料", "研究论文"),
]


def write_samples(directory):
    """Sample documents made by the real libraries; returns file records."""
    import docx
    import fitz
    import openpyxl
    from PIL import Image, ImageDraw, ImageFont

    d = pathlib.Path(directory)
    (d / "会议纪要.txt").write_text(
        "项目周会会议纪要\n参会人：张三、李四\n结论：下周完成接口联调。\n", encoding="utf-8"
    )
    (d / "研究摘要.html").write_text(
        "<html><head><style>p{color:red}</style><script>var x=1;</script></head>"
        "<body><h1>论文摘要</h1><p>本研究讨论文档自动分类的方法。</p></body></html>",
        encoding="utf-8",
    )
    document = docx.Document()
    document.add_heading("采购合同", 0)
    document.add_paragraph("甲方：某某科技有限公司；乙方：某某供应商。双方就设备采购达成如下协议。")
    document.save(d / "采购合同.docx")
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.append(["项目", "金额"])
    sheet.append(["差旅报销", 1200])
    sheet.append(["办公用品预算", 800])
    workbook.save(d / "预算表.xlsx")
    pdf = fitz.open()
    page = pdf.new_page()
    page.insert_text((72, 72), "Research abstract: document classification with language models.", fontsize=11)
    pdf.save(d / "paper.pdf")
    image = Image.new("RGB", (640, 120), "white")
    draw = ImageDraw.Draw(image)
    font_path = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
    font = ImageFont.truetype(font_path, 40) if os.path.exists(font_path) else ImageFont.load_default()
    draw.text((20, 30), "发票 金额 1200 元", fill="black", font=font)
    image.save(d / "发票扫描.png")
    return [{"file_path": str(p), "file": p.name} for p in sorted(d.iterdir()) if p.is_file()]


def stand_in_handler(reply):
    def handle(request):
        text = " ".join(str(m.get("content", "")) for m in (request.messages or []))
        # The document is the part of the prompt the module filled in; look at
        # the last message, where the content goes.
        last = str((request.messages or [{}])[-1].get("content", "")).lower()
        for keywords, category, subcategory in STAND_IN_RULES:
            if any(k.lower() in last for k in keywords):
                return reply.json({"category": category, "subcategory": subcategory, "confidence": 0.92})
        if "no match" in text.lower() or "未匹配" in text:
            return reply.text("未匹配")
        return reply.json({"category": "文档资料", "subcategory": "general", "confidence": 0.6})

    return handle


def print_tree(tree):
    for category, node in tree.get("categories", {}).items():
        print(f"  {category}/")
        for subcategory, sub in node["subcategories"].items():
            print(f"    {subcategory}/")
            for entry in sub["files"]:
                print(f"      {entry['filename']}  (置信度 {entry['confidence']:.2f})")
    for entry in tree.get("unclassified", []):
        print(f"  [未分类] {entry['filename']}: {entry['error']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--endpoint", help="base URL of a real OpenAI-compatible service (…/v1)")
    parser.add_argument("--ollama", action="store_true", help="use a local Ollama server at its default address")
    parser.add_argument("--model", default=None, help="model name (default: gpt-3.5-turbo, or llama3 for Ollama)")
    parser.add_argument("--key-env", default="OPENAI_API_KEY", help="environment variable holding the API key")
    parser.add_argument("--documents", help="organise this directory instead of the generated samples")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--language", default="Chinese", choices=["Chinese", "English"])
    parser.add_argument("--log", action="store_true", help="print the module's log lines")
    parser.add_argument("--json", action="store_true", help="print the resulting tree as JSON")
    args = parser.parse_args()

    if args.log:
        os.environ["LIB_AI_HOST_ECHO"] = "1"
    import lib.ai as ai
    from logger import logger

    print(f"lib.ai {importlib.metadata.version('lib-ai')} loaded from {ai.__file__}")
    print("optional libraries: " + ", ".join(f"{flag}={getattr(ai, flag)}" for flag in FLAGS))

    server = None
    if args.endpoint:
        settings = dict(
            llm_type="custom",
            api_base=args.endpoint,
            api_key=os.environ.get(args.key_env, ""),
            model_name=args.model or "gpt-3.5-turbo",
        )
        print(
            f"model: {settings['model_name']} at {args.endpoint} (key {'已提供' if settings['api_key'] else '未提供'})"
        )
    elif args.ollama:
        settings = dict(llm_type="ollama", model_name=args.model or "llama3")
        print(f"model: Ollama {settings['model_name']}")
    else:
        from servers import ChatServer, reply

        server = ChatServer().start()
        server.handler = stand_in_handler(reply)
        settings = dict(
            llm_type="custom",
            api_base=server.url,
            api_key="sk-demo-loopback-stand-in",
            model_name=args.model or "stand-in-classifier",
        )
        print(f"model: stand-in classifier on {server.url}")

    with tempfile.TemporaryDirectory(prefix="lib_ai_demo_") as work:
        if args.documents:
            source = pathlib.Path(args.documents)
            records = [{"file_path": str(p), "file": p.name} for p in sorted(source.rglob("*")) if p.is_file()]
        else:
            records = write_samples(work)
        print(f"organising {len(records)} documents ...")
        total = len(records)

        def progress(count):
            print(f"  progress: {min(count, total)}/{total}", flush=True)

        try:
            tree = ai.process_directory(
                records,
                os.path.join(work, "organised"),
                max_workers=args.workers,
                progress_callback=progress,
                language=args.language,
                **settings,
            )
        finally:
            if server is not None:
                server.stop()
    print("result:")
    print_tree(tree)
    if args.json:
        print(json.dumps(tree, ensure_ascii=False, indent=2))
    errors = [m for level, m in logger.entries() if level == "error"]
    if errors:
        print(f"({len(errors)} error lines in the module log; run with --log to see them)")


if __name__ == "__main__":
    main()
