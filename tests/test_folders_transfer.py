"""Moving and copying folders into the category tree, on real directory trees:
every byte stays where the result says it is."""

import errno
import os
import shutil
import sys
import uuid
from pathlib import Path

import pytest

from folders_support import entry, make_tree, tree

import lib.ai as ai
from lib.common import Common


def contents(root):
    """Relative path -> bytes of every file below ``root``, links as ("link", where)."""
    found = {}
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(directory) / name
            key = str(path.relative_to(root))
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_file():
                found[key] = path.read_bytes()
    return found


@pytest.fixture
def source(tmp_path):
    return make_tree(
        tmp_path / "in",
        {
            "Reports/q1.txt": b"first quarter",
            "Reports/deep/q2.bin": os.urandom(300_000),
            "Reports/empty": None,
            "Photos/a.jpg": b"\xff\xd8jpeg",
            "a.b/x.txt": b"dots",
        },
    )


@pytest.fixture
def output(tmp_path):
    return tmp_path / "out"


@pytest.fixture
def identity_names(monkeypatch):
    """A host whose sanitize_filename lets every answer through."""
    monkeypatch.setattr(Common, "sanitize_filename", staticmethod(lambda name: name))


def test_move_and_copy_with_clash_names(source, output, log, tmp_path):
    (output / "Work" / "Docs" / "Reports").mkdir(parents=True)
    (output / "Work" / "Docs" / "Reports_1").write_text("a file takes the name too")
    os.symlink(tmp_path / "nowhere", output / "Work" / "Docs" / "a.b")  # dangling: the name is taken
    before = contents(source)
    seen = []
    folders = tree(
        ("Work", "Docs", [entry(source / "Reports"), entry(source / "a.b")]),
        ("Media", "Pictures", [entry(source / "Photos")]),
    )
    copied = ai.move_or_copy_folders(folders, str(output), True, seen.append)
    docs = output / "Work" / "Docs"
    assert copied == {
        "success": [
            {"source": str(source / "Reports"), "target": str(docs / "Reports_2"), "operation": "copy"},
            {"source": str(source / "a.b"), "target": str(docs / "a.b_1"), "operation": "copy"},
            {
                "source": str(source / "Photos"),
                "target": str(output / "Media" / "Pictures" / "Photos"),
                "operation": "copy",
            },
        ],
        "failed": [],
    }
    assert seen == [1, 2, 3] and contents(source) == before
    assert contents(docs / "Reports_2") == contents(source / "Reports")
    assert os.stat(docs / "Reports_2" / "q1.txt").st_mtime == os.stat(source / "Reports" / "q1.txt").st_mtime
    assert log.lines("info")[-1] == "文件夹操作完成: 成功 3 个，失败 0 个"

    moved = ai.move_or_copy_folders(folders, str(output))
    assert [result["target"] for result in moved["success"]] == [
        str(docs / "Reports_3"),
        str(docs / "a.b_2"),
        str(output / "Media" / "Pictures" / "Photos_1"),
    ]
    assert not (source / "Reports").exists() and contents(docs / "Reports_3") == contents(docs / "Reports_2")
    assert f"移动文件夹成功: {source / 'Photos'} -> {output / 'Media' / 'Pictures' / 'Photos_1'}" in log.lines("info")


def test_two_entries_of_one_name_and_a_second_run(source, output):
    other = make_tree(source.parent / "elsewhere", {"Reports/other.txt": b"other"})
    folders = tree(("Work", "Docs", [entry(source / "Reports"), entry(other / "Reports")]))
    first = ai.move_or_copy_folders(folders, str(output))
    assert [Path(result["target"]).name for result in first["success"]] == ["Reports", "Reports_1"]
    # The host runs the job again on what it now finds in the output: each folder is at its place.
    docs = output / "Work" / "Docs"
    again = tree(("Work", "Docs", [entry(docs / "Reports"), entry(docs / "Reports_1")]))
    before = contents(output)
    second = ai.move_or_copy_folders(again, str(output))
    assert [(result["source"], result["target"]) for result in second["success"]] == [
        (str(docs / "Reports"), str(docs / "Reports")),
        (str(docs / "Reports_1"), str(docs / "Reports_1")),
    ]
    assert contents(output) == before


def test_an_empty_tree_touches_nothing_and_empty_subcategories_get_their_directory(output, log):
    assert ai.move_or_copy_folders({"categories": {}, "unclassified": [entry("/x")]}, str(output)) == {
        "success": [],
        "failed": [],
    }
    assert not output.exists()
    assert log.lines() == ["文件夹操作完成: 成功 0 个，失败 0 个"]
    assert ai.move_or_copy_folders(tree(("A", "B", [])), str(output), progress_callback=lambda n: 1 / 0)["failed"] == []
    assert (output / "A" / "B").is_dir() and log.lines("error") == []


