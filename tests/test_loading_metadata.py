"""get_file_metadata: the five-line description of a file, and its
fallback."""

import os
import time

import pytest

from loading_support import private_tmp  # noqa: F401


@pytest.mark.parametrize("size, shown", [(0, "0.00"), (1000, "0.98"), (1536, "1.50"), (1048576, "1024.00")])
def test_size_in_kilobytes_with_two_decimals(ai, log, tmp_path, size, shown):
    path = tmp_path / "data.bin"
    with open(path, "wb") as f:
        f.truncate(size)
    stamp = 1704099907  # a fixed modification time
    os.utime(path, (stamp, stamp))
    status = os.stat(path)
    assert ai.get_file_metadata(str(path)) == (
        f"文件基本信息:\n文件名: data.bin\n大小: {shown} KB\n创建时间: {time.ctime(status.st_ctime)}\n"
        f"修改时间: {time.ctime(stamp)}"
    )
    assert log.entries() == []


def test_links_are_followed_and_directories_described(ai, log, tmp_path):
    target = tmp_path / "real.txt"
    target.write_bytes(b"x" * 1536)
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    assert ai.get_file_metadata(str(link)).split("\n")[1:3] == ["文件名: link.txt", "大小: 1.50 KB"]
    folder = tmp_path / "folder"
    folder.mkdir()
    lines = ai.get_file_metadata(str(folder)).split("\n")
    assert lines[:2] == ["文件基本信息:", "文件名: folder"] and len(lines) == 5


@pytest.mark.parametrize("name", ["report.pdf", "no_suffix", "报告.docx"])
def test_missing_file_gives_its_name_only(ai, log, tmp_path, name):
    assert ai.get_file_metadata(str(tmp_path / "gone" / name)) == "文件: " + name
    assert log.entries() == []


def test_entry_check_and_documentation(ai, log):
    with pytest.raises(TypeError, match=r"Argument 'file_path' has incorrect type \(expected str, got NoneType\)"):
        ai.get_file_metadata(None)
    assert ai.get_file_metadata.__doc__ == "获取文件基本元数据信息"
