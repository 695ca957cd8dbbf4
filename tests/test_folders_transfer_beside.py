"""Moving and copying folders while other work goes on beside them, on real file
systems: a second volume and a full disk are tmpfs mounts made here, an ordinary
user is a child process that drops to uid 65534, the user's own work is a
thread that writes at a known point of the copy, another window is a second
call or a child process, and Ctrl-C is a SIGINT at a known point. After every
case, every entry below the test's directory is compared with a listing taken
before, and the result with what is on disk."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

from folders_support import entry, make_tree, tree

import lib.ai as ai
from conftest import HOST_DIR, run_host_json

DIR = "<directory>"
NOBODY = 65534


def listing(base):
    """Every entry below ``base``: relative path -> bytes, DIR, ("link", where) or ("special", kind)."""
    found = {}
    for directory, folders, files in os.walk(base):
        for name in folders + files:
            path = Path(directory) / name
            key = path.relative_to(base).as_posix()
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_dir():
                found[key] = DIR
            elif path.is_file():
                found[key] = path.read_bytes()
            else:
                found[key] = ("special", stat.S_IFMT(path.lstat().st_mode))
    return found


def below(entries, root):
    """The entries of ``root`` itself and under it."""
    return {key: value for key, value in entries.items() if key == root or key.startswith(root + "/")}


def placed_at(entries, root, target):
    """``entries`` with ``root`` and everything under it at ``target`` instead."""
    moved = {key: value for key, value in entries.items() if key not in below(entries, root)}
    moved.update({target + key[len(root) :]: value for key, value in below(entries, root).items()})
    return moved


def with_directories(entries, *paths):
    """``entries`` with each of ``paths`` and the directories above it (within the listing) as directories."""
    entries = dict(entries)
    for path in paths:
        parts = path.split("/")
        for end in range(1, len(parts) + 1):
            entries.setdefault("/".join(parts[:end]), DIR)
    return entries


@pytest.fixture
def base():
    """A directory that an ordinary user may enter, for the trees and the mounts."""
    place = Path(tempfile.mkdtemp(prefix="lib_ai_beside_"))
    os.chmod(place, 0o755)
    yield place
    shutil.rmtree(place, ignore_errors=True)


@pytest.fixture
def mount(base):
    """``mount(name, size, owner)``: a tmpfs of its own at ``base / name``."""
    mounted = []

    def mount(name, size="64m", owner=None):
        point = base / name
        point.mkdir()
        options = f"size={size},mode=0755" + (f",uid={owner},gid={owner}" if owner is not None else "")
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(point)], capture_output=True, text=True
        )
        if done.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted here, so no second volume or full disk: {done.stderr.strip()}")
        mounted.append(point)
        return point

    yield mount
    for point in reversed(mounted):
        subprocess.run(["umount", "-l", str(point)], check=False)


class AfterCopying:
    """Runs ``work`` once on a thread of its own, and waits for it, right after
    the copy has given the file named ``name`` its times: the last step of
    copying that file."""

    def __init__(self, monkeypatch, name, work):
        self.fired, self.errors = False, []
        real_utime = os.utime

        def run():
            try:
                work()
            except BaseException as error:  # noqa: BLE001 (reported by the test)
                self.errors.append(error)

        def utime(path, *args, **kwargs):
            done = real_utime(path, *args, **kwargs)
            if not self.fired and isinstance(path, (str, bytes, os.PathLike)) and Path(os.fsdecode(path)).name == name:
                self.fired = True
                writer = threading.Thread(target=run)
                writer.start()
                writer.join()
            return done

        monkeypatch.setattr(os, "utime", utime)

    def check(self):
        assert self.fired and not self.errors, self.errors


# ------------------------------------------- the user works in a folder that moves


def append(path, data):
    with open(path, "ab") as file:
        file.write(data)


# What the user does once a.txt has been copied, and what is then left at the source.
WHILE_IT_MOVES = [
    (
        "a file saved into the folder",
        lambda src: (src / "new.txt").write_bytes(b"saved meanwhile"),
        {"new.txt": b"saved meanwhile"},
    ),
    (
        "a line appended to a copied file",
        lambda src: append(src / "a.txt", b"one more line\n"),
        {"a.txt": b"a\n" * 50 + b"one more line\n"},
    ),
    (
        "a new sub-folder with a file",
        lambda src: ((src / "sub" / "new").mkdir(), (src / "sub" / "new" / "n.txt").write_bytes(b"n")),
        {"sub/new": DIR, "sub/new/n.txt": b"n"},
    ),
    ("nothing", lambda src: None, {}),
]


@pytest.mark.parametrize("work, stays", [case[1:] for case in WHILE_IT_MOVES], ids=[case[0] for case in WHILE_IT_MOVES])
def test_what_changes_while_a_folder_moves_to_another_volume_stays_at_its_source(base, mount, monkeypatch, work, stays):
    source = make_tree(
        base / "in" / "Reports",
        {
            "sub/deep/d.txt": b"deep",
            "b.bin": os.urandom(300_000),
            "a.txt": b"a\n" * 50,
            "sub/c.txt": b"c",
            "empty": None,
        },
    )
    output = mount("volume") / "out"
    before = listing(base)
    user = AfterCopying(monkeypatch, "a.txt", lambda: work(source))
    result = ai.move_or_copy_folders(tree(("Work", "Docs", [entry(source)])), str(output))
    user.check()

    target = output / "Work" / "Docs" / "Reports"
    # The complete copy is at the target, as the folder was when it was copied.
    expected = placed_at(before, "in/Reports", "volume/out/Work/Docs/Reports")
    expected = with_directories(expected, "volume/out/Work/Docs")
    if not stays:
        assert result == {
            "success": [{"source": str(source), "target": str(target), "operation": "move"}],
            "failed": [],
        }
    else:
        ((failure,),) = [result["failed"]]
        assert result["success"] == [] and (failure["source"], failure["target"]) == (str(source), str(target))
        assert "源文件夹在移动期间有新增或改动" in failure["error"] and str(source) in failure["error"]
        expected = with_directories(expected, *(f"in/Reports/{path}" for path in stays))
        expected.update({f"in/Reports/{path}": data for path, data in stays.items()})
    assert listing(base) == expected


def test_the_entries_inside_a_folder_whose_move_left_something_behind(base, mount, monkeypatch):
    project = make_tree(base / "in" / "Project", {"inner1/a.txt": b"a", "inner2/b.txt": b"b", "top.txt": b"t"})
    output = mount("volume") / "out"
    before = listing(base)
    user = AfterCopying(monkeypatch, "a.txt", lambda: (project / "inner1" / "new.txt").write_bytes(b"new"))
    folders = tree(
        ("X", "Y", [entry(project / "inner1")]),
        ("X", "Z", [entry(project / "inner2")]),
        ("Code", "P", [entry(project)]),
    )
    result = ai.move_or_copy_folders(folders, str(output))
    user.check()

    target = output / "Code" / "P" / "Project"
    (outer, inner1) = result["failed"]
    assert (outer["source"], outer["target"]) == (str(project), str(target))
    # What is left of inner1 at its source shares the outer folder's failure; inner2 went whole with it.
    assert inner1 == {"source": str(project / "inner1"), "target": str(target / "inner1"), "error": outer["error"]}
    assert result["success"] == [
        {"source": str(project / "inner2"), "target": str(target / "inner2"), "operation": "move"}
    ]
    expected = placed_at(before, "in/Project", "volume/out/Code/P/Project")
    expected = with_directories(expected, "volume/out/Code/P", "volume/out/X/Y", "volume/out/X/Z", "in/Project/inner1")
    expected["in/Project/inner1/new.txt"] = b"new"
    assert listing(base) == expected


# ------------------------------------- a failed copy beside another call or the user


def another_call_moves_a_folder_in(base, target):
    def work():
        outcome = ai.move_or_copy_folders(tree(("Later", "Moved", [entry(base / "src" / "Other")])), str(target))
        assert outcome["failed"] == [] and len(outcome["success"]) == 1

    return work, "Later/Moved/Other"


def the_user_saves_into_a_copied_folder(base, target):
    return (lambda: (target / "sub" / "mine.txt").write_bytes(b"the user's")), "sub/mine.txt"


@pytest.mark.parametrize("beside", [another_call_moves_a_folder_in, the_user_saves_into_a_copied_folder])
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move"])
def test_a_failed_copy_removes_only_what_it_made(base, mount, monkeypatch, beside, is_copy):
    # On tmpfs a directory lists its newest entry first: the small file is copied before the large one.
    source = mount("src")
    make_tree(
        source,
        {"Other/o.txt": b"other call's folder", "Folder/z_large.bin": os.urandom(3 << 20), "Folder/sub/x1.txt": b"x1"},
    )
    output = mount("full", size="2m") / "out"
    before = listing(base)
    target = output / "C" / "S" / "Folder"
    work, theirs = beside(base, target)
    user = AfterCopying(monkeypatch, "x1.txt", work)
    result = ai.move_or_copy_folders(tree(("C", "S", [entry(source / "Folder")])), str(output), is_copy)
    user.check()

    assert result["success"] == [] and [(f["source"], f["target"]) for f in result["failed"]] == [
        (str(source / "Folder"), str(target))
    ]
    assert "No space left on device" in result["failed"][0]["error"]
    expected = with_directories(before, "full/out/C/S")
    if theirs.startswith("Later"):
        expected = placed_at(expected, "src/Other", f"full/out/C/S/Folder/{theirs}")
        expected = with_directories(expected, f"full/out/C/S/Folder/{theirs}")
    else:
        expected = with_directories(expected, f"full/out/C/S/Folder/{theirs}")
        expected[f"full/out/C/S/Folder/{theirs}"] = b"the user's"
    assert listing(base) == expected


# ------------------------------------------ an ordinary user's read-only folders


def run_as_nobody(folders, output, is_copy, before_the_call=""):
    """``move_or_copy_folders`` in a child process that has dropped to an ordinary user."""
    drop = textwrap.dedent(
        f"""
        import errno, json, os, shutil, stat, sys
        import lib.ai as ai
        import lib.common, logger
        os.setgroups([])
        os.setgid({NOBODY})
        os.setuid({NOBODY})
        assert os.geteuid() == {NOBODY}
        """
    )
    call = f"print(json.dumps(ai.move_or_copy_folders({folders!r}, {str(output)!r}, {is_copy!r})))\n"
    return run_host_json(drop + before_the_call + call)


# Each makes the entry that fails, and gives what the error says and what the child does first.


def unreadable_file(folder):
    (folder / "bad").write_bytes(b"only its owner may not read it either")
    os.chmod(folder / "bad", 0)
    return "Permission denied", ""


def too_large_for_the_disk(folder):
    (folder / "bad").write_bytes(os.urandom(2 << 20))
    return "No space left on device", ""


def the_top_folder_keeps_no_bits(folder):
    """Fails once the read-only folders of the copy already have their bits."""
    return "refused", (
        "real_chmod = os.chmod\n"
        "def chmod(path, mode, **kwargs):\n"
        "    if str(path).endswith('/out/C/S/Folder'):\n"
        "        raise PermissionError(errno.EPERM, 'refused')\n"
        "    return real_chmod(path, mode, **kwargs)\n"
        "os.chmod = chmod\n"
    )


@pytest.mark.parametrize("failure", [unreadable_file, too_large_for_the_disk, the_top_folder_keeps_no_bits])
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move"])
def test_a_failed_copy_of_read_only_folders_leaves_nothing_for_an_ordinary_user(base, mount, failure, is_copy):
    source = mount("src", owner=NOBODY)
    folder = source / "Folder"
    folder.mkdir()
    # Listed newest first: the read-only folders are copied before the entry that fails.
    reason, before_the_call = failure(folder)
    make_tree(folder, {"ro/inner/f.txt": b"f", "ro/g.txt": b"g"})
    output = mount("full", size="1m", owner=NOBODY) / "out"
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, NOBODY, NOBODY, follow_symlinks=False)
    for read_only in (folder / "ro" / "inner", folder / "ro"):
        os.chmod(read_only, 0o555)
    before = listing(base)

    result = run_as_nobody(tree(("C", "S", [entry(folder)])), output, is_copy, before_the_call)
    assert result["success"] == [] and [(f["source"], f["target"]) for f in result["failed"]] == [
        (str(folder), str(output / "C" / "S" / "Folder"))
    ]
    assert reason in result["failed"][0]["error"]
    assert listing(base) == with_directories(before, "full/out/C/S")
    assert stat.S_IMODE(os.stat(folder / "ro").st_mode) == 0o555


# ------------------------------------------------------ organising a second time


NAMES = {
    "repo": ("Code", "Repos"),
    ".git": ("Internals", "Git"),
    "objects": ("Internals", "Objects"),
    "src": ("Code", "Sources"),
    "docs": ("Docs", "Text"),
    "Mail": ("Post", "Letters"),
}


def organised(root, records):
    """The tree that a run over ``records`` gives, each folder classified by its name."""
    placements = {}
    for record in records:
        if record["folder_name"] in NAMES:
            placements.setdefault(NAMES[record["folder_name"]], []).append(entry(record["folder_path"]))
    return tree(*((category, subcategory, entries) for (category, subcategory), entries in placements.items()))


@pytest.mark.parametrize("runs", [1, 2], ids=["placed by this call", "found at its target"])
def test_an_entry_inside_a_placed_folder_stays_inside_it(base, runs):
    root = make_tree(
        base / "root",
        {
            "repo/.git/HEAD": b"ref: refs/heads/main",
            "repo/.git/objects/ab": os.urandom(500),
            "repo/src/a.py": b"print('a')",
            "repo/docs/d.md": b"# d",
            "Mail/a.eml": b"mail",
        },
    )
    output = root / "sorted"  # the output lies inside the scanned root
    before = listing(base)
    for _ in range(runs):
        scanned = ai.scan_folder_structure(str(root))
        result = ai.move_or_copy_folders(organised(root, scanned), str(output))

    placed = output / "Code" / "Repos" / "repo"
    repo, mail = ("repo", "Mail") if runs == 1 else ("sorted/Code/Repos/repo", "sorted/Post/Letters/Mail")
    inner = [".git", "src", "docs", ".git/objects"]
    assert result["failed"] == [] and {r["operation"] for r in result["success"]} == {"move"}
    # Each inner entry is reported where it now is: inside the outer folder's
    # target, whether this call moved that folder or found it there.
    assert {Path(r["source"]).relative_to(root).as_posix(): r["target"] for r in result["success"]} == {
        repo: str(placed),
        mail: str(output / "Post" / "Letters" / "Mail"),
        **{f"{repo}/{name}": str(placed / name) for name in inner},
    }
    expected = placed_at(
        placed_at(before, "root/repo", "root/sorted/Code/Repos/repo"), "root/Mail", "root/sorted/Post/Letters/Mail"
    )
    subcategories = [f"root/sorted/{category}/{subcategory}" for category, subcategory in NAMES.values()]
    assert listing(base) == with_directories(expected, *subcategories)


# --------------------------------------------------- links that cannot be followed


LINKS = {
    "a dangling link": {"gone": "nowhere.txt"},
    "a link to itself": {"me": "me"},
    "two links in a loop": {"p": "q", "q": "p"},
    "a link to a folder that is gone": {"olddir": "/nonexistent-lib-ai/dir"},
}


@pytest.mark.parametrize("links", LINKS.values(), ids=LINKS.keys())
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move across volumes"])
def test_a_link_that_cannot_be_followed_is_copied_as_a_link(base, mount, links, is_copy):
    folder = make_tree(base / "in" / "Folder", {"kept.txt": b"kept", "sub/x.txt": b"x"})
    for name, where in links.items():
        os.symlink(where, folder / "sub" / name)
    output = mount("volume") / "out"
    before = listing(base)
    result = ai.move_or_copy_folders(tree(("C", "S", [entry(folder)])), str(output), is_copy)
    target = output / "C" / "S" / "Folder"
    operation = "copy" if is_copy else "move"
    assert result == {"success": [{"source": str(folder), "target": str(target), "operation": operation}], "failed": []}
    copy = {
        "volume/out/C/S/Folder" + key[len("in/Folder") :]: value for key, value in below(before, "in/Folder").items()
    }
    expected = with_directories(
        {**before, **copy} if is_copy else placed_at(before, "in/Folder", "volume/out/C/S/Folder"), "volume/out/C/S"
    )
    assert listing(base) == expected


# --------------------------------------------------------- devices, pipes, sockets


def link_to_a_device(path):
    os.symlink("/dev/zero", path)


def device_node(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))
    except PermissionError:
        pytest.skip("no device node can be made here (no CAP_MKNOD)")


def named_pipe(path):
    os.mkfifo(path)


def unix_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


@pytest.mark.parametrize("make", [link_to_a_device, device_node, named_pipe, unix_socket])
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move across volumes"])
def test_only_files_folders_and_links_are_copied(base, mount, monkeypatch, make, is_copy):
    folder = make_tree(base / "in" / "Folder", {"a.txt": b"a", "sub/b.txt": b"b"})
    special = folder / "sub" / "special"
    make(special)
    # A small disk: what reads a device without end stops soon.
    output = mount("volume", size="1m") / "out"
    target = output / "C" / "S" / "Folder"
    written = []
    real_open, real_mkdir = os.open, os.mkdir

    def open_(path, flags, *args, **kwargs):
        if flags & (os.O_WRONLY | os.O_RDWR) and Path(path).is_relative_to(target):
            written.append(path)
        return real_open(path, flags, *args, **kwargs)

    def mkdir(path, *args, **kwargs):
        if Path(path).is_relative_to(target) and Path(path) != target:
            written.append(path)
        return real_mkdir(path, *args, **kwargs)

    monkeypatch.setattr(os, "open", open_)
    monkeypatch.setattr(os, "mkdir", mkdir)
    before = listing(base)
    result = ai.move_or_copy_folders(tree(("C", "S", [entry(folder)])), str(output), is_copy)
    if make is link_to_a_device and not is_copy:
        # A move takes a link as a link: nothing is read through it.
        assert result["failed"] == [] and os.readlink(target / "sub" / "special") == "/dev/zero"
        assert listing(base) == with_directories(
            placed_at(before, "in/Folder", "volume/out/C/S/Folder"), "volume/out/C/S"
        )
        return
    assert result["success"] == [] and [(f["source"], f["target"]) for f in result["failed"]] == [
        (str(folder), str(target))
    ]
    assert result["failed"][0]["error"] == f"不是普通文件: {special}"
    assert written == []  # refused before anything was written
    assert listing(base) == with_directories(before, "volume/out/C/S")


def test_a_folder_with_a_mount_point_inside_is_not_moved_across_volumes(base, mount):
    folder = make_tree(base / "in" / "Folder", {"a.txt": b"a"})
    mounted = mount("in/Folder/mounted")
    (mounted / "elsewhere.txt").write_bytes(b"on a volume of its own")
    output = mount("volume") / "out"
    before = listing(base)
    result = ai.move_or_copy_folders(tree(("C", "S", [entry(folder)])), str(output))
    assert result["success"] == [] and [(f["source"], f["error"]) for f in result["failed"]] == [
        (str(folder), f"文件夹内有挂载点或目录联接，不能跨卷移动: {mounted}")
    ]
    assert listing(base) == with_directories(before, "volume/out/C/S")
    # A copy takes what lies behind it.
    copied = ai.move_or_copy_folders(tree(("C", "S", [entry(folder)])), str(output), True)
    assert (
        Path(copied["success"][0]["target"]) / "mounted" / "elsewhere.txt"
    ).read_bytes() == b"on a volume of its own"


# ---------------------------------------------------- a listed entry that is a link


def link_to_the_root(root, output):
    os.symlink(root, root / "Links" / "home")
    return [("Links", "Home", root / "Links" / "home")]


def link_to_the_output(root, output):
    os.symlink(output, root / "Links" / "sorted")
    # The first entry's target is in the output that the link leads to.
    return [("Work", "Projects", root / "Projects"), ("Links", "Sorted", root / "Links" / "sorted")]


@pytest.mark.parametrize("links", [link_to_the_root, link_to_the_output])
def test_an_entry_that_is_a_link_is_judged_where_it_stands(base, links):
    root = make_tree(base / "root", {"Projects/p.txt": b"p", "Links": None, "sorted": None})
    output = root / "sorted"
    placements = links(root, output)
    before = listing(base)
    result = ai.move_or_copy_folders(
        tree(*((category, subcategory, [entry(path)]) for category, subcategory, path in placements)), str(output)
    )
    assert result["failed"] == []
    assert [(r["source"], r["target"]) for r in result["success"]] == [
        (str(path), str(output / category / subcategory / path.name)) for category, subcategory, path in placements
    ]
    expected = before
    for category, subcategory, path in placements:
        relative = path.relative_to(base).as_posix()
        expected = placed_at(expected, relative, f"root/sorted/{category}/{subcategory}/{path.name}")
        expected = with_directories(expected, f"root/sorted/{category}/{subcategory}")
    assert listing(base) == expected


# ------------------------------------------- inner entries, judged by the disk


def rename_inside_the_placed_folder(root, output):
    """Another program renames a sub-folder once the outer folder is in place."""
    placed = output / "Code" / "Repos" / "repo"
    return (lambda: (placed / "src").rename(placed / "source")), {"src": "source"}


def another_call_takes_a_sub_folder_out(root, output):
    """A second thread moves a sub-folder of the placed folder somewhere else."""
    placed = output / "Code" / "Repos" / "repo"

    def work():
        def move():
            outcome = ai.move_or_copy_folders(tree(("Elsewhere", "Docs", [entry(placed / "docs")])), str(output))
            assert outcome["failed"] == [] and len(outcome["success"]) == 1

        thread = threading.Thread(target=move)
        thread.start()
        thread.join()

    return work, {"docs": "../../../Elsewhere/Docs/docs"}


REPOSITORY = {
    "repo/.git/HEAD": b"ref: refs/heads/main",
    "repo/.git/objects/ab": b"object",
    "repo/src/a.py": b"print('a')",
    "repo/docs/d.md": b"# d",
}


@pytest.mark.parametrize("beside", [rename_inside_the_placed_folder, another_call_takes_a_sub_folder_out])
def test_an_inner_entry_is_a_success_only_where_it_stands(base, beside):
    root = make_tree(base / "root", REPOSITORY)
    output = base / "sorted"
    scanned = ai.scan_folder_structure(str(root))
    work, gone = beside(root, output)
    before = listing(base)

    def progress(count):
        if count == 1:  # right after the outer folder was moved
            work()

    result = ai.move_or_copy_folders(organised(root, scanned), str(output), False, progress)
    placed = output / "Code" / "Repos" / "repo"
    missing = [(f["source"], f["target"], f["error"]) for f in result["failed"]]
    assert missing == [
        (str(root / "repo" / name), str(output / NAMES[name][0] / NAMES[name][1] / name), "源文件夹不存在")
        for name in gone
    ]
    # Each success is where its target stands: the outer folder, and the inner entries still in it.
    assert {r["source"]: r["target"] for r in result["success"]} == {
        str(root / "repo" / name): str(placed / name)
        for name in [".", ".git", ".git/objects", "src", "docs"]
        if name not in gone
    }
    for reported in result["success"]:
        assert os.path.lexists(reported["target"])
    expected = placed_at(before, "root/repo", "sorted/Code/Repos/repo")
    for name, now in gone.items():
        expected = placed_at(
            expected, f"sorted/Code/Repos/repo/{name}", os.path.normpath(f"sorted/Code/Repos/repo/{now}")
        )
    placed_names = ["repo", ".git", "objects", "src", "docs"]
    subcategories = {"sorted/{}/{}".format(*NAMES[name]) for name in placed_names}
    if "docs" in gone:
        subcategories.add("sorted/Elsewhere/Docs")
    expected = with_directories(expected, *subcategories)
    assert listing(base) == expected


@pytest.mark.parametrize("renamed", ["src", ".git/objects"])
def test_an_inner_entry_renamed_after_the_scan_is_no_success_on_a_second_run(base, renamed):
    root = make_tree(base / "root", REPOSITORY)
    output = root / "sorted"
    ai.move_or_copy_folders(organised(root, ai.scan_folder_structure(str(root))), str(output))
    # The model classifies the second run's scan while the user renames a sub-folder.
    scanned = ai.scan_folder_structure(str(root))
    placed = output / "Code" / "Repos" / "repo"
    (placed / renamed).rename(placed / f"{renamed}-old")
    before = listing(base)
    result = ai.move_or_copy_folders(organised(root, scanned), str(output))
    name = Path(renamed).name
    category, subcategory = NAMES[name]
    assert result["failed"] == [
        {
            "source": str(placed / renamed),
            "target": str(output / category / subcategory / name),
            "error": "源文件夹不存在",
        }
    ]
    assert all(os.path.lexists(r["target"]) and r["target"] == r["source"] for r in result["success"])
    assert listing(base) == before


def a_nearly_full_volume(base, mount, root):
    """The outer folder's copy does not fit; its small sub-folders would."""
    (root / "repo" / ".git" / "objects" / "pack").write_bytes(os.urandom(3 << 20))
    return mount("volume", size="2m") / "out", "No space left on device"


