"""Content hashes, duplicate removal and keeper selection, on real files."""

import hashlib
import os
import signal
import threading

import pytest

import lib.ai as ai

LIMIT = 500 * 1024 * 1024


@pytest.fixture
def ticking(monkeypatch):
    """The module's clock advances one second at every reading."""
    import time as real_time

    class Clock:
        now = 1000.0

        def time(self):
            self.now += 1.0
            return self.now

        def __getattr__(self, name):
            return getattr(real_time, name)

    monkeypatch.setattr(ai, "time", Clock())


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return str(path)


# ------------------------------------------------------------------- hashing


@pytest.mark.parametrize(
    "data", [b"", b"x", bytes(range(256)) * 4097 + b"tail"], ids=["empty", "one byte", "four chunks"]
)
def test_the_digest_is_md5_of_every_byte_wherever_the_file_is(tmp_path, data, log):
    first = write(tmp_path / "a" / "one.bin", data)
    second = write(tmp_path / "b" / "其他名字.dat", data)
    assert ai.calculate_content_hash(first) == hashlib.md5(data).hexdigest()
    assert ai.calculate_content_hash(second, timeout=15) == ai.calculate_content_hash(second, 15)
    assert log.lines() == []


def test_the_size_limit_on_sparse_files(tmp_path, log):
    path = tmp_path / "sparse.img"
    with open(path, "wb") as file:
        file.truncate(LIMIT)
    assert ai.calculate_content_hash(str(path)) == hashlib.file_digest(open(path, "rb"), "md5").hexdigest()
    with open(path, "ab") as file:
        file.write(b"\0")
    assert ai.calculate_content_hash(str(path)) == ""
    assert log.entries() == [("warning", f"文件过大(500.0MB)，跳过哈希计算: {path}")]


@pytest.mark.parametrize("on_a_worker_thread", [False, True])
def test_the_time_limit_holds_on_every_thread_and_leaves_the_alarm_alone(tmp_path, ticking, log, on_a_worker_thread):
    path = write(tmp_path / "big.bin", os.urandom(3 << 18))
    handler = signal.getsignal(signal.SIGALRM)
    results = []
    hash_it = lambda: results.append(ai.calculate_content_hash(path, 1))  # noqa: E731
    if on_a_worker_thread:
        thread = threading.Thread(target=hash_it)
        thread.start()
        thread.join(30)
    else:
        hash_it()
    assert results == [""]
    assert log.entries() == [("warning", f"文件哈希计算超时(1秒): {path}")]
    assert signal.getsignal(signal.SIGALRM) is handler
    # An empty file reads nothing, so no time is checked, even at a limit of 0.
    assert ai.calculate_content_hash(write(tmp_path / "empty", b""), 0) == hashlib.md5(b"").hexdigest()
    assert ai.calculate_content_hash(write(tmp_path / "one", b"1"), 0) == ""


def test_what_cannot_be_hashed_is_logged_and_gives_nothing(tmp_path, log):
    missing = tmp_path / "missing.txt"
    folder = tmp_path / "folder"
    folder.mkdir()
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)  # nobody writes to it: reading would block for ever
    for path in (missing, folder, pipe):
        assert ai.calculate_content_hash(str(path)) == ""
    (missing_line, folder_line, pipe_line) = log.entries()
    assert missing_line == (
        "error",
        f"计算文件哈希值时出错 {missing}: [Errno 2] No such file or directory: '{missing}'",
    )
    assert folder_line[0] == "error" and folder_line[1].startswith(f"计算文件哈希值时出错 {folder}: [Errno 21]")
    assert pipe_line == ("error", f"计算文件哈希值时出错 {pipe}: 不是普通文件")


def named_pipe(path):
    os.mkfifo(path)  # nobody writes to it: opening it to read waits for ever


def link_to_a_device(path):
    os.symlink("/dev/zero", path)  # gives bytes for ever


@pytest.fixture
def swap_after_test(monkeypatch):
    """``swap(path, make, at)``: the ``at``-th look at ``path`` sees the file
    that is there; right after it, ``make`` puts something else in its place."""
    real_stat = os.stat
    pipes = []

    def swap(path, make, at):
        seen = [0]

        def stat(given, *args, **kwargs):
            status = real_stat(given, *args, **kwargs)
            if os.fspath(given) == path:
                seen[0] += 1
                if seen[0] == at:
                    os.remove(path)
                    make(path)
                    if make is named_pipe:
                        pipes.append(path)
            return status

        monkeypatch.setattr(os, "stat", stat)

    yield swap
    # A reader still waiting at a pipe is let go: a writer comes and leaves.
    for pipe in pipes:
        try:
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader waits


