"""The folder scan, and a whole folder run from the scan to the disk."""

import errno
import os
import re
from pathlib import Path

import pytest

import lib.ai as ai
from conftest import TEST_KEY
from servers import reply


def reference_scan(root):
    """The scan's rule in plain Python: each listing's folders together, then
    each subtree in turn; links listed but not entered."""
    records = []

    def walk(path, relative):
        try:
            with os.scandir(path) as listing:
                folders = [entry for entry in listing if entry.is_dir()]
        except OSError:
            return
        below = []
        for entry in folders:
            rel = entry.name if relative is None else relative + os.sep + entry.name
            records.append(
                {
                    "folder_path": os.path.join(path, entry.name),
                    "folder_name": entry.name,
                    "relative_path": rel,
                    "parent_path": path,
                }
            )
            if not entry.is_symlink():
                below.append((os.path.join(path, entry.name), rel))
        for folder, rel in below:
            walk(folder, rel)

    walk(root, None)
    return records


@pytest.fixture
def folders(tmp_path):
    root = tmp_path / "data"
    for relative in ("A/A1/A3", "A/A2", "B/B1", ".hidden/inner", "C"):
        (root / relative).mkdir(parents=True)
    (root / "A" / "file.txt").write_text("not a folder")
    os.symlink(root / "A", root / "C" / "link-to-A")
    os.symlink(root, root / "B" / "B1" / "loop")
    os.mkdir(os.fsencode(root) + b"/\xff-latin1")
    return root


def test_the_scan_lists_every_folder_in_its_order(folders):
    records = ai.scan_folder_structure(str(folders))
    assert records == reference_scan(str(folders))
    by_path = {record["relative_path"]: record for record in records}
    assert list(by_path["A/A1/A3".replace("/", os.sep)]) == [
        "folder_path",
        "folder_name",
        "relative_path",
        "parent_path",
    ]
    assert by_path[os.path.join("A", "A1", "A3")]["parent_path"] == str(folders / "A" / "A1")
    assert os.path.join("C", "link-to-A") in by_path and os.path.join("C", "link-to-A", "A1") not in by_path
    assert os.path.join("B", "B1", "loop") in by_path and "\udcff-latin1" in by_path
    assert len(records) == 12


def test_the_root_is_kept_as_it_was_spelled(folders, monkeypatch):
    records = ai.scan_folder_structure(str(folders) + "/")
    assert records[0]["parent_path"] == str(folders) + "/" and records[0]["folder_path"].startswith(str(folders) + "/")
    assert "//" not in records[0]["folder_path"]
    monkeypatch.chdir(folders.parent)
    relative = ai.scan_folder_structure("data")
    assert [r["relative_path"] for r in relative] == [
        r["relative_path"] for r in ai.scan_folder_structure(str(folders))
    ]
    assert all(r["folder_path"].startswith("data" + os.sep) for r in relative)


def test_what_cannot_be_listed_adds_nothing(folders, tmp_path, monkeypatch):
    (tmp_path / "a-file").write_text("x")
    for root in (str(tmp_path / "missing"), str(tmp_path / "a-file"), ""):
        assert ai.scan_folder_structure(root) == []
    real_scandir = os.scandir

    class FailingPartWay:
        def __init__(self, path):
            self.entries = iter(list(real_scandir(path)))

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def close(self):
            pass

        def __iter__(self):
            return self

        def __next__(self):
            next(self.entries)
            raise PermissionError(errno.EACCES, "Permission denied")

    def scandir(path="."):
        if str(path).endswith(os.sep + "A"):
            raise PermissionError(errno.EACCES, "Permission denied", path)
        if str(path).endswith(os.sep + "B"):
            return FailingPartWay(path)
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    names = {record["relative_path"] for record in ai.scan_folder_structure(str(folders))}
    assert {"A", "B"} <= names and not any(name.startswith(("A" + os.sep, "B" + os.sep)) for name in names)