def no_place_for_its_category(base, mount, root):
    output = base / "out"
    (output / "Code").mkdir(parents=True)
    (output / "Code" / "Repos").write_bytes(b"a file where the subcategory should be")
    return output, "Repos"


@pytest.mark.parametrize("failure", [a_nearly_full_volume, no_place_for_its_category])
def test_a_folder_that_could_not_be_moved_keeps_its_inner_entries(base, mount, failure):
    root = make_tree(base / "root", {**REPOSITORY, "repo/README": b"the checkout's only file"})
    output, reason = failure(base, mount, root)
    scanned = ai.scan_folder_structure(str(root))
    before = listing(base)
    result = ai.move_or_copy_folders(organised(root, scanned), str(output))

    repo = str(root / "repo")
    assert result["success"] == [] and result["failed"][0]["source"] == repo
    outer_error = result["failed"][0]["error"]
    assert reason in outer_error
    inner = {f["source"]: f for f in result["failed"][1:]}
    assert sorted(inner) == [str(root / "repo" / name) for name in (".git", ".git/objects", "docs", "src")]
    for path, failed in inner.items():
        name = Path(path).name
        category, subcategory = NAMES[name]
        assert failed == {
            "source": path,
            "target": str(output / category / subcategory / name),
            "error": f"所在的文件夹 {repo} 未能移动，此文件夹随它留在原处：{outer_error}",
        }
    made = [path.relative_to(base).as_posix() for path in output.glob("*/*") if path.is_dir()]
    assert listing(base) == with_directories(before, *made)