def on_a_thread(call):
    results = []
    worker = threading.Thread(target=lambda: results.append(call()), daemon=True)
    worker.start()
    worker.join(10)
    return results[0] if results else "still waiting"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes and /dev/zero of POSIX")
@pytest.mark.parametrize("make", [named_pipe, link_to_a_device])
def test_a_file_replaced_after_its_test_is_refused_once_open(tmp_path, swap_after_test, log, make):
    path = write(tmp_path / "歌曲 01.mp3", b"ID3" + bytes(5000))
    swap_after_test(path, make, at=1)
    assert on_a_thread(lambda: ai.calculate_content_hash(path, 2)) == ""
    assert log.entries() == [("error", f"计算文件哈希值时出错 {path}: 不是普通文件")]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes of POSIX")
def test_de_duplication_goes_on_past_a_file_replaced_by_a_pipe(tmp_path, swap_after_test, log):
    same = b"the same minutes"
    files = [{"file_path": write(tmp_path / name, same)} for name in ("a.txt", "b.txt", "c.txt", "d.txt")]
    # The existence test looks first, the hash second.
    swap_after_test(files[1]["file_path"], named_pipe, at=2)
    kept = on_a_thread(lambda: ai.deduplicate_files_by_content(files))
    assert kept != "still waiting" and [id(record) for record in kept] == [id(files[0]), id(files[1])]
    assert log.lines("error") == [f"计算文件哈希值时出错 {files[1]['file_path']}: 不是普通文件"]
    assert log.lines("debug") == [f"无法计算哈希值，保留文件: {files[1]['file_path']}"]


@pytest.mark.parametrize("arguments", [(None,), (b"a.txt",), ("a.txt", 15.0), ("a.txt", True), ("a.txt", None)])
def test_hash_arguments_of_the_wrong_type_are_refused(arguments, log):
    with pytest.raises(TypeError):
        ai.calculate_content_hash(*arguments)
    assert log.lines() == []


# -------------------------------------------------------- duplicate removal


@pytest.fixture
def library(tmp_path):
    """A tree with copies in several folders, and records of every kind."""
    same = b"the same minutes"
    return [
        {"file_path": write(tmp_path / "a" / "minutes.txt", same), "file": "minutes.txt"},
        {"file_path": write(tmp_path / "a" / "other.txt", b"something else")},
        {"file": "no-path.txt"},
        {"file_path": write(tmp_path / "b" / "copy of minutes.txt", same)},
        {"file_path": str(tmp_path / "gone.txt")},
        {"file_path": "", "path": write(tmp_path / "c" / "minutes.txt", same)},
        {"file_path": str(tmp_path / "a")},
        {"file_path": write(tmp_path / "empty1", b"")},
        {"file_path": write(tmp_path / "b" / "empty2", b"")},
    ]


def test_the_first_of_each_content_stays_and_the_groups_are_logged(library, log):
    given = list(library)
    seen = []
    kept = ai.deduplicate_files_by_content(library, seen.append)
    assert library == given
    assert [id(record) for record in kept] == [id(library[i]) for i in (0, 1, 2, 4, 6, 7)]
    digest = hashlib.md5(b"the same minutes").hexdigest()
    empty = hashlib.md5(b"").hexdigest()
    # Seven records reach hashing, so the count never meets the nine listed.
    assert seen == [3]
    info = log.lines("info")
    assert info == [
        "开始文件去重，原始文件数量: 9",
        "文件去重进度: 5/9 (55.6%)",
        "文件去重完成，移除了 3 个重复文件",
        f"发现重复文件组 (哈希: {digest[:8]}...):",
        f"  保留: {library[0]['file_path']}",
        f"  移除: {library[3]['file_path']}",
        f"  移除: {library[5]['path']}",
        f"发现重复文件组 (哈希: {empty[:8]}...):",
        f"  保留: {library[7]['file_path']}",
        f"  移除: {library[8]['file_path']}",
    ]
    assert log.lines("warning")[:2] == [
        f"文件信息中缺少路径信息: {library[2]}",
        f"文件不存在，跳过去重: {library[4]['file_path']}",
    ]
    assert f"无法计算哈希值，保留文件: {library[6]['file_path']}" in log.lines("debug")


@pytest.mark.parametrize(
    "counted, without_path, reported",
    [(12, 0, [3, 5, 6]), (1, 0, [6]), (5, 0, [6]), (8, 2, [3]), (3, 0, [6])],
)
def test_progress_runs_from_1_to_6(tmp_path, log, counted, without_path, reported):
    records = [{"file_path": write(tmp_path / f"{i}.txt", b"%d" % i)} for i in range(counted)]
    records += [{"file": "x"}] * without_path
    seen = []
    kept = ai.deduplicate_files_by_content(records, progress_callback=seen.append)
    assert seen == reported and len(kept) == len(records)
    assert "未发现重复文件" in log.lines("info")