@pytest.mark.parametrize("root", [None, b"/tmp", 1])
def test_the_scan_refuses_what_is_no_text(root):
    with pytest.raises(TypeError):
        ai.scan_folder_structure(root)


# ----------------------------------------------------- from scan to disk


def files_below(root):
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in Path(root).rglob("*")
        if path.is_file() and not path.is_symlink()
    }


@pytest.fixture
def user_folders(tmp_path):
    root = tmp_path / "Desktop"
    contents = {
        "2025发票/jan.pdf": os.urandom(5000),
        "2025发票/big.bin": os.urandom(600_000),
        "差旅报销/trip.xlsx": b"expenses",
        "差旅报销/receipts/taxi.png": os.urandom(3000),
        "租赁文件/lease.docx": b"lease",
        "Refused/keep.txt": b"must stay",
        "project/.git/HEAD": b"ref: refs/heads/main",
        "project/.git/objects/ab/cdef": os.urandom(2000),
        "project/src/main.py": b"print('hi')",
        "云南行程/day1.txt": b"kunming",
    }
    for relative, data in contents.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_bytes(data)
    return root


def answer_by_name(request):
    name = re.search(r"请对文件夹 '(.*)' 进行分类", request.messages[-1]["content"])[1]
    category = {"2025发票": "财务", "差旅报销": "财务"}.get(name, "其他")
    # As a reasoning model answers: its thoughts, then prose round the JSON.
    return reply.text(
        f'<think>The folder is {name}.</think>\nHere you go: {{"category": "{category}", "subcategory": "{name}", "confidence": 0.8}}'
    )


def test_from_scan_to_disk_with_faults_every_byte_is_where_the_result_says(
    user_folders, tmp_path, chat_server, monkeypatch
):
    before = files_below(user_folders)
    output = tmp_path / "Sorted"
    chat_server.handler = answer_by_name
    settings = dict(llm_type="custom", model_name="m", api_base=chat_server.url, api_key=TEST_KEY, max_workers=3)

    real_rename, real_open = os.rename, os.open

    def rename(source, target, **kwargs):
        if Path(source).name == "Refused":
            raise PermissionError(errno.EACCES, "Permission denied", source)
        if Path(source).name in ("2025发票", "project"):
            raise OSError(errno.EXDEV, "Invalid cross-device link")
        return real_rename(source, target, **kwargs)

    def open_for_copy(path, flags, *args, **kwargs):
        if Path(path).name == "big.bin" and flags & os.O_WRONLY:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "rename", rename)
    monkeypatch.setattr(os, "open", open_for_copy)

    places = []
    for _ in range(2):  # a second run over what the first one left
        scanned = ai.scan_folder_structure(str(user_folders))
        organized = ai.process_folder_classification(scanned, str(output), **settings)
        assert organized["unclassified"] == []
        result = ai.move_or_copy_folders(organized, str(output))

        # Every file is at its place or below a target that the result names, with its bytes.
        places += [(Path(entry["source"]), Path(entry["target"])) for entry in result["success"]]
        found = {}
        for relative, data in before.items():
            original = user_folders / relative
            candidates = [original] + [
                target / original.relative_to(source) for source, target in places if original.is_relative_to(source)
            ]
            existing = [path for path in candidates if path.is_file()]
            assert existing, f"{relative} is lost"
            assert all(path.read_bytes() == data for path in existing)
            found[relative] = existing
        # Nothing else is in the output: no partial copy stays behind.
        in_output = {output / relative for relative in files_below(output)}
        assert in_output <= {path for paths in found.values() for path in paths}
        assert {Path(e["source"]).name for e in result["failed"] if e["error"] != "源文件夹不存在"} >= {
            "Refused",
            "2025发票",
        }

    assert (user_folders / "Refused" / "keep.txt").read_bytes() == b"must stay"
    assert (user_folders / "2025发票" / "big.bin").read_bytes() == before["2025发票/big.bin"]
    moved_project = output / "其他" / "project" / "project"
    assert files_below(moved_project) == {
        k[len("project/") :]: v for k, v in before.items() if k.startswith("project/")
    }