# ------------------------------------------------- a file changed as it was read


def rewrite_in_place_and_set_the_time_back(path):
    """As mp3gain, `rsync --inplace -t` or `touch -r` leave a file: same size, same time."""
    status = path.stat()
    with open(path, "r+b") as file:
        file.write(b"A")
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    return path.read_bytes(), stat.S_IMODE(status.st_mode)


def make_read_only(path):
    os.chmod(path, 0o444)
    return path.read_bytes(), 0o444


@pytest.mark.parametrize("change", [rewrite_in_place_and_set_the_time_back, make_read_only])
def test_a_file_changed_behind_its_time_stays_at_its_source(base, mount, monkeypatch, change):
    source = make_tree(base / "in" / "Music", {"a.mp3": b"a" * 5000, "b.mp3": b"b" * 5000, "sub/c.txt": b"c"})
    os.chmod(source / "a.mp3", 0o644)
    output = mount("volume") / "out"
    before = listing(base)
    changed = []
    user = AfterCopying(monkeypatch, "a.mp3", lambda: changed.append(change(source / "a.mp3")))
    result = ai.move_or_copy_folders(tree(("Media", "Music", [entry(source)])), str(output))
    user.check()

    target = output / "Media" / "Music" / "Music"
    ((data, mode),) = changed
    assert result["success"] == [] and result["failed"] == [
        {
            "source": str(source),
            "target": str(target),
            "error": f"源文件夹在移动期间有新增或改动：1 项留在原处，如 {source / 'a.mp3'}；完整的副本在目标处",
        }
    ]
    # The copy holds the file as it was read; the source keeps the change.
    expected = with_directories(
        placed_at(before, "in/Music", "volume/out/Media/Music/Music"), "in/Music", "volume/out/Media/Music"
    )
    expected["in/Music/a.mp3"] = data
    assert listing(base) == expected
    assert stat.S_IMODE((source / "a.mp3").stat().st_mode) == mode
    assert stat.S_IMODE((target / "a.mp3").stat().st_mode) == 0o644