@pytest.fixture(params=["patched", "tmpfs"])
def other_volume(request, tmp_path, monkeypatch):
    """An output on another file system: /dev/shm, or a rename that says so."""
    if request.param == "tmpfs":
        if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
            pytest.skip("no second file system")
        place = Path("/dev/shm") / f"lib_ai_test_{uuid.uuid4().hex}"
        place.mkdir()
        yield place / "out"
        shutil.rmtree(place)
    else:
        real_rename = os.rename

        def rename(source, target, **kwargs):
            if str(source).startswith(str(tmp_path / "in")):
                raise OSError(errno.EXDEV, "Invalid cross-device link")
            return real_rename(source, target, **kwargs)

        monkeypatch.setattr(os, "rename", rename)
        yield tmp_path / "out"


def test_a_move_across_volumes_copies_then_deletes(source, other_volume, tmp_path):
    os.symlink("q1.txt", source / "Reports" / "link-to-q1")
    os.symlink(source / "Photos", source / "Reports" / "link-to-photos")
    expected = contents(source / "Reports")
    result = ai.move_or_copy_folders(tree(("Work", "Docs", [entry(source / "Reports")])), str(other_volume))
    target = other_volume / "Work" / "Docs" / "Reports"
    assert result["success"] == [{"source": str(source / "Reports"), "target": str(target), "operation": "move"}]
    assert contents(target) == expected and not (source / "Reports").exists()
    assert (target / "link-to-photos").is_symlink()


def test_a_failed_move_leaves_the_folder_whole(source, output, monkeypatch, log):
    before = contents(source)

    def refuse(source_path, target):
        raise PermissionError(errno.EACCES, "Permission denied", source_path)

    monkeypatch.setattr(os, "rename", refuse)
    result = ai.move_or_copy_folders(tree(("Work", "Docs", [entry(source / "Reports")])), str(output))
    assert result["success"] == [] and result["failed"][0]["source"] == str(source / "Reports")
    assert result["failed"][0]["error"].startswith("[Errno 13] Permission denied")
    assert contents(source) == before and os.listdir(output / "Work" / "Docs") == []
    assert log.lines("error")[0].startswith(f"移动文件夹失败 {source / 'Reports'}: [Errno 13]")


@pytest.mark.parametrize("is_copy", [True, False])
def test_a_copy_that_fails_removes_only_its_own_partial_target(source, output, monkeypatch, is_copy):
    monkeypatch.setattr(os, "rename", lambda *args: (_ for _ in ()).throw(OSError(errno.EXDEV, "cross-device")))
    real_open = os.open
    copies = []

    def open_then_fill_the_disk(path, flags, *args, **kwargs):
        if flags & os.O_WRONLY:
            copies.append(path)
            if len(copies) == 2:
                raise OSError(errno.ENOSPC, "No space left on device")
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", open_then_fill_the_disk)
    before = contents(source)
    result = ai.move_or_copy_folders(tree(("Work", "Docs", [entry(source / "Reports")])), str(output), is_copy)
    assert result["failed"][0]["error"] == "[Errno 28] No space left on device"
    assert contents(source) == before and os.listdir(output / "Work" / "Docs") == []


def test_a_complete_copy_stays_when_the_source_cannot_be_deleted(source, output, monkeypatch):
    monkeypatch.setattr(os, "rename", lambda *args: (_ for _ in ()).throw(OSError(errno.EXDEV, "cross-device")))
    real_unlink = os.unlink

    def unlink(path, *args, **kwargs):
        if Path(path).is_relative_to(source):
            raise OSError(errno.EBUSY, "busy")
        return real_unlink(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", unlink)
    expected = contents(source / "Reports")
    result = ai.move_or_copy_folders(tree(("Work", "Docs", [entry(source / "Reports")])), str(output))
    target = output / "Work" / "Docs" / "Reports"
    ((failure,),) = [result["failed"]]
    assert (failure["source"], failure["target"]) == (str(source / "Reports"), str(target))
    # It says that the complete copy is at the target, and what stayed at the source.
    stayed = {
        f"源文件夹有 2 项未能删除，留在原处，如 {source / 'Reports' / name}（[Errno 16] busy）；完整的副本在目标处"
        for name in ("q1.txt", "deep/q2.bin")
    }
    assert failure["error"] in stayed
    assert contents(target) == expected == contents(source / "Reports")


HOSTILE = ["..", "/etc", "", "a/../../b", ".", "../../outside"]


@pytest.mark.parametrize("answer", HOSTILE)
@pytest.mark.parametrize("is_copy", [False, True])
def test_nothing_is_written_outside_the_output(source, output, tmp_path, identity_names, log, answer, is_copy):
    output.mkdir()
    before = sorted(str(path) for path in tmp_path.rglob("*"))
    everything = contents(source)
    folders = tree(
        (answer, "Docs", [entry(source / "Reports")]),
        ("Work", answer, [entry(source / "Photos")]),
        ("Work", "Docs", [entry(source / "a.b", answer)]),
    )
    result = ai.move_or_copy_folders(folders, str(output), is_copy)
    assert result["success"] == [] and len(result["failed"]) == 3
    assert all(entry["error"] for entry in result["failed"])
    assert contents(source) == everything
    after = sorted(str(path) for path in tmp_path.rglob("*"))
    made = set(after) - set(before)
    assert all(Path(path).is_relative_to(output) for path in made), made
    assert not any(contents(output).values())


def test_a_link_out_of_the_output_is_refused_and_the_output_may_be_a_link(source, tmp_path):
    real_output = tmp_path / "real-out"
    (real_output / "Work").mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, real_output / "Work" / "Docs")
    os.symlink(real_output, tmp_path / "out-link")
    result = ai.move_or_copy_folders(
        tree(("Work", "Docs", [entry(source / "Reports")]), ("Work", "Other", [entry(source / "Photos")])),
        str(tmp_path / "out-link"),
    )
    assert [Path(result["target"]).parent.name for result in result["success"]] == ["Other"]
    assert result["failed"][0]["source"] == str(source / "Reports") and "输出目录" in result["failed"][0]["error"]
    assert os.listdir(outside) == [] and (source / "Reports").is_dir()