def test_the_same_file_twice_is_a_duplicate_and_an_empty_list_comes_back_as_it_is(tmp_path, log):
    record = {"file_path": write(tmp_path / "a.txt", b"a")}
    assert ai.deduplicate_files_by_content([record, record, {"path": record["file_path"]}]) == [record]
    log.clear()
    empty = []
    assert ai.deduplicate_files_by_content(empty, lambda value: 1 / 0) is empty
    assert log.lines() == []


def test_a_failing_callback_ends_the_call_and_a_failing_hash_keeps_the_file(tmp_path, log, monkeypatch):
    records = [{"file_path": write(tmp_path / f"{i}.txt", b"same")} for i in range(5)]
    with pytest.raises(ZeroDivisionError):
        ai.deduplicate_files_by_content(records, lambda value: 1 / 0)
    calls = []

    def hash_or_fail(path, **options):
        calls.append(options)
        if path.endswith("2.txt"):
            raise OSError("disk gone")
        return "d41d8cd98f00b204e9800998ecf8427e"

    monkeypatch.setattr(ai, "calculate_content_hash", hash_or_fail)
    assert ai.deduplicate_files_by_content(records) == [records[0], records[2]]
    assert calls == [{"timeout": 15}] * 5
    assert ("error", f"处理文件时出错 {records[2]['file_path']}: disk gone") in log.entries()


def test_a_directory_run_drops_duplicates_before_it_starts(tmp_path, monkeypatch):
    captured = {}
    monkeypatch.setattr(
        ai, "deduplicate_files_by_content", lambda files, callback: captured.setdefault("args", files) and []
    )
    files = [{"file_path": write(tmp_path / "a.txt", b"a"), "file": "a.txt"}]
    assert ai.process_directory(files, str(tmp_path / "out"), enable_deduplication=True) == {
        "categories": {},
        "unclassified": [],
    }
    assert captured["args"] is files


# ------------------------------------------------------------------- keeper


def test_keeper_prefers_a_meaningful_name_then_a_short_path_then_the_latest(tmp_path):
    def record(name, mtime=None, key="file_path"):
        path = write(tmp_path / name, b"x")
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return {key: path}

    camera, named = record("0001.JPG"), record("IMG_0001.JPG")
    assert ai.select_file_to_keep([camera, named]) is named
    copy, original = record("Copy of report.docx"), record("report.docx")
    assert ai.select_file_to_keep([copy, original]) is original
    old, new = record("x" * 10 + ".txt", 1_600_000_000), record("y" * 10 + ".txt", 1_700_000_000)
    assert ai.select_file_to_keep([old, new]) is new
    assert ai.select_file_to_keep([new, dict(new)]) is new
    by_path = {"file_path": "", "path": str(tmp_path / "临时.txt")}
    assert ai.select_file_to_keep([by_path, {}]) == {}
    gone = {"file_path": str(tmp_path / "gone.txt")}
    assert ai.select_file_to_keep([gone]) is gone and ai.select_file_to_keep([]) is None


@pytest.mark.parametrize(
    "name, score",
    [
        ("IMG_0001.JPG", 20),
        ("0001.JPG", 10),
        ("0001.gif", 20),
        ("0001.jpg.bak", 20),
        ("٣٤.pdf", 10),
        ("0001.pdf\n", 10),
        ("Copy of report.docx", 15),
        ("copybook.txt", 15),
        ("template.docx", 15),
        ("contemporary.pdf", 15),
        ("报告副本.doc", 15),
        ("临时文件.doc", 15),
        ("copy temp.txt", 10),
    ],
)
def test_name_scores(tmp_path, name, score):
    # Against names of the same length worth 20 points and 15; a tie goes to the first.
    path = "C:\\d\\" + name
    for reference, points in (("C:\\d/" + "r" * len(name), 20), ("C:\\d/" + "copy".ljust(len(name), "r"), 15)):
        chosen = ai.select_file_to_keep([{"file_path": path}, {"file_path": reference}])
        assert (chosen["file_path"] == path) == (score >= points), (reference, points)


def test_keeper_scores_the_path_length_and_refuses_what_it_cannot_read():
    short = {"file_path": "/" + "a" * 39}
    long = {"file_path": "/" + "b" * 99}
    assert ai.select_file_to_keep([long, short]) is short
    with pytest.raises(TypeError):
        ai.select_file_to_keep([{"path": None}, {"path": None}])
    with pytest.raises(TypeError):
        ai.select_file_to_keep(type("Files", (list,), {})([{}]))
    with pytest.raises(TypeError):
        ai.select_file_to_keep([type("Record", (dict,), {})()])