def test_a_file_with_two_names_moves_whole(base, mount):
    source = make_tree(base / "in" / "Photos", {"2024/a.jpg": b"jpeg" * 100, "b.txt": b"b"})
    os.link(source / "2024" / "a.jpg", source / "same.jpg")
    output = mount("volume") / "out"
    before = listing(base)
    result = ai.move_or_copy_folders(tree(("Media", "Photos", [entry(source)])), str(output))
    assert result["failed"] == [] and len(result["success"]) == 1
    assert listing(base) == with_directories(
        placed_at(before, "in/Photos", "volume/out/Media/Photos/Photos"), "volume/out/Media/Photos"
    )


# ------------------------------------------------------------- extended attributes


TAGS = {"user.xdg.tags": b"invoices,2024", "user.xdg.origin.url": b"https://example.invalid/a.pdf"}


def attributes(path):
    return {name: os.getxattr(path, name, follow_symlinks=False) for name in os.listxattr(path, follow_symlinks=False)}


def tagged_folder(base):
    source = make_tree(base / "in" / "Tagged", {"a.pdf": b"%PDF-1.4", "sub/b.txt": b"b", "plain.txt": b"p"})
    for path in (source / "a.pdf", source / "sub", source / "sub" / "b.txt"):
        for name, value in TAGS.items():
            os.setxattr(path, name, value)
    os.chmod(source / "sub" / "b.txt", 0o444)
    os.chmod(source / "sub", 0o555)
    return source