def test_never_into_itself_and_link_loops_end(tmp_path):
    root = make_tree(tmp_path / "root", {"Project/src/main.c": b"int main;", "Project/notes.txt": b"n"})
    os.symlink(root / "Project", root / "Project" / "src" / "back-to-project")
    os.symlink("..", root / "Project" / "src" / "parent")
    output = root / "Project" / "sorted"
    for is_copy in (True, False):
        result = ai.move_or_copy_folders(tree(("Code", "C", [entry(root / "Project")])), str(output), is_copy)
        assert result["success"] == [] and "源文件夹之内" in result["failed"][0]["error"]
    assert (root / "Project" / "src" / "main.c").read_bytes() == b"int main;"
    copied = ai.move_or_copy_folders(
        tree(("Code", "C", [entry(root / "Project" / "src")])), str(tmp_path / "out"), True
    )
    target = Path(copied["success"][0]["target"])
    assert (target / "back-to-project").is_symlink() and (target / "parent").is_symlink()
    assert (target / "main.c").read_bytes() == b"int main;"


def test_a_moved_folder_is_not_torn_apart(tmp_path, output):
    root = make_tree(
        tmp_path / "root", {"repo/.git/HEAD": b"ref: main", "repo/.git/objects/ab": b"obj", "repo/src/a.py": b"a"}
    )
    everything = contents(root / "repo")
    scanned = {record["relative_path"]: record for record in ai.scan_folder_structure(str(root))}
    # The inner folders come first in the tree, as a model's categories may order them.
    inner = [
        entry(scanned[os.path.join("repo", *name.split("/"))]["folder_path"])
        for name in (".git/objects", ".git", "src")
    ]
    folders = tree(("Internals", "Git", inner), ("Code", "Repos", [entry(scanned["repo"]["folder_path"])]))
    result = ai.move_or_copy_folders(folders, str(output))
    placed = output / "Code" / "Repos" / "repo"
    # The inner folders stay inside it, and the result says where they now are.
    assert [(r["source"], r["target"]) for r in result["success"]] == [
        (scanned[os.path.normpath(os.path.join("repo", name))]["folder_path"], os.path.normpath(placed / name))
        for name in (".", ".git", "src", ".git/objects")
    ]
    assert result["failed"] == [] and contents(placed) == everything


def test_a_reported_target_stays_put(tmp_path):
    root = make_tree(tmp_path / "root", {"Mail/a.eml": b"a", "Bills/b.pdf": b"b", "sorted/Post/Old/c.txt": b"c"})
    output = root / "sorted"
    # The output lies under the scanned root, so the scan lists its folders too.
    scanned = {record["relative_path"]: record["folder_path"] for record in ai.scan_folder_structure(str(root))}
    folders = tree(
        ("Post", "Mail", [entry(scanned["Mail"])]),
        (
            "Home",
            "Misc",
            [entry(scanned[os.path.join("sorted", "Post")]), entry(scanned["Bills"]), entry(scanned["sorted"])],
        ),
    )
    result = ai.move_or_copy_folders(folders, str(output))
    assert [Path(r["target"]).relative_to(output).as_posix() for r in result["success"]] == [
        "Post/Mail/Mail",
        "Home/Misc/Bills",
    ]
    assert [Path(r["source"]).relative_to(root).as_posix() for r in result["failed"]] == ["sorted", "sorted/Post"]
    assert (output / "Post" / "Mail" / "Mail" / "a.eml").read_bytes() == b"a"
    assert (output / "Post" / "Old" / "c.txt").read_bytes() == b"c"


