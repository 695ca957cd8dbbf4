"""Video route: the host's key-frame analysis, the ffmpeg hint, the metadata
text with its keyword table, and the last-resort text."""

import os

import pytest

from loading_support import after_entry, block_import, body, hosts, private_tmp  # noqa: F401

CLOSING = (
    '【重要提示】\n请不要将此视频归类为"未分类项目"或"视频文件"等模糊分类。\n'
    "建议根据上述推荐分类或文件名含义创建具体的分类。"
)


def video(tmp_path, name, size=2048):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def metadata_text(name, size_mb, error, features, recommendation):
    text = (
        f"【视频文件智能分类】\n\n文件名: {name}\n文件大小: {size_mb} MB\n\n【分析说明】\n"
        f"由于视频内容提取失败（错误: {error}），系统无法识别视频画面内容。\n但系统已基于文件名和元数据进行了智能分析：\n\n"
    )
    if features:
        text += "文件名特征：\n- " + "\n- ".join(features) + "\n\n"
    return text + "【推荐分类】" + recommendation + "\n\n" + CLOSING


def test_analysis_with_key_frames(ai, log, tmp_path, hosts):
    path = video(tmp_path, "发布会.MP4")
    hosts.video.result = {
        "summary": "产品发布会录像",
        "frame_analyses": [{"content": "主持人开场"}, {"content": "产品展示"}, {"content": 3}],
    }
    text = body(ai.load_document(str(path)), "发布会")
    assert text == "产品发布会录像\n\n【关键帧详细分析】\n关键帧1: 主持人开场\n关键帧2: 产品展示\n关键帧3: 3"
    assert hosts.video.calls == [(str(path), {"num_frames": 5})]
    assert after_entry(log) == [
        ("info", f"开始处理视频文件: {path}"),
        ("info", "使用ffmpeg提取视频关键帧..."),
        ("info", f"视频文件分析完成 - 文件路径: {path}, 识别方式: FFmpeg+多模态AI, 识别内容: {text}"),
    ]


@pytest.mark.parametrize(
    "result",
    [
        {"summary": "只有摘要"},
        {"summary": "只有摘要", "frame_analyses": []},
        {"summary": "只有摘要", "frame_analyses": None},
    ],
)
def test_summary_alone_without_frames(ai, log, tmp_path, hosts, result):
    hosts.video.result = result
    assert body(ai.load_document(str(video(tmp_path, "clip.mkv"))), "clip") == "只有摘要"


def test_analysis_is_cut_at_twice_max_chars(ai, log, tmp_path, hosts):
    hosts.video.result = {"summary": "概要" * 100, "frame_analyses": [{"content": "画面" * 100}]}
    text = body(ai.load_document(str(video(tmp_path, "long.avi")), 50), "long")
    assert text == ("概要" * 100)[:100]
    assert log.lines("info")[-1].endswith("识别内容: " + text[:100])
    hosts.video.result = {"summary": "x" * 101}
    log.clear()
    ai.load_document(str(video(tmp_path, "long.avi")), 60)
    assert log.lines("info")[-1].endswith("识别内容: " + "x" * 100 + "...")


def test_missing_ffmpeg_gives_the_plug_in_hint(ai, log, tmp_path, hosts):
    hosts.ffmpeg.installed = False
    text = body(ai.load_document(str(video(tmp_path, "Trip.MOV"))), "Trip")
    assert text == (
        "视频文件: Trip.mov\n(需要安装ffmpeg才能进行内容分析)\n\n请在个人设置中点击'视频处理插件'按钮下载安装ffmpeg"
    )
    assert hosts.video.calls == []
    assert after_entry(log)[1:] == [("warning", "ffmpeg未安装，视频分类功能不可用。请在设置中下载安装ffmpeg")]


@pytest.mark.parametrize(
    "stem, features, recommendation",
    [
        ("项目周会与团队聚会", ['检测到关键词"项目"，建议分类为：工作项目'], "工作项目"),
        ("年终会议和聚会", ['检测到关键词"会议"，建议分类为：工作会议'], "工作会议"),
        ("My VLOG day", ['检测到关键词"vlog"，建议分类为：个人生活'], "个人生活"),
        ("3月15日 生日", ["包含日期信息（可能是按日期记录的个人视频）"], "个人记录/短视频（基于文件较小）"),
        (
            "2024年12月31日旅行",
            ["包含日期信息（可能是按日期记录的个人视频）", '检测到关键词"旅行"，建议分类为：旅行记录'],
            "旅行记录",
        ),
        ("编号123月4日", ["包含日期信息（可能是按日期记录的个人视频）"], "个人记录/短视频（基于文件较小）"),
        ("untitled", [], "个人记录/短视频（基于文件较小）"),
    ],
)
def test_metadata_text_when_the_host_module_is_missing(
    ai, log, tmp_path, hosts, monkeypatch, stem, features, recommendation
):
    block_import(monkeypatch, "lib.video_processor")
    path = video(tmp_path, stem + ".webm", size=1536 * 1024)
    error = "import of lib.video_processor halted; None in sys.modules"
    text = body(ai.load_document(str(path), 10), stem)
    assert text == metadata_text(stem + ".webm", "1.5", error, features, recommendation)
    assert after_entry(log) == [("info", f"开始处理视频文件: {path}"), ("error", "视频内容提取失败: " + error)]


@pytest.mark.parametrize(
    "size, shown, recommendation",
    [
        (10485759, "10.0", "个人记录/短视频（基于文件较小）"),
        (10485760, "10.0", "个人记录/生活片段（基于无明显特征）"),
    ],
)
def test_size_threshold_of_the_recommendation(ai, log, tmp_path, hosts, size, shown, recommendation):
    hosts.video.error = RuntimeError("decoder crashed")
    path = video(tmp_path, "clip.flv", size=size)
    text = body(ai.load_document(str(path)), "clip")
    assert text == metadata_text("clip.flv", shown, "decoder crashed", [], recommendation)


@pytest.mark.parametrize(
    "script, error",
    [
        ({"result": {"frame_analyses": []}}, "'summary'"),
        ({"result": {"summary": "s", "frame_analyses": [{"text": "x"}]}}, "'content'"),
        ({"ffmpeg_error": OSError("probe failed")}, "probe failed"),
    ],
)
def test_analysis_errors_lead_to_the_metadata_text(ai, log, tmp_path, hosts, script, error):
    if "ffmpeg_error" in script:
        hosts.ffmpeg.error = script["ffmpeg_error"]
    else:
        hosts.video.result = script["result"]
    text = body(ai.load_document(str(video(tmp_path, "x.m4v"))), "x")
    assert f"由于视频内容提取失败（错误: {error}）" in text
    assert log.lines("error") == ["视频内容提取失败: " + error]


def test_last_resort_when_the_file_status_cannot_be_read(ai, log, tmp_path, hosts):
    path = video(tmp_path, "gone.wmv")

    def remove_then_fail(video_path, **kwargs):
        os.remove(video_path)
        raise RuntimeError("file vanished")

    hosts.video.handler = remove_then_fail
    text = body(ai.load_document(str(path), 5), "gone")
    assert text == (
        '【视频文件】\n文件名: gone.wmv\n\n由于技术原因无法分析视频内容，但请不要将其归类为"未分类项目"。\n'
        '建议根据文件名创建合适的分类，如"个人记录"、"生活片段"等。'
    )
    assert log.lines("error") == [
        "视频内容提取失败: file vanished",
        f"视频降级分析也失败: [Errno 2] No such file or directory: '{path}'",
    ]