@pytest.mark.skipif(not hasattr(os, "setxattr"), reason="no extended attributes on this system")
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move across volumes"])
def test_extended_attributes_are_kept(base, mount, is_copy):
    source = tagged_folder(base)
    kept = {path.relative_to(source).as_posix(): attributes(path) for path in [source, *source.rglob("*")]}
    before = listing(base)
    output = mount("volume") / "out"
    result = ai.move_or_copy_folders(tree(("C", "S", [entry(source)])), str(output), is_copy)
    assert result["failed"] == [] and len(result["success"]) == 1
    target = output / "C" / "S" / "Tagged"
    assert {path.relative_to(target).as_posix(): attributes(path) for path in [target, *target.rglob("*")]} == kept
    assert kept["a.pdf"] == kept["sub"] == kept["sub/b.txt"] == TAGS
    copy = {
        "volume/out/C/S/Tagged" + key[len("in/Tagged") :]: value for key, value in below(before, "in/Tagged").items()
    }
    moved = {**before, **copy} if is_copy else placed_at(before, "in/Tagged", "volume/out/C/S/Tagged")
    assert listing(base) == with_directories(moved, "volume/out/C/S")


@pytest.mark.skipif(not hasattr(os, "setxattr"), reason="no extended attributes on this system")
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move across volumes"])
def test_a_volume_without_extended_attributes_takes_the_copy_without_them(base, is_copy):
    source = tagged_folder(base)
    point = base / "ramfs"
    point.mkdir()
    if subprocess.run(["mount", "-t", "ramfs", "-o", "mode=0755", "ramfs", str(point)]).returncode != 0:
        pytest.skip("no ramfs can be mounted here")
    try:
        before = listing(base)
        result = ai.move_or_copy_folders(tree(("C", "S", [entry(source)])), str(point / "out"), is_copy)
        assert result["failed"] == [] and len(result["success"]) == 1
        target = point / "out" / "C" / "S" / "Tagged"
        assert attributes(target / "a.pdf") == {}
        copy = {
            "ramfs/out/C/S/Tagged" + key[len("in/Tagged") :]: value for key, value in below(before, "in/Tagged").items()
        }
        moved = {**before, **copy} if is_copy else placed_at(before, "in/Tagged", "ramfs/out/C/S/Tagged")
        assert listing(base) == with_directories(moved, "ramfs/out/C/S")
    finally:
        subprocess.run(["umount", "-l", str(point)], check=False)