def test_every_folder_is_reported(source, output, monkeypatch, log):
    (output / "Blocked").parent.mkdir(parents=True)
    (output / "Blocked").write_text("a file where a category should be")
    clean = Common.sanitize_filename

    def sanitize(name):
        if name == "Broken":
            raise ValueError("cannot clean")
        return clean(name)

    monkeypatch.setattr(Common, "sanitize_filename", staticmethod(sanitize))
    seen = []
    folders = tree(
        ("Blocked", "Docs", [entry(source / "Reports")]),
        ("Broken", "Docs", [entry(source / "a.b")]),
        (
            "Media",
            "Pictures",
            [
                entry(source / "Photos"),
                {"folder_name": "x"},
                {"original_path": str(source / "Photos")},
                entry(source / "missing"),
            ],
        ),
    )
    result = ai.move_or_copy_folders(folders, str(output), progress_callback=seen.append)
    assert [r["source"] for r in result["success"]] == [str(source / "Photos")]
    assert [(r["source"], r["target"], r["error"]) for r in result["failed"]] == [
        (str(source / "Reports"), "未知", result["failed"][0]["error"]),
        (str(source / "a.b"), "未知", "cannot clean"),
        ("未知", "未知", "'original_path'"),
        (str(source / "Photos"), "未知", "'folder_name'"),
        (str(source / "missing"), str(output / "Media" / "Pictures" / "missing"), "源文件夹不存在"),
    ]
    assert result["failed"][0]["error"].startswith("[Errno 17]") and seen == [1, 2, 3, 4, 5, 6]
    assert f"创建目录失败 {output / 'Blocked' / 'Docs'}: " + result["failed"][0]["error"] in log.lines("error")
    assert (source / "Reports").is_dir() and (source / "a.b").is_dir()
    with pytest.raises(KeyError):
        ai.move_or_copy_folders({"categories": {"A": {"subcategories": {"B": {}}}}}, str(output / "new"))
    assert not (output / "new").exists()


def test_without_the_host_module_every_folder_fails(source, output, monkeypatch):
    monkeypatch.setitem(sys.modules, "lib.common", None)
    result = ai.move_or_copy_folders(tree(("A", "B", [entry(source / "Reports")])), str(output))
    assert result["success"] == [] and "lib.common" in result["failed"][0]["error"]
    assert (source / "Reports").is_dir()


def test_a_file_moves_but_is_not_copied_and_a_failing_callback_is_logged(tmp_path, output, log):
    single = tmp_path / "single.txt"
    single.write_bytes(b"alone")
    copied = ai.move_or_copy_folders(tree(("A", "B", [entry(single)])), str(output), True)
    assert copied["success"] == [] and single.exists()
    moved = ai.move_or_copy_folders(tree(("A", "B", [entry(single)] * 2)), str(output), False, lambda n: 1 / 0)
    assert [r["target"] for r in moved["success"]] == [str(output / "A" / "B" / "single.txt")]
    assert moved["failed"][0]["error"] == "源文件夹不存在"
    assert (output / "A" / "B" / "single.txt").read_bytes() == b"alone"
    assert log.lines("error")[-2:] == ["更新进度时出错: division by zero"] * 2


@pytest.mark.parametrize(
    "arguments",
    [
        (None, "out"),
        ([], "out"),
        (type("Tree", (dict,), {})(categories={}), "out"),
        ({"categories": {}}, None),
        ({"categories": {}}, b"out"),
    ],
)
def test_move_arguments_of_the_wrong_type_are_refused(arguments):
    with pytest.raises(TypeError):
        ai.move_or_copy_folders(*arguments)


def test_a_name_taken_after_the_test_is_not_replaced(source, output, monkeypatch):
    docs = output / "Work" / "Docs"
    (docs / "Reports").mkdir(parents=True)  # empty: a plain rename would replace it
    (docs / "Photos").mkdir()
    (docs / "Photos" / "theirs.txt").write_text("someone else's")
    real_lexists = os.path.lexists
    # The names look free when tested, as when another program makes them just after.
    monkeypatch.setattr(os.path, "lexists", lambda path: False if Path(path).parent == docs else real_lexists(path))
    result = ai.move_or_copy_folders(
        tree(("Work", "Docs", [entry(source / "Reports"), entry(source / "Photos")])), str(output)
    )
    assert [Path(r["target"]).name for r in result["success"]] == ["Reports_1", "Photos_1"]
    assert os.listdir(docs / "Reports") == [] and os.listdir(docs / "Photos") == ["theirs.txt"]
    assert (docs / "Reports_1" / "q1.txt").read_bytes() == b"first quarter"