# ----------------------------------------------------- a source that cannot go


def test_a_move_stopped_while_deleting_says_where_the_complete_copy_is(base, mount):
    source = mount("src", owner=NOBODY)
    folder = make_tree(source / "Folder", {"ro/x.txt": b"x", "ro/y.txt": b"y", "top.txt": b"t"})
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, NOBODY, NOBODY, follow_symlinks=False)
    os.chmod(folder / "ro", 0o555)
    output = mount("dst", owner=NOBODY) / "out"
    before = listing(base)

    result = run_as_nobody(tree(("C", "S", [entry(folder)])), output, False)
    target = output / "C" / "S" / "Folder"
    ((failure,),) = [result["failed"]]
    assert result["success"] == [] and (failure["source"], failure["target"]) == (str(folder), str(target))
    examples = [folder / "ro" / name for name in ("x.txt", "y.txt")]
    assert failure["error"] in {
        f"源文件夹有 2 项未能删除，留在原处，如 {path}（[Errno 13] Permission denied: {str(path)!r}）；完整的副本在目标处"
        for path in examples
    }
    # The complete copy is at the target; what could not be deleted is still at the source.
    expected = placed_at(before, "src/Folder", "dst/out/C/S/Folder")
    expected.update(below(before, "src/Folder/ro"))
    assert listing(base) == with_directories(expected, "src/Folder", "dst/out/C/S")


# -------------------------------------------------------------- Ctrl-C and two windows


@pytest.fixture
def ctrl_c():
    """Ctrl-C as the host gets it: SIGINT raises KeyboardInterrupt."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_after(monkeypatch, function, made):
    """SIGINT for this process right after the first call of ``os.<function>``
    that makes the entry for which ``made(path)`` holds, as a Ctrl-C that comes
    just as that entry has been made."""
    real = getattr(os, function)
    fired = []

    def hooked(*args, **kwargs):
        done = real(*args, **kwargs)
        path = Path(os.fsdecode(args[1] if function == "symlink" else args[0]))
        creates = function != "open" or args[1] & os.O_CREAT
        if not fired and creates and made(path):
            fired.append(path)
            signal.raise_signal(signal.SIGINT)
        return done

    monkeypatch.setattr(os, function, hooked)
    return fired


# Where the interrupt comes, relative to the target ``t`` of the copy.
WHERE_INTERRUPTED = {
    "the claimed target made": ("mkdir", lambda path, t: path == t),
    "a sub-folder made": ("mkdir", lambda path, t: path == t / "sub"),
    "a file made": ("open", lambda path, t: path == t / "sub" / "x.txt"),
    "a link made": ("symlink", lambda path, t: path == t / "link"),
    "the copy complete": ("chmod", lambda path, t: path == t),
}


@pytest.mark.parametrize("where", WHERE_INTERRUPTED.values(), ids=WHERE_INTERRUPTED.keys())
@pytest.mark.parametrize("is_copy", [True, False], ids=["copy", "move across volumes"])
def test_an_interrupt_leaves_nothing_of_the_copy_under_way(base, mount, monkeypatch, ctrl_c, where, is_copy):
    done = make_tree(base / "in" / "Done", {"d.txt": b"moved before"})
    folder = make_tree(base / "in" / "Folder", {"a.txt": b"a", "sub/x.txt": b"x", "sub/deeper/y.txt": b"y"})
    os.symlink("gone.txt", folder / "link")  # copied as a link, also by a copy
    output = mount("volume") / "out"
    target = output / "C" / "S" / "Folder"
    before = listing(base)
    function, made = where
    fired = interrupt_after(monkeypatch, function, lambda path: made(path, target))
    folders = tree(("C", "D", [entry(done)]), ("C", "S", [entry(folder)]))
    with pytest.raises(KeyboardInterrupt):
        ai.move_or_copy_folders(folders, str(output), is_copy)
    assert fired
    # What was done stays done; of the copy under way nothing is left, and its source is whole.
    copied = {"volume/out/C/D/Done" + key[len("in/Done") :]: value for key, value in below(before, "in/Done").items()}
    expected = {**before, **copied} if is_copy else placed_at(before, "in/Done", "volume/out/C/D/Done")
    assert listing(base) == with_directories(expected, "volume/out/C/D", "volume/out/C/S")


def test_an_interrupt_while_the_source_is_deleted_leaves_the_complete_copy(base, mount, monkeypatch, ctrl_c):
    folder = make_tree(base / "in" / "Folder", {"a.txt": b"a", "b.txt": b"b", "sub/x.txt": b"x", "sub/y.txt": b"y"})
    output = mount("volume") / "out"
    before = listing(base)
    deleted = []
    real_unlink = os.unlink

    def unlink(path, *args, **kwargs):
        real_unlink(path, *args, **kwargs)
        if Path(path).is_relative_to(folder):
            deleted.append(Path(path).relative_to(base).as_posix())
            if len(deleted) == 2:
                signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(os, "unlink", unlink)
    with pytest.raises(KeyboardInterrupt):
        ai.move_or_copy_folders(tree(("C", "S", [entry(folder)])), str(output))
    assert len(deleted) == 2
    # The whole folder is at the target; the source has lost only what was deleted before the interrupt.
    expected = {
        **before,
        **{"volume/out/C/S/Folder" + k[len("in/Folder") :]: v for k, v in below(before, "in/Folder").items()},
    }
    expected = {key: value for key, value in expected.items() if key not in deleted}
    assert listing(base) == with_directories(expected, "volume/out/C/S")


def test_ctrl_c_takes_effect_during_a_copy_across_volumes(base, mount):
    source, volume = mount("src", size="256m"), mount("dst", size="256m")
    done = make_tree(source / "Done", {"d.txt": b"moved before"})
    big = source / "Big"
    for number in range(3000):
        directory = big / f"d{number // 100}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"f{number}.txt").write_bytes(b"%d\n" % number * 30)
    output = volume / "out"
    folders = tree(("C", "D", [entry(done)]), ("C", "S", [entry(big)]))
    before = listing(base)
    code = (
        "import lib.ai as ai, lib.common, logger\n"
        "try:\n"
        f"    ai.move_or_copy_folders({folders!r}, {str(output)!r})\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    env = {**os.environ, "PYTHONPATH": str(HOST_DIR)}
    child = subprocess.Popen(
        [sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    target = output / "C" / "S" / "Big"
    # Ctrl-C once the first file of the large folder is at the target.
    deadline = time.monotonic() + 60
    while next(target.rglob("*.txt"), None) is None and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert out.strip() == "interrupted", err
    expected = placed_at(before, "src/Done", "dst/out/C/D/Done")
    assert listing(base) == with_directories(expected, "dst/out/C/D", "dst/out/C/S")


def test_two_windows_moving_one_folder_leave_one_folder_and_no_claimed_name(base, mount, monkeypatch):
    folder = make_tree(base / "in" / "Folder", {"a.txt": b"a", "sub/b.txt": b"b"})
    output = mount("volume") / "out"
    folders = tree(("C", "S", [entry(folder)]))
    before = listing(base)
    theirs = []
    real_rename = os.rename

    def rename(source, target, *args, **kwargs):
        if Path(source) == folder and not theirs:
            # The other window moves the same folder first, into the next free name.
            theirs.append(
                run_host_json(
                    "import json, lib.ai as ai, lib.common, logger\n"
                    f"print(json.dumps(ai.move_or_copy_folders({folders!r}, {str(output)!r})))\n"
                )
            )
        return real_rename(source, target, *args, **kwargs)

    monkeypatch.setattr(os, "rename", rename)
    result = ai.move_or_copy_folders(folders, str(output))
    ((other,),) = [theirs]
    placed = output / "C" / "S" / "Folder_1"
    assert other == {"success": [{"source": str(folder), "target": str(placed), "operation": "move"}], "failed": []}
    assert result["success"] == [] and [f["source"] for f in result["failed"]] == [str(folder)]
    assert listing(base) == with_directories(
        placed_at(before, "in/Folder", "volume/out/C/S/Folder_1"), "volume/out/C/S"
    )
